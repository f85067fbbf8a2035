import ipaddr from 'ipaddr.js'

// Where the phone may talk without encryption. The login posts the password,
// and the SIP connection carries the registration, so both go over TLS unless
// the user plainly chose a path that never leaves the premises: loopback, or a
// private address typed as a number (a test network, an office PBX). A host
// name never counts, even one that resolves to a private address, since
// whoever answers for that name decides where it leads.

// The address ranges that stay inside a machine or a site: loopback, RFC 1918,
// RFC 4193 unique local and link-local, as ipaddr.js names them.
const PRIVATE_RANGES = new Set(['loopback', 'private', 'uniqueLocal', 'linkLocal'])

/** True for loopback and for a literal private, unique-local or link-local address. */
export function isPrivateHost(hostname) {
  const host = String(hostname ?? '').replace(/^\[(.*)\]$/, '$1')
  // The name that RFC 6761 reserves for loopback; both engines resolve it
  // there themselves.
  if (host === 'localhost') return true
  if (!ipaddr.isValid(host)) return false
  let address = ipaddr.parse(host)
  if (address.kind() === 'ipv6' && address.isIPv4MappedAddress()) address = address.toIPv4Address()
  return PRIVATE_RANGES.has(address.range())
}

function parse(url) {
  try {
    return new URL(String(url ?? '').trim())
  } catch {
    return null
  }
}

/**
 * True when url would travel in clear to somewhere other than loopback or a
 * literal private address: an http: or ws: address with a host name or a
 * public address. Anything else (https:, wss:, text that is no URL) is left to
 * whoever uses it.
 */
export function sendsInClear(url) {
  const parsed = parse(url)
  if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'ws:')) return false
  return !isPrivateHost(parsed.hostname)
}

export function loginInClearText(baseUrl) {
  const host = parse(baseUrl)?.host ?? String(baseUrl)
  return `http:// would send your password unencrypted to ${host}. Use https://, or the server's private IP address.`
}

export const TEXT_LOGIN_REDIRECTED =
  'The PBX server redirected the login to another address, and it was not sent there. Enter the server\'s final https:// address.'

export function signalingInClearText(wsUrl) {
  const host = parse(wsUrl)?.host ?? String(wsUrl)
  return `The PBX server offered only an unencrypted SIP connection (ws://${host}). Ask your provider for a wss:// address.`
}
