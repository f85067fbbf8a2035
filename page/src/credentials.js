import { DEFAULT_SERVER_URL } from './provider.js'

// Where the remembered login lives. Every read and write of it goes through
// this module and every function returns a promise, so the password can move
// to the desktop's secret store without the views or App noticing.
export const CREDENTIALS_KEY = 'corvane_credentials'

/**
 * Reads the remembered login.
 * Resolves to null when nothing (or an empty text) is stored, otherwise to
 * { serverUrl, username, password } with the documented fallbacks applied.
 * Rejects when storage cannot be read or the stored text is not a usable
 * record (for example "null" or text that is not JSON); the stored text is
 * left in place in that case.
 */
export async function readSavedCredentials() {
  const text = window.localStorage.getItem(CREDENTIALS_KEY)
  if (!text) return null
  const saved = JSON.parse(text)
  return {
    serverUrl: saved.serverUrl || DEFAULT_SERVER_URL,
    username: saved.username ?? '',
    password: saved.password ?? '',
  }
}

/** Stores the login; fields in this order: serverUrl, username, password. */
export async function saveCredentials({ serverUrl, username, password }) {
  window.localStorage.setItem(CREDENTIALS_KEY, JSON.stringify({ serverUrl, username, password }))
}

/** Forgets the remembered login, whoever saved it. */
export async function forgetCredentials() {
  window.localStorage.removeItem(CREDENTIALS_KEY)
}
