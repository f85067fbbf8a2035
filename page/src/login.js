import { DEFAULT_SERVER_URL, PROVIDER_DOMAIN } from './provider.js'
import { loginInClearText, sendsInClear, signalingInClearText, TEXT_LOGIN_REDIRECTED } from './secureTransport.js'

export const LOGIN_PATH = '/api/mobile/v1/login'

// A login endpoint that accepts the connection but never answers would
// otherwise keep the card busy for good; past this the attempt is given up.
export const LOGIN_TIMEOUT_MS = 15_000

export const TEXT_LOGIN_FAILED = 'Login failed'
export const TEXT_NO_CONNECTION = 'Could not connect to PBX server'

/** Turns the server field's value into the base address of the login request. */
export function normalizeServerUrl(value) {
  const trimmed = String(value ?? '').trim().replace(/\/+$/, '')
  if (!trimmed) return DEFAULT_SERVER_URL
  if (trimmed.startsWith('http://') || trimmed.startsWith('https://')) return trimmed
  if (trimmed.includes('.')) return `https://${trimmed}`
  return `https://${trimmed}.${PROVIDER_DOMAIN}`
}

/** The text an error answer asks us to show. */
export function errorAnswerText(body) {
  return body?.message || body?.error?.message || TEXT_LOGIN_FAILED
}

export function timeoutText(timeoutMs) {
  return `The PBX server did not answer within ${Math.round(timeoutMs / 1000)} seconds`
}

/**
 * Posts the login and resolves to the endpoint's LoginResponse.
 * Rejects with an Error whose message is the text for the card's error line:
 * the engine's own text when the request cannot be sent, the parse failure
 * when the body is not JSON (whatever the status), the answer's own message
 * for an error status, and a timeout text when no complete answer arrives in
 * time. A success answer must carry the SIP connection details.
 * Nothing is sent to an address that would carry the password in clear, a
 * redirect is never followed, and an answer whose SIP connection would be
 * unencrypted is refused (see secureTransport.js).
 */
export async function requestLogin(baseUrl, username, password, { timeoutMs = LOGIN_TIMEOUT_MS } = {}) {
  if (sendsInClear(baseUrl)) throw new Error(loginInClearText(baseUrl))
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), timeoutMs)
  try {
    let body
    let response
    try {
      response = await fetch(baseUrl + LOGIN_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ username: String(username).trim(), password: String(password).trim() }),
        signal: abort.signal,
        // A 307 or 308 would post the password again, wherever it points, and
        // the page cannot see where before the engine has followed it; so the
        // answer to a redirect is only its opaque trace, and the login stops.
        redirect: 'manual',
      })
      if (response.type === 'opaqueredirect') throw new Error(TEXT_LOGIN_REDIRECTED)
      body = await response.json()
    } catch (err) {
      // The signal also cuts off a body that stops arriving half way.
      if (abort.signal.aborted) throw new Error(timeoutText(timeoutMs))
      throw err
    }
    if (!response.ok) throw new Error(errorAnswerText(body))
    if (!body || typeof body.sip !== 'object' || body.sip === null) {
      throw new Error('The PBX server answered without SIP connection details')
    }
    if (sendsInClear(body.sip.ws_url)) throw new Error(signalingInClearText(body.sip.ws_url))
    return body
  } finally {
    clearTimeout(timer)
  }
}
