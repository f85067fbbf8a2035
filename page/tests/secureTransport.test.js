import { describe, expect, it } from 'vitest'
import { isPrivateHost, loginInClearText, sendsInClear, signalingInClearText } from '../src/secureTransport.js'

describe('where the phone may talk in clear', () => {
  // Every address goes through the engine's own URL parser first, as the
  // login does, so the other spellings of an address are covered too.
  it.each([
    // loopback
    { url: 'http://127.0.0.1:8088', clear: false },
    { url: 'http://127.255.0.9', clear: false },
    { url: 'http://localhost:8088', clear: false },
    { url: 'ws://[::1]:8080', clear: false },
    { url: 'http://2130706433/', clear: false },
    { url: 'http://0x7f.1/', clear: false },
    // RFC 1918
    { url: 'http://10.66.0.1:8088', clear: false },
    { url: 'http://172.16.0.1', clear: false },
    { url: 'http://172.31.255.254', clear: false },
    { url: 'ws://192.168.1.20:8080', clear: false },
    // RFC 4193 and link-local
    { url: 'http://[fd00::2]:8088', clear: false },
    { url: 'ws://[fc12:3456::1]', clear: false },
    { url: 'http://169.254.10.1', clear: false },
    { url: 'http://[fe80::1]', clear: false },
    { url: 'http://[::ffff:192.168.0.5]', clear: false },
    // host names, whatever they resolve to
    { url: 'http://pbx.example.com', clear: true },
    { url: 'ws://pbx.example.com:8080', clear: true },
    { url: 'http://pbx', clear: true },
    { url: 'http://localhost.example.com', clear: true },
    { url: 'http://10.0.0.1.example.com', clear: true },
    { url: 'HTTP://pbx.example.com', clear: true },
    // public and special addresses
    { url: 'http://8.8.8.8', clear: true },
    { url: 'http://172.32.0.1', clear: true },
    { url: 'http://172.15.255.255', clear: true },
    { url: 'http://192.0.2.2', clear: true },
    { url: 'http://0.0.0.0', clear: true },
    { url: 'ws://[2001:db8::1]', clear: true },
    { url: 'http://[::ffff:8.8.8.8]', clear: true },
    { url: 'http://[::]', clear: true },
    // encrypted, or not an address at all
    { url: 'https://pbx.example.com', clear: false },
    { url: 'wss://pbx.example.com:8443', clear: false },
    { url: 'pbx.example.com', clear: false },
    { url: '', clear: false },
    { url: undefined, clear: false },
  ])('$url sends in clear: $clear', ({ url, clear }) => {
    expect(sendsInClear(url)).toBe(clear)
  })

  it.each([
    { host: '[fd00::2]', isPrivate: true },
    { host: 'fd00::2', isPrivate: true },
    { host: '192.168.0.1', isPrivate: true },
    { host: 'example.com', isPrivate: false },
    { host: '', isPrivate: false },
  ])('host "$host" is private: $isPrivate', ({ host, isPrivate }) => {
    expect(isPrivateHost(host)).toBe(isPrivate)
  })

  it('names the host in the lines the card shows', () => {
    expect(loginInClearText('http://pbx.example.com:8088')).toBe(
      "http:// would send your password unencrypted to pbx.example.com:8088. Use https://, or the server's private IP address.",
    )
    expect(signalingInClearText('ws://sip.example.com:8080/ws')).toBe(
      'The PBX server offered only an unencrypted SIP connection (ws://sip.example.com:8080). Ask your provider for a wss:// address.',
    )
  })
})
