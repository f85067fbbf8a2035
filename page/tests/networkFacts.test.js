import { afterEach, describe, expect, it, vi } from 'vitest'
import { codecText, offeredCodecs, relayText, signalingText } from '../src/networkFacts.js'

afterEach(() => vi.unstubAllGlobals())

describe('signaling', () => {
  it.each([
    ['wss://pbx.example.com:8443/ws', 'WSS (TLS Encrypted)'],
    [' WSS://pbx.example.com', 'WSS (TLS Encrypted)'],
    ['ws://127.0.0.1:8080', 'WS (not encrypted)'],
    ['wss:/missing-slash', 'WS (not encrypted)'],
    ['', 'WS (not encrypted)'],
    [undefined, 'WS (not encrypted)'],
  ])('%j reads %j', (url, text) => {
    expect(signalingText(url)).toBe(text)
  })
})

describe('audio codec', () => {
  it.each([
    { name: 'a call on Opus', codec: 'opus', offered: ['PCMU'], text: 'Opus HD' },
    { name: 'a call on PCMU', codec: 'PCMU', offered: ['opus'], text: 'PCMU' },
    { name: 'a call on G722', codec: 'g722', offered: [], text: 'G722' },
    { name: 'no call, the shell\'s offer', codec: null, offered: ['opus', 'PCMU', 'PCMA'], text: 'Opus HD / PCMU' },
    { name: 'no call, a browser\'s offer', codec: null, offered: ['opus', 'red', 'G722', 'PCMU', 'CN', 'telephone-event'], text: 'Opus HD / G722' },
    { name: 'no call, one codec offered', codec: null, offered: ['PCMA', 'telephone-event'], text: 'PCMA' },
  ])('$name reads "$text"', ({ codec, offered, text }) => {
    expect(codecText(codec, offered)).toBe(text)
  })

  it.each([
    { name: 'an engine without capabilities', sender: undefined, offered: ['opus', 'PCMU', 'PCMA'] },
    {
      name: 'an engine that lists them',
      sender: { getCapabilities: () => ({ codecs: [{ mimeType: 'audio/opus' }, { mimeType: 'audio/red' }, { mimeType: 'audio/PCMU' }] }) },
      offered: ['opus', 'red', 'PCMU'],
    },
  ])('the offer of $name', ({ sender, offered }) => {
    vi.stubGlobal('RTCRtpSender', sender)
    expect(offeredCodecs()).toEqual(offered)
  })
})

describe('NAT relay', () => {
  it.each([
    { name: 'a STUN server', servers: [{ urls: 'stun:stun.example.com:3478' }], text: 'STUN/TURN Active' },
    { name: 'a TURN list', servers: [{ urls: ['turns:turn.example.com:5349?transport=tcp'], username: 'u', credential: 'c' }], text: 'STUN/TURN Active' },
    { name: 'the older url field', servers: [{ url: 'turn:turn.example.com' }], text: 'STUN/TURN Active' },
    { name: 'an empty list', servers: [], text: 'None' },
    { name: 'no list', servers: undefined, text: 'None' },
    { name: 'entries without addresses', servers: [{}, null, { urls: [] }], text: 'None' },
    { name: 'an address of another kind', servers: [{ urls: 'https://example.com' }], text: 'None' },
  ])('$name reads "$text"', ({ servers, text }) => {
    expect(relayText(servers)).toBe(text)
  })
})
