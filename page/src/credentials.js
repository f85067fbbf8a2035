import { DEFAULT_SERVER_URL } from './provider.js'

// Where the remembered login lives. Every read and write of it goes through
// one SavedLogin, and every operation returns a promise, so App and the views
// never know where the password is kept.
//
// Inside the desktop shell the password goes to the desktop's secret store
// (the shell's "corvaneSecrets" channel) and the record under this key keeps
// only the server and the user name: local storage is a plain file that any
// program or backup can read. In a plain browser (development, tests) there
// is no such store and the whole login stays in local storage.
export const CREDENTIALS_KEY = 'corvane_credentials'

// How long the page waits for an answer from the store: a locked keyring asks
// the user to unlock it, and that prompt may sit unseen behind other windows.
// Reading the password at start gives up after this long (the card waits for
// the password instead); storing goes on in the background and the login
// never waits for it.
export const STORE_WAIT_MS = 15_000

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

function withinStoreWait(request) {
  let timer
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ status: 'unavailable' }), STORE_WAIT_MS)
  })
  return Promise.race([request.finally(() => clearTimeout(timer)), late])
}

// The record as stored, with the documented fallbacks applied. Throws when
// the text is not a usable record, and leaves it in place.
function readRecord(storage) {
  const text = storage.getItem(CREDENTIALS_KEY)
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

function readRecordOrNull(storage) {
  try {
    return readRecord(storage)
  } catch {
    return null
  }
}

// The store keys a secret by server and user name; without both there is
// nothing the shell would accept.
const keyed = ({ serverUrl, username }) => Boolean(serverUrl && username)
const loginKey = ({ serverUrl, username }) => `${serverUrl}\n${username}`
const sameLogin = (a, b) => loginKey(a) === loginKey(b)

// A plain browser: the whole login in local storage, as the page always kept it.
function BrowserBackEnd(storage) {
  return {
    async read() {
      const record = readRecord(storage)
      if (!record) return null
      const { serverUrl, username, password } = record
      return { serverUrl, username, password }
    },
    async save({ serverUrl, username, password }) {
      storage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username, password }))
    },
    async forget() {
      storage.removeItem(CREDENTIALS_KEY)
    },
  }
}

// The desktop shell: server and user name in the record, the password in the
// secret store. `ask` puts a request in the one queue to the store; each
// operation gets `current`, which stays true until a later save or forget.
function ShellBackEnd(storage, ask) {
  const writeRecord = (serverUrl, username) =>
    storage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username }))
  // The login of an earlier version's record, password included, as this
  // start found it: the move into the store takes the password out of the
  // record, but this start still signs in with it. A save or forget ends it.
  let carried = null
  // Every login whose secret may be in the store because of this page (its
  // store was asked, or a record named it) and that no clear has been asked
  // for since. A clean-up clears them all but the one the record names now,
  // so a store that was overtaken by later saves leaves nothing behind.
  const filed = new Map()

  function file(login) {
    if (keyed(login)) filed.set(loginKey(login), { serverUrl: login.serverUrl, username: login.username })
  }

  // Resolves once the last clear asked for has been answered.
  function clearAllBut(kept) {
    let last = Promise.resolve()
    for (const [key, { serverUrl, username }] of filed) {
      if (kept && key === loginKey(kept)) continue
      filed.delete(key)
      last = ask({ op: 'clear', serverUrl, username })
    }
    return last
  }

  return {
    // Takes the password out of an earlier version's record: into the secret
    // store, or, when the store cannot take it, nowhere, as a login saved now
    // would be kept. The record keeps the password until the store has
    // answered, so a start that ends meanwhile loses nothing.
    migrate(current) {
      const record = readRecordOrNull(storage)
      if (!record?.legacy) return
      const { serverUrl, username, password } = record
      carried = { serverUrl, username, password }
      file(record)
      if (!keyed(record)) {
        // No secret could be filed under this record, so its password has no
        // place to go but away.
        writeRecord(serverUrl, username)
        return
      }
      ask({ op: 'store', serverUrl, username, password }).then((answer) => {
        if (answer.status !== 'stored') {
          console.warn(`The saved password of ${username} is removed: the secret store is ${answer.status}`)
        }
        // A later save or forget has already rewritten the record.
        if (current()) writeRecord(serverUrl, username)
      })
    },

    async read(current) {
      const record = readRecord(storage)
      if (!record) return null
      const { serverUrl, username } = record
      if (record.legacy) return { serverUrl, username, password: record.password }
      if (carried && sameLogin(carried, record)) return { ...carried }
      if (!keyed(record)) return { serverUrl, username, password: '' }
      const answer = await withinStoreWait(ask({ op: 'lookup', serverUrl, username }))
      // A save or forget made while the store was answering decides what is
      // remembered now; this answer speaks of a login that is gone.
      if (!current()) return null
      return { serverUrl, username, password: answer.status === 'found' && typeof answer.password === 'string' ? answer.password : '' }
    },

    async save({ serverUrl, username, password }, current) {
      carried = null
      // An unreadable record is replaced like any other.
      const previous = readRecordOrNull(storage)
      const login = { serverUrl, username }
      // An earlier version's record of this very login stays as it is until
      // the secret store has answered for its password.
      const keepLegacy = Boolean(previous?.legacy && sameLogin(previous, login) && previous.password === password)
      if (!keepLegacy) writeRecord(serverUrl, username)
      if (previous) file(previous)
      if (!keyed(login)) return
      file(login)
      const done = ask({ op: 'store', serverUrl, username, password }).then((answer) => {
        const stored = answer.status === 'stored'
        if (!stored) console.warn(`The password of ${username} is not remembered: the secret store is ${answer.status}`)
        // A later save or forget decides what is remembered; its own
        // clean-up runs after this store in the queue.
        if (!current()) return
        // The earlier version's copy goes either way: the store holds the
        // password now, or, without a store, it is not kept at all.
        if (keepLegacy) writeRecord(serverUrl, username)
        if (stored) return clearAllBut(login)
      })
      await withinStoreWait(done.then(() => ({ status: 'done' })))
    },

    async forget() {
      carried = null
      // Nothing unreadable names a secret; the record goes all the same.
      const previous = readRecordOrNull(storage)
      storage.removeItem(CREDENTIALS_KEY)
      if (previous) file(previous)
      await clearAllBut(null)
    },
  }
}

/**
 * The one owner of the remembered login. Made once at start, when it also
 * moves an earlier version's record (password inside) into the secret store.
 *
 * Requests reach the store one after another, in the order the page made
 * them, each only once the one before it has been answered: a password whose
 * store waits on an unlock prompt must not land after a later logout's clear,
 * nor clear a later login's secret. Every save and forget starts a new
 * generation; an answer that comes back for an older one leaves the
 * remembered login to the later operation.
 *
 * read(): resolves to null when nothing (or an empty text) is stored, or
 *   when a save or forget made while the store was answering has replaced
 *   what was read; otherwise to { serverUrl, username, password } with the
 *   documented fallbacks applied. In the shell the password comes from the
 *   secret store; it reads as the empty text when the store has none, cannot
 *   be reached or has not answered within STORE_WAIT_MS, so the login card
 *   waits for it. Rejects when storage cannot be read or the stored text is
 *   not a usable record (for example "null" or text that is not JSON); the
 *   stored text is left in place in that case.
 * save({ serverUrl, username, password }): stores the login; fields in this
 *   order. In the shell the record gets no password: that goes to the secret
 *   store, and when the store cannot be reached it is kept nowhere (the
 *   failure is logged, never the password). The record is written at once;
 *   the promise settles when the store has answered or after STORE_WAIT_MS,
 *   and callers need not wait for it. A secret saved for another server or
 *   user name is removed once the new one is stored, so the keyring holds
 *   only the login that the record names.
 * forget(): forgets the remembered login, whoever saved it: the record at
 *   once and, in the shell, the password it names in the secret store (after
 *   any store still under way, so a late store cannot bring it back).
 */
export function SavedLogin({ channel = secretChannel(), storage = window.localStorage } = {}) {
  let queue = Promise.resolve()
  let generation = 0

  function ask(request) {
    const answer = queue.then(() => askSecretStore(channel, request))
    queue = answer
    return answer
  }

  // True for as long as no later save or forget has begun.
  function turn() {
    const mine = generation
    return () => mine === generation
  }

  const backEnd = channel ? ShellBackEnd(storage, ask) : BrowserBackEnd(storage)
  backEnd.migrate?.(turn())

  return {
    read: () => backEnd.read(turn()),
    save(login) {
      generation++
      return backEnd.save(login, turn())
    },
    forget() {
      generation++
      return backEnd.forget()
    },
  }
}
