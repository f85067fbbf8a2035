// The phone under test and its switches, shared by the phone's test files.
// Each file mocks JsSIP and the tone generator with the stand-ins of
// sipPhoneMocks.js (vi.mock must sit in the test file itself) and calls
// useSipPhoneFixture() for the clock, the globals and the console.
import { afterEach, beforeEach, vi } from 'vitest'
import { SipPhone } from '../../src/phone/sipPhone.js'
import { FakeMediaStream, FakeUA } from './fakeSip.js'
import { recordedTones } from './sipPhoneMocks.js'

export { debugDisable, recordedTones } from './sipPhoneMocks.js'

export const RESTING_TITLE = 'Corvane Dialer'
export const ICE = [{ urls: 'stun:stun.example.net:3478' }]
export let el
export let phone
export let tones
export let ua
export let logs

// Timers of the call, leaving out the heartbeat of the connection's
// keep-alive, which lives as long as the agent.
export const callTimers = () => vi.getTimerCount() - (ua && ua.started && !ua.stopped ? 1 : 0)

// The user's switches, as the phone reads them when a call arrives.
export const switches = { doNotDisturb: false, autoAnswer: false }

// A phone with an audio element whose play() the browser refuses (or
// allows, with elementPlays); options go to SipPhone over the defaults.
export function makePhone({ withElement = true, elementPlays = false, ...options } = {}) {
  el = { srcObject: null, play: vi.fn(() => (elementPlays ? Promise.resolve() : Promise.reject(new Error('NotAllowedError')))) }
  phone = SipPhone({
    wsUrl: 'wss://pbx.example.net:8089/ws', domain: 'pbx.example.net', iceServers: ICE, audioElement: () => (withElement ? el : undefined),
    doNotDisturb: () => switches.doNotDisturb, autoAnswer: () => switches.autoAnswer,
    ...options,
  })
  tones = recordedTones.at(-1)
  return phone
}

// Connects the phone made last and registers its agent.
export function signIn(credentials = { username: '100', password: 'secret', displayName: 'Ann', extension: '100' }) {
  phone.connect(credentials)
  ua = FakeUA.instances.at(-1)
  ua.emit('registered', {})
  return phone
}

export function registered(options) {
  makePhone(options)
  return signIn()
}

export function outgoing(number = '102') {
  registered()
  phone.call(number)
  return ua.lastSession
}

export function incoming(user = '101') {
  registered()
  return ua.offer(user)
}

export function useSipPhoneFixture() {
  beforeEach(() => {
    switches.doNotDisturb = false
    switches.autoAnswer = false
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-03-01T10:00:00.000Z'))
    vi.stubGlobal('MediaStream', FakeMediaStream)
    FakeUA.instances = []
    recordedTones.length = 0
    document.title = RESTING_TITLE
    logs = {
      warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
      log: vi.spyOn(console, 'log').mockImplementation(() => {}),
      error: vi.spyOn(console, 'error').mockImplementation(() => {}),
    }
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })
}
