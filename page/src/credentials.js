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

// How long the page waits for an answer from the store: a locked keyring asks
// the user to unlock it, and that prompt may sit unseen behind other windows.
// Reading the password at start gives up after this long (the card waits for
// the password instead); storing goes on in the background and the login
// never waits for it.
export const STORE_WAIT_MS = 15_000

function withinStoreWait(request) {
  let timer
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ status: 'unavailable' }), STORE_WAIT_MS)
  })
  return Promise.race([request.finally(() => clearTimeout(timer)), late])
}

// Requests reach the store one after another, in the order the page made
// them: a password whose store waits on an unlock prompt must not land after
// a later logout's clear, nor clear a later login's secret.
let storeQueue = Promise.resolve()

function queueRequest(channel, request) {
  const answer = storeQueue.then(() => askSecretStore(channel, request))
  storeQueue = answer
  return answer
}

// Counts the saves and forgets, so an answer that comes after a later one
// leaves the remembered login to that later one.
let changes = 0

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
 * empty text when the store has none, cannot be reached or has not answered
 * within STORE_WAIT_MS, so the login card waits for it. A record that still
 * holds the password is read as it is once, and its password leaves local
 * storage in the background: into the secret store, or, when the store cannot
 * take it, nowhere, as a login saved now would be kept.
 * Rejects when storage cannot be read or the stored text is not a usable
 * record (for example "null" or text that is not JSON); the stored text is
 * left in place in that case.
 */
export async function readSavedCredentials() {
  const record = readRecord()
  if (!record) return null
  const { serverUrl, username, password, legacy } = record
  const channel = secretChannel()
  if (!channel) return { serverUrl, username, password }
  if (!keyed(record)) {
    // No secret could be filed under this record, so its password has no
    // place to go but away.
    if (legacy) writeRecord(serverUrl, username)
    return { serverUrl, username, password: legacy ? password : '' }
  }
  if (legacy) {
    const turn = changes
    queueRequest(channel, { op: 'store', serverUrl, username, password }).then((answer) => {
      if (answer.status !== 'stored') {
        console.warn(`The saved password of ${username} is removed: the secret store is ${answer.status}`)
      }
      // A later save or forget has already rewritten the record.
      if (turn === changes) writeRecord(serverUrl, username)
    })
    return { serverUrl, username, password }
  }
  const answer = await withinStoreWait(queueRequest(channel, { op: 'lookup', serverUrl, username }))
  return { serverUrl, username, password: answer.status === 'found' && typeof answer.password === 'string' ? answer.password : '' }
}

const sameLogin = (a, b) => a.serverUrl === b.serverUrl && a.username === b.username

/**
 * Stores the login; fields in this order: serverUrl, username, password.
 * In the shell the record gets no password: that goes to the secret store,
 * and when the store cannot be reached it is kept nowhere (the failure is
 * logged, never the password). The record is written at once; the returned
 * promise settles when the store has answered or after STORE_WAIT_MS, and
 * callers need not wait for it. A secret saved for another server or user
 * name is removed once the new one is stored, so the keyring holds only the
 * login that the record names.
 */
export async function saveCredentials({ serverUrl, username, password }) {
  const channel = secretChannel()
  if (!channel) {
    window.localStorage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username, password }))
    return
  }
  const turn = ++changes
  let previous = null
  try {
    previous = readRecord()
  } catch {
    // An unreadable record is replaced like any other.
  }
  const login = { serverUrl, username }
  // An earlier version's record of this very login stays as it is until the
  // secret store has answered for its password.
  const keepLegacy = Boolean(previous?.legacy && sameLogin(previous, login) && previous.password === password)
  if (!keepLegacy) writeRecord(serverUrl, username)
  if (!keyed(login)) return
  const done = queueRequest(channel, { op: 'store', serverUrl, username, password }).then((answer) => {
    const stored = answer.status === 'stored'
    if (!stored) console.warn(`The password of ${username} is not remembered: the secret store is ${answer.status}`)
    // A later save or forget decides what is remembered; its own clean-up
    // runs after this store in the queue.
    if (turn !== changes) return
    // The earlier version's copy goes either way: the store holds the
    // password now, or, without a store, it is not kept at all.
    if (keepLegacy) writeRecord(serverUrl, username)
    else if (stored && previous && keyed(previous) && !sameLogin(previous, login)) {
      return queueRequest(channel, { op: 'clear', serverUrl: previous.serverUrl, username: previous.username })
    }
  })
  await withinStoreWait(done.then(() => ({ status: 'done' })))
}

/**
 * Forgets the remembered login, whoever saved it: the record and, in the
 * shell, the password it names in the secret store (after any store still
 * under way, so a late store cannot bring it back).
 */
export async function forgetCredentials() {
  const channel = secretChannel()
  changes++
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
    await queueRequest(channel, { op: 'clear', serverUrl: previous.serverUrl, username: previous.username })
  }
}
