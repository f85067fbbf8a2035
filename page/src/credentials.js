import { DEFAULT_SERVER_URL } from './provider.js'

// Where the remembered login lives. Every read and write of it goes through
// this module and every function returns a promise, so App and the views
// never know where the password is kept.
//
// Inside the desktop shell the password goes to the desktop's secret store
// (the shell's "corvaneSecrets" channel) and the record under this key keeps
// only the server and the user name: local storage is a plain file that any
// program or backup can read. In a plain browser (development, tests) there
// is no such store and the whole login stays in local storage.
export const CREDENTIALS_KEY = 'corvane_credentials'

function secretChannel() {
  return window.webkit?.messageHandlers?.corvaneSecrets ?? null
}

// Asks the shell and resolves to its status ("stored", "found", "not-found",
// "cleared" or "unavailable") and, when found, the password. A refused or
// broken request counts as an unavailable store: the login then simply is
// not remembered, and nothing ever falls back to plain text.
async function askSecretStore(channel, request) {
  try {
    const reply = JSON.parse(await channel.postMessage(JSON.stringify(request)))
    if (reply && typeof reply.status === 'string') return reply
  } catch (err) {
    console.warn('Secret store request failed:', err?.message ?? String(err))
  }
  return { status: 'unavailable' }
}

// How long a login waits for the store to take the password. A locked
// keyring asks the user to unlock it, and that prompt may sit unseen behind
// other windows: the login goes on without it (the record is written as
// usual, and the password is there at the next start if the user does
// unlock).
export const STORE_WAIT_MS = 15_000

function withinStoreWait(request) {
  let timer
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ status: 'unavailable' }), STORE_WAIT_MS)
  })
  return Promise.race([request.finally(() => clearTimeout(timer)), late])
}

function readRecord() {
  const text = window.localStorage.getItem(CREDENTIALS_KEY)
  if (!text) return null
  const saved = JSON.parse(text)
  return {
    serverUrl: saved.serverUrl || DEFAULT_SERVER_URL,
    username: saved.username ?? '',
    password: saved.password ?? '',
    // Written by an earlier version that kept the password in the record.
    legacy: typeof saved.password === 'string' && saved.password !== '',
  }
}

function writeRecord(serverUrl, username) {
  window.localStorage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username }))
}

// The store keys a secret by server and user name; without both there is
// nothing the shell would accept.
const keyed = ({ serverUrl, username }) => Boolean(serverUrl && username)

/**
 * Reads the remembered login.
 * Resolves to null when nothing (or an empty text) is stored, otherwise to
 * { serverUrl, username, password } with the documented fallbacks applied.
 * In the shell the password comes from the secret store; it reads as the
 * empty text when the store has none or cannot be reached, so the login card
 * waits for it. A record that still holds the password is moved: the
 * password into the secret store and the record rewritten without it; while
 * the store cannot be reached the record is left exactly as it is.
 * Rejects when storage cannot be read or the stored text is not a usable
 * record (for example "null" or text that is not JSON); the stored text is
 * left in place in that case.
 */
export async function readSavedCredentials() {
  const record = readRecord()
  if (!record) return null
  const { serverUrl, username, password, legacy } = record
  const channel = secretChannel()
  if (!channel || !keyed(record)) return { serverUrl, username, password: channel && !legacy ? '' : password }
  if (legacy) {
    const answer = await askSecretStore(channel, { op: 'store', serverUrl, username, password })
    if (answer.status === 'stored') writeRecord(serverUrl, username)
    return { serverUrl, username, password }
  }
  const answer = await askSecretStore(channel, { op: 'lookup', serverUrl, username })
  return { serverUrl, username, password: answer.status === 'found' && typeof answer.password === 'string' ? answer.password : '' }
}

/**
 * Stores the login; fields in this order: serverUrl, username, password.
 * In the shell the record gets no password: that goes to the secret store,
 * and when the store cannot be reached it is kept nowhere. A secret saved
 * for another server or user name is removed, so the keyring holds only the
 * login that the record names.
 */
export async function saveCredentials({ serverUrl, username, password }) {
  const channel = secretChannel()
  if (!channel) {
    window.localStorage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username, password }))
    return
  }
  let previous = null
  try {
    previous = readRecord()
  } catch {
    // An unreadable record is replaced like any other.
  }
  const answer = keyed({ serverUrl, username })
    ? await withinStoreWait(askSecretStore(channel, { op: 'store', serverUrl, username, password }))
    : { status: 'unavailable' }
  if (answer.status !== 'stored' && previous?.legacy && previous.serverUrl === serverUrl &&
      previous.username === username && previous.password === password) {
    // An earlier version's record of this very login: it stays as it is
    // until the secret store can take its password.
    return
  }
  writeRecord(serverUrl, username)
  if (answer.status === 'stored' && previous && keyed(previous) &&
      (previous.serverUrl !== serverUrl || previous.username !== username)) {
    await askSecretStore(channel, { op: 'clear', serverUrl: previous.serverUrl, username: previous.username })
  }
}

/**
 * Forgets the remembered login, whoever saved it: the record and, in the
 * shell, the password it names in the secret store.
 */
export async function forgetCredentials() {
  const channel = secretChannel()
  let previous = null
  if (channel) {
    try {
      previous = readRecord()
    } catch {
      // Nothing readable names a secret; the record goes all the same.
    }
  }
  window.localStorage.removeItem(CREDENTIALS_KEY)
  if (previous && keyed(previous)) {
    await askSecretStore(channel, { op: 'clear', serverUrl: previous.serverUrl, username: previous.username })
  }
}
