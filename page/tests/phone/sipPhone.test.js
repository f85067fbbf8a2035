import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeMediaStream, FakeUA } from './fakeSip.js'

const shared = vi.hoisted(() => ({ tones: [], debugDisable: null }))

vi.mock('jssip', async () => {
  const { FakeUA, FakeWebSocketInterface } = await import('./fakeSip.js')
  shared.debugDisable = vi.fn()
  return { default: { UA: FakeUA, WebSocketInterface: FakeWebSocketInterface, debug: { disable: shared.debugDisable } } }
})

// The phone's own tone generator, recorded: which tone is sounding, and the
// detectors it was asked to run.
vi.mock('../../src/phone/toneGenerator.js', () => ({
  ToneGenerator: () => {
    const t = {
      log: [],
      playing: null,
      detectors: [],
      unlock: () => t.log.push(['unlock']),
      play: (name) => {
        t.log.push(['play', name])
        t.playing = name
      },
      stop: () => {
        t.log.push(['stop'])
        t.playing = null
      },
      playDtmf: (key) => t.log.push(['beep', key]),
      close: () => t.log.push(['close']),
      onSound: (stream, callback) => {
        const d = { stream, callback, stopped: false }
        t.detectors.push(d)
        return () => {
          d.stopped = true
        }
      },
    }
    shared.tones.push(t)
    return t
  },
}))

const { SipPhone, AUTO_ANSWER_DELAY_MS, ICE_GATHERING_BOUND_MS, QUALITY_INTERVAL_MS, DTMF_REFUSED, PATH_REFRESH_RETRY_MS, PATH_REFRESH_TRIES } = await import('../../src/phone/sipPhone.js')
const { MEDIA_LOST, MEDIA_TIMEOUT_MS } = await import('../../src/phone/mediaWatch.js')
const { KEEPALIVE_DEADLINE_MS, KEEPALIVE_INTERVAL_MS, RETRY_MS } = await import('../../src/phone/connectionKeeper.js')

const RESTING_TITLE = 'Corvane Dialer'
const ICE = [{ urls: 'stun:stun.example.net:3478' }]
let el
let phone
let tones
let ua
let logs

// Timers of the call, leaving out the heartbeat of the connection's
// keep-alive, which lives as long as the agent.
const callTimers = () => vi.getTimerCount() - (ua && ua.started && !ua.stopped ? 1 : 0)

// The user's switches, as the phone reads them when a call arrives.
const switches = { doNotDisturb: false, autoAnswer: false }

function makePhone({ withElement = true } = {}) {
  el = { srcObject: null, play: vi.fn(() => Promise.reject(new Error('NotAllowedError'))) }
  phone = SipPhone({
    wsUrl: 'wss://pbx.example.net:8089/ws', domain: 'pbx.example.net', iceServers: ICE, audioElement: () => (withElement ? el : undefined),
    doNotDisturb: () => switches.doNotDisturb, autoAnswer: () => switches.autoAnswer,
  })
  tones = shared.tones.at(-1)
  return phone
}

function registered() {
  makePhone()
  phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
  ua = FakeUA.instances.at(-1)
  ua.emit('registered', {})
  return phone
}

function outgoing(number = '102') {
  registered()
  phone.call(number)
  return ua.lastSession
}

function incoming(user = '101') {
  registered()
  return ua.offer(user)
}

beforeEach(() => {
  switches.doNotDisturb = false
  switches.autoAnswer = false
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-03-01T10:00:00.000Z'))
  vi.stubGlobal('MediaStream', FakeMediaStream)
  FakeUA.instances = []
  shared.tones.length = 0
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

describe('construction and connection', () => {
  it('starts idle and contacts nothing', () => {
    makePhone()
    expect(phone.state).toEqual({ status: 'idle', error: null, extension: null, call: null, history: [], missedCalls: 0, codec: null, voicemail: null })
    expect(FakeUA.instances).toHaveLength(0)
    expect(Object.keys(phone).sort()).toEqual(
      ['answer', 'answerIncoming', 'call', 'connect', 'declineIncoming', 'disconnect', 'dtmf', 'hangup', 'networkEvent', 'shutdown', 'state', 'toggleHold', 'toggleMute', 'transfer', 'unlockAudio'].sort(),
    )
  })

  it('connect builds the user agent with exactly the account settings and starts it', () => {
    makePhone()
    phone.state.error = 'old'
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    const agent = FakeUA.instances[0]
    expect(shared.debugDisable).toHaveBeenCalledWith('JsSIP:*')
    expect(agent.config).toEqual({
      sockets: [expect.objectContaining({ url: 'wss://pbx.example.net:8089/ws' })],
      uri: 'sip:100@pbx.example.net',
      password: 'secret',
      display_name: 'Ann',
      register: true,
      session_timers: false,
      user_agent: 'Corvane Web Phone',
    })
    expect(agent.started).toBe(true)
    expect(phone.state).toMatchObject({ status: 'connecting', error: null, extension: '100' })
  })

  it('a second connect stops the first agent before making the next', () => {
    registered()
    const first = ua
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    expect(first.stopped).toBe(true)
    expect(FakeUA.instances).toHaveLength(2)
    // The old agent no longer moves this phone.
    first.emit('disconnected', {})
    first.emit('registered', {})
    expect(phone.state.status).toBe('connecting')
  })

  it('an exception of the library reaches the caller and leaves "connecting"', () => {
    makePhone()
    const original = FakeUA.prototype.start
    FakeUA.prototype.start = () => {
      throw new Error('Invalid argument: http://x')
    }
    try {
      expect(() => phone.connect({ username: '100', password: 'p', displayName: 'A', extension: '100' })).toThrow('Invalid argument')
    } finally {
      FakeUA.prototype.start = original
    }
    expect(phone.state).toMatchObject({ status: 'connecting', error: null, extension: '100' })
    phone.call('102')
    expect(logs.warn).toHaveBeenCalledWith('[SIP] Call aborted:', expect.objectContaining({ hasUa: false }))
  })

  it.each([
    { name: 'registration succeeds', events: [['registered']], status: 'registered', error: null },
    { name: 'wrong password', events: [['registrationFailed', { cause: 'Authentication Error' }]], status: 'failed', error: 'Authentication Error' },
    { name: 'failure without cause', events: [['registrationFailed', {}]], status: 'failed', error: 'registration failed' },
    { name: 'socket cannot open', events: [['disconnected']], status: 'failed', error: 'disconnected' },
    { name: 'drop and re-register', events: [['registered'], ['disconnected'], ['registered']], status: 'registered', error: 'disconnected' },
    { name: 'each failed attempt repeats', events: [['registered'], ['disconnected'], ['disconnected']], status: 'failed', error: 'disconnected' },
    { name: 'refused after a drop', events: [['disconnected'], ['registrationFailed', { cause: 'Request Timeout' }]], status: 'failed', error: 'Request Timeout' },
  ])('$name: status $status, error $error', ({ events, status, error }) => {
    makePhone()
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    for (const [event, payload = {}] of events) FakeUA.instances[0].emit(event, payload)
    expect(phone.state.status).toBe(status)
    expect(phone.state.error).toBe(error)
  })

  it('disconnect on a fresh phone only says idle', () => {
    makePhone()
    phone.disconnect()
    expect(phone.state).toEqual({ status: 'idle', error: null, extension: null, call: null, history: [], missedCalls: 0, codec: null, voicemail: null })
  })

  it('disconnect closes the audio context of the phone\'s own sounds, and connect keeps it', () => {
    registered()
    expect(tones.log).not.toContainEqual(['close'])
    phone.disconnect()
    expect(tones.log.at(-1)).toEqual(['close'])
  })

  it('disconnect stops the agent; a close reported during the stop leaves "disconnected" but status idle', () => {
    registered()
    ua.disconnectOnStop = true
    phone.disconnect()
    expect(ua.stopped).toBe(true)
    expect(phone.state).toMatchObject({ status: 'idle', extension: null, error: 'disconnected' })
    ua.emit('disconnected', {})
    ua.emit('registered', {})
    expect(phone.state.status).toBe('idle')
  })

  it('disconnect during an active call sends the BYE and records "ended"', () => {
    const s = outgoing()
    s.confirm()
    vi.advanceTimersByTime(4000)
    phone.disconnect()
    expect(s.calls.find(([name]) => name === 'terminate')).toBeTruthy()
    expect(phone.state).toMatchObject({ status: 'idle', extension: null, call: null })
    expect(phone.state.history).toMatchObject([{ outcome: 'ended', seconds: 4 }])
  })

  it('disconnect still finishes a call whose session the library refuses to end', () => {
    const s = outgoing()
    s.confirm()
    // The library believes the session over without having said so.
    s.status = 'terminated'
    phone.disconnect()
    expect(ua.stopped).toBe(true)
    expect(phone.state).toMatchObject({ status: 'idle', call: null })
    expect(phone.state.history.map((e) => e.outcome)).toEqual(['terminated'])
    expect(callTimers()).toBe(0)
  })

  it('shutdown of a phone that never registered settles at once', async () => {
    makePhone()
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    const agent = FakeUA.instances[0]
    await phone.shutdown()
    expect(agent.stopped).toBe(true)
    expect(phone.state.status).toBe('idle')
  })

  it.each([
    { settledBy: 'unregistered' },
    { settledBy: 'registrationFailed' },
    { settledBy: 'disconnected' },
  ])('shutdown in a call sends the BYE, unregisters and settles on "$settledBy"', async ({ settledBy }) => {
    const s = outgoing()
    s.confirm()
    ua.emit('registered', {})
    const agent = ua
    let settled = false
    const done = phone.shutdown().then(() => (settled = true))
    expect(s.calls.find(([name]) => name === 'terminate')).toBeTruthy()
    expect(agent.stopped).toBe(true)
    await Promise.resolve()
    expect(settled).toBe(false)
    agent.emit(settledBy, {})
    await done
    expect(settled).toBe(true)
    expect(phone.state).toMatchObject({ status: 'idle', call: null })
  })

  it('unlockAudio unlocks the phone\'s own tone generator', () => {
    makePhone()
    phone.unlockAudio()
    expect(tones.log).toEqual([['unlock']])
  })
})

describe('placing a call', () => {
  it.each([
    { name: 'no user agent', setup: () => makePhone(), number: '102', record: { hasUa: false, status: 'idle', hasSession: false, target: '102' } },
    {
      name: 'not registered',
      setup: () => {
        makePhone()
        phone.connect({ username: '100', password: 's', displayName: 'A', extension: '100' })
      },
      number: '102',
      record: { hasUa: true, status: 'connecting', hasSession: false, target: '102' },
    },
    { name: 'a call exists', setup: () => outgoing('103'), number: '102', record: { hasUa: true, status: 'registered', hasSession: true, target: '102' } },
    { name: 'empty number', setup: () => registered(), number: '', record: { hasUa: true, status: 'registered', hasSession: false, target: '' } },
  ])('is refused with a warning when $name', ({ setup, number, record }) => {
    setup()
    phone.state.error = 'kept'
    const before = JSON.stringify(phone.state)
    const callsBefore = FakeUA.instances.at(-1)?.calls.length ?? 0
    phone.call(number)
    expect(logs.warn).toHaveBeenCalledWith('[SIP] Call aborted:', record)
    expect(JSON.stringify(phone.state)).toBe(before)
    expect(FakeUA.instances.at(-1)?.calls.length ?? 0).toBe(callsBefore)
  })

  it('calls the number in the account domain, audio only, and shows "calling"', () => {
    registered()
    phone.state.error = 'old'
    phone.call('+49*31#')
    expect(logs.log).toHaveBeenCalledWith('[SIP] Placing call to: sip:+49*31#@pbx.example.net')
    expect(ua.calls).toEqual([
      {
        target: 'sip:+49*31#@pbx.example.net',
        options: {
          mediaConstraints: { audio: true, video: false },
          pcConfig: { iceServers: ICE, iceTransportPolicy: 'all' },
          rtcOfferConstraints: { offerToReceiveAudio: true, offerToReceiveVideo: false },
        },
      },
    ])
    expect(phone.state.error).toBe(null)
    expect(phone.state.call).toEqual({ direction: 'out', remote: '+49*31#', name: '', state: 'calling', startedAt: null, muted: false, held: false, quality: null })
    expect(tones.playing).toBe(null)
  })

  it.each([
    { thrown: new TypeError('Invalid target: x'), error: 'Invalid target: x' },
    { thrown: new Error(''), error: 'Call failed' },
    { thrown: { name: 'NotSupportedError' }, error: 'Call failed' },
  ])('an exception "$error" is shown and leaves no call', ({ thrown, error }) => {
    registered()
    ua.throwOnCall = thrown
    phone.call('102')
    expect(logs.error).toHaveBeenCalledWith('[SIP] ua.call failed:', thrown)
    expect(phone.state.error).toBe(error)
    expect(phone.state.call).toBe(null)
  })
})

// Each row drives one outgoing call through library events; after every
// step the call state and the sounding tone are checked.
describe('outgoing call sequences', () => {
  const steps = {
    180: (s) => s.progress(180),
    '183 empty': (s) => s.progress(183, ''),
    confirmed: (s) => s.confirm(),
    ended: (s) => s.endRemotely(),
    hangup: () => phone.hangup(),
    'wait 2.5 s': () => vi.advanceTimersByTime(2500),
    Busy: (s) => s.failRemotely('Busy'),
    Rejected: (s) => s.failRemotely('Rejected'),
    'Not Found': (s) => s.failRemotely('Not Found'),
    Unavailable: (s) => s.failRemotely('Unavailable'),
    'User Denied Media Access': (s) => s.failRemotely('User Denied Media Access'),
    'no cause': (s) => s.failRemotely(undefined),
  }
  it.each([
    { name: 'answered without ringing', seq: [['confirmed', 'active', null], ['wait 2.5 s', 'active', null], ['ended', null, null]], outcome: 'ended', seconds: 3, error: null },
    { name: 'rings then answered', seq: [['180', 'ringing', 'ringback'], ['180', 'ringing', 'ringback'], ['confirmed', 'active', null], ['hangup', null, null]], outcome: 'ended', seconds: 0, error: null },
    { name: 'cancelled while ringing', seq: [['180', 'ringing', 'ringback'], ['hangup', null, null]], outcome: 'cancelled', seconds: 0, error: null },
    { name: 'cancelled while calling', seq: [['hangup', null, null]], outcome: 'cancelled', seconds: 0, error: null },
    { name: '183 without body', seq: [['183 empty', 'ringing', 'ringback'], ['Busy', null, null]], outcome: 'Busy', seconds: 0, error: 'Call failed: Busy' },
    { name: 'rejected', seq: [['180', 'ringing', 'ringback'], ['Rejected', null, null]], outcome: 'Rejected', seconds: 0, error: 'Call failed: Rejected' },
    { name: 'not found', seq: [['Not Found', null, null]], outcome: 'Not Found', seconds: 0, error: 'Call failed: Not Found' },
    { name: 'unavailable', seq: [['Unavailable', null, null]], outcome: 'Unavailable', seconds: 0, error: 'Call failed: Unavailable' },
    { name: 'microphone refused', seq: [['User Denied Media Access', null, null]], outcome: 'User Denied Media Access', seconds: 0, error: 'Call failed: User Denied Media Access' },
    { name: 'failure without cause', seq: [['no cause', null, null]], outcome: 'failed', seconds: 0, error: null },
  ])('$name', ({ seq, outcome, seconds, error }) => {
    const s = outgoing('102')
    phone.state.error = null
    for (const [step, callState, tone] of seq) {
      steps[step](s)
      expect(phone.state.call?.state ?? null, step).toBe(callState)
      expect(tones.playing, step).toBe(tone)
    }
    expect(phone.state.history).toEqual([
      { id: Date.now(), direction: 'out', remote: '102', outcome, seconds, at: new Date(Date.now()).toISOString() },
    ])
    expect(phone.state.error).toBe(error)
    expect(el.srcObject).toBe(null)
  })

  it('never sounds ringback when answered without a provisional response', () => {
    const s = outgoing()
    s.confirm()
    expect(tones.log.filter(([op]) => op === 'play')).toEqual([])
  })

  it('logs a failure with its cause and message', () => {
    const s = outgoing()
    const response = { status_code: 486 }
    s.failRemotely('Busy', response)
    expect(logs.error).toHaveBeenCalledWith('[SIP] Call failed:', 'Busy', response)
  })

  it('events of a session the phone has let go of change nothing', () => {
    const s = outgoing()
    // The library considers the session over without having said so.
    s.status = 'terminated'
    phone.hangup()
    expect(phone.state.history.map((e) => e.outcome)).toEqual(['terminated'])
    phone.call('103')
    s.emit('failed', { cause: 'Busy' })
    s.emit('confirmed', {})
    expect(phone.state.call).toMatchObject({ remote: '103', state: 'calling' })
    expect(phone.state.history).toHaveLength(1)
  })
})

describe('early media', () => {
  it('a 183 with SDP starts one detector whose sound silences ringback for good', () => {
    const s = outgoing()
    s.progress(180)
    expect(tones.playing).toBe('ringback')
    const track = { kind: 'audio', id: 'far' }
    const stream = new FakeMediaStream([track])
    s.connection.addRemoteTrack(stream, track)
    // Early audio already plays through the element.
    expect(el.srcObject).toBe(stream)
    expect(el.play).toHaveBeenCalled()
    s.progress(183, 'v=0')
    s.progress(183, 'v=0')
    expect(tones.detectors).toHaveLength(1)
    expect(tones.detectors[0].stream.tracks).toEqual([track])
    tones.detectors[0].callback()
    expect(tones.playing).toBe(null)
    s.progress(180)
    expect(tones.playing).toBe(null)
    expect(phone.state.call.state).toBe('ringing')
    s.confirm()
    expect(tones.detectors[0].stopped).toBe(true)
  })

  it.each([
    { name: '183 without body', code: 183, body: '' },
    { name: '180 with body', code: 180, body: 'v=0' },
  ])('$name starts no detector', ({ code, body }) => {
    const s = outgoing()
    s.progress(code, body)
    expect(tones.detectors).toHaveLength(0)
  })

  it('no peer connection, no detector', () => {
    const s = outgoing()
    s.connection = null
    s.progress(183, 'v=0')
    expect(tones.detectors).toHaveLength(0)
  })

  it.each(['ended', 'failed', 'hangup'])('a running detector is stopped when the call is %s', (how) => {
    const s = outgoing()
    s.progress(183, 'v=0')
    if (how === 'ended') {
      s.confirm()
      s.endRemotely()
    } else if (how === 'failed') s.failRemotely('Busy')
    else phone.hangup()
    expect(tones.detectors[0].stopped).toBe(true)
  })
})

describe('remote audio', () => {
  it('confirmation attaches the receivers\' tracks when no track event came', () => {
    const s = outgoing()
    const track = { kind: 'audio', id: 'r' }
    s.connection.receivers.push({ track }, { track: null })
    s.confirm()
    expect(el.srcObject.tracks).toEqual([track])
    expect(el.play).toHaveBeenCalledTimes(1)
  })

  it('a stream that arrived first is kept at confirmation', () => {
    const s = outgoing()
    const stream = new FakeMediaStream([{ kind: 'audio' }])
    s.connection.addRemoteTrack(stream)
    s.confirm()
    expect(el.srcObject).toBe(stream)
  })

  it('the element is emptied and the track listener released when the call ends', () => {
    const s = outgoing()
    s.connection.addRemoteTrack(new FakeMediaStream([{ kind: 'audio' }]))
    expect(s.connection.listeners).toBe(1)
    s.confirm()
    s.endRemotely()
    expect(el.srcObject).toBe(null)
    expect(s.connection.listeners).toBe(0)
  })

  it('without an audio element the call still runs', () => {
    makePhone({ withElement: false })
    phone.connect({ username: '100', password: 's', displayName: 'A', extension: '100' })
    ua = FakeUA.instances[0]
    ua.emit('registered', {})
    phone.call('102')
    const s = ua.lastSession
    s.connection.addRemoteTrack(new FakeMediaStream([{ kind: 'audio' }]))
    s.confirm()
    s.endRemotely()
    expect(phone.state.history[0].outcome).toBe('ended')
  })
})

describe('incoming calls', () => {
  it('rings, flashes the title, and answers with the fixed media settings', () => {
    const s = incoming('101')
    expect(phone.state.call).toEqual({ direction: 'in', remote: '101', name: '', state: 'incoming', startedAt: null, muted: false, held: false, quality: null })
    expect(tones.playing).toBe('ring')
    // The library's own 180 for an incoming call is not ringback.
    s.emit('progress', { originator: 'local', response: { status_code: 180 } })
    expect(phone.state.call.state).toBe('incoming')
    expect(tones.playing).toBe('ring')
    vi.advanceTimersByTime(900)
    expect(document.title).toBe('\u260E 101')
    phone.answer()
    expect(tones.playing).toBe(null)
    expect(document.title).toBe(RESTING_TITLE)
    expect(s.calls).toEqual([
      ['answer', { mediaConstraints: { audio: true, video: false }, pcConfig: { iceServers: ICE, iceTransportPolicy: 'all' } }],
    ])
    expect(phone.state.call.state).toBe('incoming')
    const stream = new FakeMediaStream([{ kind: 'audio' }])
    s.connection.addRemoteTrack(stream)
    expect(el.srcObject).toBe(stream)
    s.confirm()
    expect(phone.state.call).toMatchObject({ state: 'active', startedAt: Date.now() })
    vi.advanceTimersByTime(5000)
    expect(document.title).toBe(RESTING_TITLE)
    // The title no longer flashes: the one timer left reads the call's quality.
    expect(callTimers()).toBe(1)
  })

  it('a second Answer is refused by the library and changes nothing', () => {
    const s = incoming()
    phone.answer()
    const before = JSON.stringify(phone.state)
    expect(() => phone.answer()).toThrow('Invalid status')
    expect(JSON.stringify(phone.state)).toBe(before)
    expect(s.calls.filter(([n]) => n === 'answer')).toHaveLength(2)
  })

  it.each([
    { name: 'declined', act: () => phone.hangup(), outcome: 'Rejected', error: 'Call failed: Rejected', reply: 480 },
    { name: 'caller gives up', act: (s) => s.failRemotely('Canceled'), outcome: 'cancelled', error: null, reply: undefined },
    { name: 'nobody answers', act: (s) => s.failRemotely('No Answer'), outcome: 'No Answer', error: 'Call failed: No Answer', reply: undefined },
  ])('$name: outcome $outcome', ({ act, outcome, error, reply }) => {
    const s = incoming('101')
    vi.advanceTimersByTime(900)
    act(s)
    expect(s.replied).toBe(reply)
    expect(phone.state.call).toBe(null)
    expect(phone.state.history).toMatchObject([{ direction: 'in', remote: '101', outcome, seconds: 0 }])
    expect(phone.state.error).toBe(error)
    expect(tones.playing).toBe(null)
    expect(document.title).toBe(RESTING_TITLE)
    expect(callTimers()).toBe(0)
  })

  it.each([
    { name: 'incoming', setup: () => incoming('101') },
    { name: 'active outgoing', setup: () => outgoing('102').confirm() },
    { name: 'ringing outgoing', setup: () => outgoing('102').progress(180) },
  ])('a second offer during an $name call gets 486 Busy Here', ({ setup }) => {
    setup()
    const log = [...tones.log]
    const before = JSON.stringify(phone.state)
    const second = ua.offer('105')
    expect(second.calls).toEqual([['terminate', { status_code: 486, reason_phrase: 'Busy Here' }]])
    expect(JSON.stringify(phone.state)).toBe(before)
    expect(tones.log.slice(0, log.length)).toEqual(log)
    expect(tones.log.slice(log.length).filter(([op]) => op === 'play')).toEqual([])
  })

  it.each([
    { name: 'no user part', identity: { uri: { user: null } } },
    { name: 'no URI', identity: {} },
  ])('a caller with $name flashes just the sign', ({ identity }) => {
    registered()
    // The document trims what it shows, so read what the phone wrote.
    const titles = []
    const set = Object.getOwnPropertyDescriptor(Document.prototype, 'title').set
    vi.spyOn(document, 'title', 'set').mockImplementation(function (text) {
      titles.push(text)
      set.call(this, text)
    })
    ua.offer('x', identity)
    expect(phone.state.call.remote).toBe('')
    vi.advanceTimersByTime(3600)
    // The flash starts by restoring the title, then alternates every 900 ms.
    expect(titles).toEqual([RESTING_TITLE, '\u260E ', RESTING_TITLE, '\u260E ', RESTING_TITLE])
  })

  it('local originated sessions are left to call()', () => {
    registered()
    ua.emit('newRTCSession', { originator: 'local', session: {} })
    expect(phone.state.call).toBe(null)
  })
})

describe('voicemail waiting', () => {
  const summary = (newMessages) => `Messages-Waiting: ${newMessages ? 'yes' : 'no'}\r\nMessage-Account: sip:*97@pbx.example.net\r\nVoice-Message: ${newMessages}/1 (0/0)\r\n`

  it('subscribes to its own mailbox once registered, and follows its summaries up and down', () => {
    registered()
    expect(ua.subscribers).toHaveLength(1)
    const [mailbox] = ua.subscribers
    expect(mailbox).toMatchObject({
      target: 'sip:100@pbx.example.net', event: 'message-summary', accept: 'application/simple-message-summary', sent: ['subscribe'],
    })
    expect(mailbox.options.expires).toBe(3600)
    mailbox.notify(summary(2))
    expect(phone.state.voicemail).toEqual({ waiting: true, newMessages: 2, oldMessages: 1, account: '*97' })
    mailbox.notify(summary(0))
    expect(phone.state.voicemail).toMatchObject({ waiting: false, newMessages: 0 })
    // A refreshed registration keeps the one subscription.
    ua.emit('registered', {})
    expect(ua.subscribers).toHaveLength(1)
  })

  it.each([
    { how: 'logout', end: () => phone.disconnect() },
    { how: 'unregistering', end: () => ua.emit('unregistered', {}) },
    { how: 'a failed registration', end: () => ua.emit('registrationFailed', { cause: 'Request Timeout' }) },
    { how: 'a lost connection', end: () => ua.emit('disconnected', {}) },
  ])('ends the subscription on $how, and forgets the summary', ({ end }) => {
    registered()
    const [mailbox] = ua.subscribers
    mailbox.notify(summary(3))
    end()
    expect(mailbox.sent).toEqual(['subscribe', 'unsubscribe'])
    expect(mailbox.listenerCount('notify') + mailbox.listenerCount('terminated')).toBe(0)
    expect(phone.state.voicemail).toBe(null)
  })

  it('subscribes again after the PBX ended the subscription, while still registered', () => {
    registered()
    const [first] = ua.subscribers
    first.notify(summary(1), { final: true })
    expect(phone.state.voicemail).toMatchObject({ newMessages: 1 })
    vi.advanceTimersByTime(30_000)
    expect(ua.subscribers).toHaveLength(2)
    ua.subscribers[1].notify(summary(4))
    expect(phone.state.voicemail).toMatchObject({ newMessages: 4 })
    first.notify(summary(9))
    expect(phone.state.voicemail).toMatchObject({ newMessages: 4 })
  })

  it('a subscription ended while unregistered is not made again', () => {
    registered()
    ua.subscribers[0].notify(summary(1), { final: true })
    ua.emit('unregistered', {})
    vi.advanceTimersByTime(60_000)
    expect(ua.subscribers).toHaveLength(1)
  })
})

describe('do not disturb', () => {
  it.each([
    { name: 'while idle', setup: () => registered() },
    { name: 'during a call', setup: () => outgoing('102').confirm() },
  ])('refuses each call $name with the decline code, in silence, and keeps it in Recents as missed', ({ setup }) => {
    setup()
    switches.doNotDisturb = true
    const call = phone.state.call
    const log = [...tones.log]
    const refused = ua.offer('105')
    expect(refused.calls).toEqual([['terminate', undefined]])
    expect(refused.replied).toBe(480)
    expect(phone.state.call).toBe(call)
    expect(tones.log).toEqual(log)
    expect(document.title).toBe(RESTING_TITLE)
    expect(phone.state.history[0]).toMatchObject({ direction: 'in', remote: '105', outcome: 'Do not disturb', seconds: 0 })
    expect(phone.state.missedCalls).toBe(1)
    ua.offer('106')
    expect(phone.state.history.map((e) => e.remote).slice(0, 2)).toEqual(['106', '105'])
    expect(phone.state.missedCalls).toBe(2)
  })

  it('tells the desktop nothing, and leaves outgoing calls alone', () => {
    const events = []
    makePhone()
    phone = SipPhone({ wsUrl: 'wss://x/ws', domain: 'pbx.example.net', iceServers: [], audioElement: () => el,
      onCallEvent: (e) => events.push(e), doNotDisturb: () => true })
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    ua = FakeUA.instances.at(-1)
    ua.emit('registered', {})
    ua.offer('105')
    expect(events).toEqual([])
    phone.call('102')
    expect(phone.state.call).toMatchObject({ direction: 'out', remote: '102', state: 'calling' })
  })
})

describe('answering intercom calls by themselves', () => {
  const intercom = { 'Call-Info': ['<sip:pbx.example.net>;answer-after=0'] }

  it('beeps instead of ringing and answers after the beep', () => {
    registered()
    switches.autoAnswer = true
    const s = ua.offer('105', undefined, intercom)
    expect(tones.playing).toBe('intercom')
    vi.advanceTimersByTime(AUTO_ANSWER_DELAY_MS - 1)
    expect(s.calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(s.calls.map(([name]) => name)).toEqual(['answer'])
    expect(tones.playing).toBe(null)
    expect(document.title).toBe(RESTING_TITLE)
  })

  it.each([
    { name: 'the switch is off', autoAnswer: false, headers: intercom },
    { name: 'the call does not ask for it', autoAnswer: true, headers: {} },
  ])('rings as usual when $name', ({ autoAnswer, headers }) => {
    registered()
    switches.autoAnswer = autoAnswer
    const s = ua.offer('105', undefined, headers)
    expect(tones.playing).toBe('ring')
    vi.advanceTimersByTime(AUTO_ANSWER_DELAY_MS * 10)
    expect(s.calls).toEqual([])
  })

  it('a call that goes before the beep is over is not answered, and leaves no timer', () => {
    registered()
    switches.autoAnswer = true
    const s = ua.offer('105', undefined, intercom)
    s.failRemotely('Canceled')
    expect(callTimers()).toBe(0)
    vi.advanceTimersByTime(AUTO_ANSWER_DELAY_MS)
    expect(s.calls).toEqual([])
  })

  it('an intercom call during a call gets 486 and is never answered', () => {
    outgoing('102').confirm()
    switches.autoAnswer = true
    const second = ua.offer('105', undefined, intercom)
    vi.advanceTimersByTime(AUTO_ANSWER_DELAY_MS * 2)
    expect(second.calls).toEqual([['terminate', { status_code: 486, reason_phrase: 'Busy Here' }]])
    expect(phone.state.call).toMatchObject({ remote: '102', state: 'active' })
  })
})

describe('in-call controls', () => {
  // Presses of Hold, with the library refusing while a re-INVITE is pending.
  it.each([
    { name: 'hold then resume', presses: [[false, true], [false, false]] },
    { name: 'hold refused while a re-INVITE is pending', presses: [[true, false], [false, true]] },
    { name: 'resume refused while a re-INVITE is pending', presses: [[false, true], [true, true], [false, false]] },
  ])('$name: held follows the call', ({ presses }) => {
    const s = outgoing()
    s.confirm()
    for (const [pending, held] of presses) {
      s.reinvitePending = pending
      phone.toggleHold()
      expect(phone.state.call.held).toBe(held)
      expect(s.isOnHold().local).toBe(held)
    }
  })

  it('hold before the call is established stays unheld', () => {
    const s = outgoing()
    phone.toggleHold()
    expect(s.calls).toEqual([['hold']])
    expect(phone.state.call.held).toBe(false)
  })

  it('mute and unmute the microphone in any state', () => {
    const s = outgoing()
    phone.toggleMute()
    expect(phone.state.call.muted).toBe(true)
    s.confirm()
    phone.toggleMute()
    expect(phone.state.call.muted).toBe(false)
    expect(s.calls).toEqual([
      ['mute', { audio: true }],
      ['unmute', { audio: true }],
    ])
  })

  it('a refused mute leaves the flag where the library is', () => {
    const s = incoming()
    s.failMute = true
    expect(() => phone.toggleMute()).toThrow()
    expect(phone.state.call.muted).toBe(false)
  })

  it.each(['toggleMute', 'toggleHold', 'hangup', 'answer'])('%s without a call changes nothing', (op) => {
    registered()
    phone[op]()
    expect(phone.state.call).toBe(null)
    expect(phone.state.history).toEqual([])
  })

  it.each([
    { when: 'active', setup: (s) => s.confirm(), sent: true },
    { when: 'ringing', setup: (s) => s.progress(180), sent: false },
    { when: 'calling', setup: () => {}, sent: false },
  ])('dtmf while $when beeps and sends: $sent', ({ setup, sent }) => {
    const s = outgoing()
    setup(s)
    phone.dtmf('5')
    expect(tones.log.at(-1)).toEqual(['beep', '5'])
    expect(s.calls.filter(([n]) => n === 'sendDTMF')).toEqual(
      sent ? [['sendDTMF', '5', { transportType: 'RFC2833', duration: 160, interToneGap: 80 }]] : [],
    )
  })

  it('a digit the far end cannot take is said once in the error line, and the next call may send again', () => {
    const s = outgoing()
    s.confirm()
    s.connection.senders = [{ track: { kind: 'audio' }, dtmf: { canInsertDTMF: false } }]
    phone.dtmf('5')
    expect(phone.state.error).toBe(DTMF_REFUSED)
    phone.state.error = null
    phone.dtmf('6')
    expect(phone.state.error).toBe(null)
    expect(tones.log.filter(([kind]) => kind === 'beep').map(([, key]) => key)).toEqual(['5', '6'])
    expect(s.calls.filter(([n]) => n === 'sendDTMF')).toEqual([])

    phone.hangup()
    const next = outgoing()
    next.confirm()
    next.connection.senders = [{ track: { kind: 'audio' }, dtmf: { canInsertDTMF: true } }]
    phone.dtmf('7')
    expect(next.calls.filter(([n]) => n === 'sendDTMF').map(([, key]) => key)).toEqual(['7'])
  })

  it('dtmf without a call only beeps', () => {
    makePhone()
    phone.dtmf('#')
    expect(tones.log).toEqual([['beep', '#']])
  })

  it.each([
    { target: 'Ext 104', referred: '104' },
    { target: '+1 (555) 010-9999', referred: '+15550109999' },
    { target: '*72#', referred: '*72#' },
  ])('transfer of "$target" refers "$referred"', ({ target, referred }) => {
    const s = outgoing()
    s.confirm()
    phone.transfer(target)
    expect(s.calls.at(-1)).toEqual(['refer', referred])
    expect(phone.state.call.state).toBe('active')
  })

  it('a transfer target that cleans to nothing is refused by the library and the call goes on', () => {
    const s = outgoing()
    s.confirm()
    expect(() => phone.transfer('abc')).toThrow('Invalid target: ')
    expect(phone.state.call.state).toBe('active')
  })

  it.each([
    { name: 'empty target', setup: () => outgoing().confirm(), target: '' },
    { name: 'no call', setup: () => registered(), target: '104' },
  ])('transfer with $name sends nothing', ({ setup, target }) => {
    setup()
    expect(() => phone.transfer(target)).not.toThrow()
    expect((ua.lastSession?.calls ?? []).filter(([n]) => n === 'refer')).toEqual([])
  })
})

describe('history', () => {
  it.each([
    { lasted: 2500, seconds: 3 },
    { lasted: 2490, seconds: 2 },
    { lasted: 499, seconds: 0 },
    { lasted: 500, seconds: 1 },
    { lasted: 62 * 60_000 + 5000, seconds: 3725 },
  ])('an active call of $lasted ms counts $seconds s', ({ lasted, seconds }) => {
    const s = outgoing()
    s.confirm()
    vi.advanceTimersByTime(lasted)
    s.endRemotely()
    expect(phone.state.history[0]).toMatchObject({ outcome: 'ended', seconds })
  })

  it('keeps the newest 20, newest first, in the same list', () => {
    registered()
    const list = phone.state.history
    for (let i = 1; i <= 21; i += 1) {
      phone.call(String(200 + i))
      vi.advanceTimersByTime(1000)
      phone.hangup()
    }
    expect(phone.state.history).toBe(list)
    expect(list).toHaveLength(20)
    expect(list[0].remote).toBe('221')
    expect(list.at(-1).remote).toBe('202')
    expect(list[0].at).toBe('2026-03-01T10:00:21.000Z')
    expect(list[0].id).toBe(Date.parse('2026-03-01T10:00:21.000Z'))
  })

  it.each([
    { name: 'the caller gives up', end: (s) => s.failRemotely('Canceled'), missed: 1 },
    { name: 'the user declines', end: () => phone.hangup(), missed: 0 },
    { name: 'the user logs out', end: () => phone.disconnect(), missed: 0 },
    { name: 'it is answered and ended', end: (s) => { phone.answer(); s.confirm(); s.endRemotely() }, missed: 0 },
  ])('an incoming call counts as missed when $name: $missed', ({ end, missed }) => {
    const s = incoming()
    end(s)
    expect(phone.state.missedCalls).toBe(missed)
    expect(phone.state.call).toBeNull()
  })

  it('counts every missed call of the phone', () => {
    incoming().failRemotely('Canceled')
    ua.offer('102').failRemotely('Canceled')
    expect(phone.state.missedCalls).toBe(2)
  })

  it('keeps the codec of each answer, through the end of the call', () => {
    const s = outgoing()
    const answer = (pt, name) => `v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF ${pt}\r\na=rtpmap:${pt} ${name}\r\n`
    s.emit('sdp', { originator: 'local', type: 'offer', sdp: answer(0, 'PCMU/8000') })
    expect(phone.state.codec).toBeNull()
    s.emit('sdp', { originator: 'remote', type: 'answer', sdp: answer(111, 'opus/48000/2') })
    s.confirm()
    expect(phone.state.codec).toBe('opus')
    // A re-INVITE from the far end that moves the call to PCMU, answered here.
    s.emit('sdp', { originator: 'local', type: 'answer', sdp: answer(0, 'PCMU/8000') })
    s.endRemotely()
    expect(phone.state.codec).toBe('PCMU')
  })

  it('hangup with no call records nothing', () => {
    registered()
    const before = JSON.stringify(phone.state)
    phone.hangup()
    expect(JSON.stringify(phone.state)).toBe(before)
  })
})

describe('bounded ICE gathering', () => {
  const BOUND = ICE_GATHERING_BOUND_MS

  // An outgoing call gathers for its offer, an answered incoming one for its answer.
  function gatheringCall(direction) {
    if (direction === 'out') return outgoing()
    const s = incoming()
    phone.answer()
    return s
  }

  // Runs the steps ([ms after the first, what happens]) and reports when the
  // description left, and how, once well past the bound.
  function gather(s, steps) {
    const start = Date.now()
    let sentAt = null
    s.on('sdp', ({ originator }) => {
      if (originator === 'local') sentAt = Date.now() - start
    })
    for (const [at, what] of steps) {
      vi.advanceTimersByTime(at - (Date.now() - start))
      if (what === 'complete') s.completeGathering()
      else if (what === 'remote sdp') s.emit('sdp', { originator: 'remote', type: 'answer', sdp: 'v=0' })
      else s.gatherCandidate(what)
    }
    vi.advanceTimersByTime(5 * BOUND)
    return { sentAt, ...s.descriptions.at(-1) }
  }

  it.each(
    ['out', 'in'].flatMap((direction) =>
      [
        { name: 'no candidates, gathering already complete', steps: [[0, 'complete']], sentBy: 'gathering', sentAt: 0 },
        { name: 'host, then gathering completes', steps: [[0, 'host'], [100, 'complete']], sentBy: 'gathering', sentAt: 100 },
        { name: 'host, then nothing more', steps: [[0, 'host']], sentBy: 'ready', sentAt: BOUND },
        { name: 'host and srflx, a relay still on its way', steps: [[0, 'host'], [30, 'srflx']], sentBy: 'ready', sentAt: BOUND },
        { name: 'a late srflx does not push the bound back', steps: [[0, 'host'], [900, 'srflx'], [950, 'host']], sentBy: 'ready', sentAt: BOUND },
        { name: 'the far end\'s description does not end the bound', steps: [[0, 'host'], [10, 'remote sdp']], sentBy: 'ready', sentAt: BOUND },
        {
          name: 'host, srflx and relay, then gathering completes',
          steps: [[0, 'host'], [30, 'srflx'], [60, 'relay'], [80, 'complete']],
          sentBy: 'gathering',
          sentAt: 80,
        },
      ].map((c) => ({ ...c, direction })),
    ),
  )('$direction: $name -> sent by $sentBy at $sentAt ms', ({ direction, steps, sentBy, sentAt }) => {
    const s = gatheringCall(direction)
    const sent = gather(s, steps)
    expect(sent).toMatchObject({ sentBy, sentAt, readyCalls: sentBy === 'ready' ? 1 : 0 })
    expect(s.descriptions).toHaveLength(1)
    expect(callTimers()).toBe(0)
    // Nothing else of the call moved.
    expect(phone.state.call).toMatchObject({ direction, state: direction === 'out' ? 'calling' : 'incoming' })
  })

  it.each([
    { name: 'hanging up an outgoing call', direction: 'out', end: () => phone.hangup(), outcome: 'cancelled' },
    { name: 'hanging up an answered incoming call', direction: 'in', end: () => phone.hangup(), outcome: 'Rejected' },
    { name: 'disconnecting', direction: 'out', end: () => phone.disconnect(), outcome: 'cancelled' },
  ])('$name before the bound releases its timer and never calls ready()', ({ direction, end, outcome }) => {
    const s = gatheringCall(direction)
    s.gatherCandidate('host')
    vi.advanceTimersByTime(BOUND / 2)
    end()
    expect(phone.state.history[0].outcome).toBe(outcome)
    expect(callTimers()).toBe(0)
    vi.advanceTimersByTime(5 * BOUND)
    expect(s.descriptions[0]).toMatchObject({ sentBy: null, readyCalls: 0 })
    expect(s.listenerCount('icecandidate')).toBe(0)
  })

  it('each local description of a call gets its own bound', () => {
    const s = outgoing()
    const first = gather(s, [[0, 'host']])
    s.confirm()
    // A later offer that gathers again (an ICE restart).
    const second = gather(s, [[0, 'host'], [200, 'srflx']])
    expect(s.descriptions).toHaveLength(2)
    for (const d of [first, second]) expect(d).toMatchObject({ sentBy: 'ready', sentAt: BOUND, readyCalls: 1 })
  })

  it('the next call starts with a bound of its own', () => {
    const s = outgoing()
    s.gatherCandidate('host')
    phone.hangup()
    phone.call('103')
    const next = ua.lastSession
    expect(gather(next, [[0, 'host']])).toMatchObject({ sentBy: 'ready', sentAt: BOUND, readyCalls: 1 })
    expect(s.descriptions[0].readyCalls).toBe(0)
  })
})

describe('call quality', () => {
  const stats = ({ received, lost, fractionLost, roundTripTime }) => new Map([
    ['in', { id: 'in', type: 'inbound-rtp', kind: 'audio', packetsReceived: received, packetsLost: lost, jitter: 0.002 }],
    ['ri', { id: 'ri', type: 'remote-inbound-rtp', kind: 'audio', fractionLost, roundTripTime }],
  ])

  it('an active call reads its statistics every few seconds, and its quality follows them', async () => {
    const s = outgoing()
    s.connection.stats = stats({ received: 100, lost: 0, fractionLost: 0, roundTripTime: 0.01 })
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS * 2)
    // Not before the call is answered.
    expect(s.connection.statsReads).toBe(0)
    s.confirm()
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS)
    expect(phone.state.call.quality).toMatchObject({ bars: 3, label: 'Good', lossPercent: 0, rttMs: 10 })
    // The path turns bad: a tenth of the packets since the last reading lost
    // both ways, and 200 ms each way.
    s.connection.stats = stats({ received: 190, lost: 10, fractionLost: 0.1, roundTripTime: 0.4 })
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS)
    expect(phone.state.call.quality).toMatchObject({ bars: 1, label: 'Poor', rttMs: 400 })
    expect(phone.state.call.quality.lossPercent).toBeCloseTo(10, 5)
    const reads = s.connection.statsReads
    phone.hangup()
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS * 3)
    expect(s.connection.statsReads).toBe(reads)
  })

  it.each([
    { name: 'a path that stays cut ends the call with its cause', cutMs: MEDIA_TIMEOUT_MS + QUALITY_INTERVAL_MS, ends: true },
    { name: 'a cut of a few seconds heals', cutMs: 8_000, ends: false },
    { name: 'a held call expects no audio', cutMs: MEDIA_TIMEOUT_MS * 2, held: true, ends: false },
    // The reading itself hangs with the path: the silence is still judged.
    { name: 'a cut path whose statistics stop answering still ends the call', cutMs: MEDIA_TIMEOUT_MS + QUALITY_INTERVAL_MS, stalls: true, ends: true },
  ])('$name', async ({ cutMs, held, stalls, ends }) => {
    const s = outgoing()
    s.confirm()
    let received = 100
    s.connection.stats = stats({ received, lost: 0, fractionLost: 0, roundTripTime: 0.01 })
    const flowing = setInterval(() => { s.connection.stats = stats({ received: (received += 50), lost: 0 }) }, 1000)
    // The server stays reachable: only the media path is cut.
    const answer = ua.sendOptions.bind(ua)
    ua.sendOptions = (...args) => {
      const request = answer(...args)
      setTimeout(() => request.emit('succeeded', {}), 10)
      return request
    }
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS * 3)
    if (held) phone.toggleHold()
    clearInterval(flowing)
    if (stalls) s.connection.getStats = () => new Promise(() => {})
    // In steps, so that the error line is read as the call ends (the fake
    // server answers no keep-alive, and the phone later says so).
    for (let waited = 0; waited < cutMs && phone.state.call; waited += 1000) await vi.advanceTimersByTimeAsync(1000)
    if (!ends) {
      expect(phone.state.call).toMatchObject({ state: 'active' })
      expect(s.calls.find(([name]) => name === 'terminate')).toBeUndefined()
      phone.hangup()
      return
    }
    expect(s.calls.find(([name]) => name === 'terminate')).toBeTruthy()
    expect(phone.state.call).toBe(null)
    expect(phone.state.error).toBe(`Call failed: ${MEDIA_LOST}`)
    expect(phone.state.history[0]).toMatchObject({ outcome: MEDIA_LOST })
  })

  it('a connection renewed during a call renegotiates it with an ICE restart, once a pending re-INVITE is done', async () => {
    const s = outgoing()
    s.confirm()
    s.reinvitePending = true
    ua.emit('connected', {})
    const renegotiations = () => s.calls.filter(([name]) => name === 'renegotiate')
    expect(renegotiations()).toEqual([['renegotiate', { rtcOfferConstraints: { iceRestart: true } }]])
    await vi.advanceTimersByTimeAsync(PATH_REFRESH_RETRY_MS)
    expect(renegotiations()).toHaveLength(2)
    s.reinvitePending = false
    await vi.advanceTimersByTimeAsync(PATH_REFRESH_RETRY_MS * PATH_REFRESH_TRIES)
    expect(renegotiations()).toHaveLength(3)
    // A call that ends takes its pending refresh with it.
    s.reinvitePending = true
    ua.emit('connected', {})
    phone.hangup()
    await vi.advanceTimersByTimeAsync(PATH_REFRESH_RETRY_MS * PATH_REFRESH_TRIES)
    expect(renegotiations()).toHaveLength(4)
  })

  it('a reading that fails keeps the last quality', async () => {
    const s = outgoing()
    s.confirm()
    s.connection.stats = stats({ received: 100, lost: 0, fractionLost: 0, roundTripTime: 0.01 })
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS)
    s.connection.getStats = () => Promise.reject(new DOMException('closed', 'InvalidStateError'))
    await vi.advanceTimersByTimeAsync(QUALITY_INTERVAL_MS)
    expect(phone.state.call.quality).toMatchObject({ bars: 3 })
  })
})

describe('resources', () => {
  it('a finished call leaves no timer, listener or tone behind', () => {
    const s = incoming()
    phone.answer()
    s.confirm()
    s.connection.addRemoteTrack(new FakeMediaStream([{ kind: 'audio' }]))
    s.endRemotely()
    expect(callTimers()).toBe(0)
    for (const event of ['progress', 'confirmed', 'ended', 'failed', 'peerconnection', 'icecandidate', 'sdp']) {
      expect(s.listenerCount(event), event).toBe(0)
    }
    expect(s.connection.listeners).toBe(0)
    expect(tones.playing).toBe(null)
  })
})

describe('keeping the connection', () => {
  const renewed = ['disconnect', 'connect']

  it('asks the registrar with an OPTIONS every interval; an unanswered one takes the phone off "registered" and renews the socket', () => {
    registered()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    expect(ua.optionsSent.map((o) => o.target)).toEqual(['sip:pbx.example.net'])
    vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS)
    expect(ua.renewals).toEqual(renewed)
    expect(phone.state).toMatchObject({ status: 'failed', error: 'disconnected' })
    ua.reopen()
    expect(phone.state.status).toBe('registered')
    // The agent stays the same: nothing but its socket was renewed.
    expect(FakeUA.instances).toHaveLength(1)
    vi.advanceTimersByTime(RETRY_MS)
    expect(ua.renewals).toEqual(renewed)
  })

  it.each([
    { name: 'a 200', event: 'succeeded', payload: { originator: 'remote' }, renewals: [] },
    { name: 'an error answer', event: 'failed', payload: { originator: 'remote', cause: 'Authentication Error' }, renewals: [] },
    { name: 'a request timeout of the library', event: 'failed', payload: { originator: 'system', cause: 'Request Timeout' }, renewals: renewed },
    { name: 'a broken transport', event: 'failed', payload: { originator: 'system', cause: 'Connection Error' }, renewals: renewed },
  ])('an OPTIONS settled by $name renews the socket: $renewals', ({ event, payload, renewals }) => {
    registered()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    ua.optionsSent[0].request.emit(event, payload)
    expect(ua.renewals).toEqual(renewals)
  })

  it.each([
    { hint: 'network-changed', renewals: renewed },
    { hint: 'resumed', renewals: renewed },
    { hint: 'suspending', renewals: [] },
  ])('the desktop saying $hint outside a call renews the socket: $renewals', ({ hint, renewals }) => {
    registered()
    phone.networkEvent(hint)
    expect(ua.renewals).toEqual(renewals)
  })

  it('a call in progress survives a renewal of the socket, and a network change during it is checked first', () => {
    const s = outgoing()
    s.confirm()
    phone.networkEvent('network-changed')
    expect(ua.renewals).toEqual([])
    expect(ua.optionsSent).toHaveLength(1)
    vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS)
    expect(ua.renewals).toEqual(renewed)
    ua.reopen()
    expect(s.calls.map(([name]) => name)).not.toContain('terminate')
    expect(phone.state.call).toMatchObject({ state: 'active' })
    expect(phone.state.status).toBe('registered')
  })

  it('disconnect ends the keep-alive with the agent: no timer, and the OPTIONS in flight no longer counts', () => {
    registered()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    const { request } = ua.optionsSent[0]
    phone.disconnect()
    expect(vi.getTimerCount()).toBe(0)
    expect(request.listenerCount('failed')).toBe(0)
    phone.networkEvent('network-changed')
    expect(ua.renewals).toEqual([])
  })
})

describe('a call whose audio is lost', () => {
  const mediaFailure = (pc, reason) => pc.dispatchEvent(Object.assign(new Event('mediafailure'), { reason }))

  it.each([
    { name: 'connected: a BYE', confirmed: true, reason: 'Sound server unavailable' },
    { name: 'still calling: a CANCEL', confirmed: false, reason: 'Microphone unavailable' },
  ])('ends with its cause when $name', ({ confirmed, reason }) => {
    const s = outgoing()
    if (confirmed) s.confirm()
    mediaFailure(s.connection, reason)
    expect(s.calls.find(([name]) => name === 'terminate')).toEqual(['terminate', { cause: reason }])
    expect(phone.state.call).toBe(null)
    expect(phone.state.error).toBe(`Call failed: ${reason}`)
    expect(phone.state.history[0].outcome).toBe(reason)
  })

  it('of an answered incoming call ends it the same way, once', () => {
    const s = incoming()
    phone.answer()
    s.confirm()
    mediaFailure(s.connection, 'Speaker unavailable')
    mediaFailure(s.connection, 'Speaker unavailable')
    expect(s.calls.filter(([name]) => name === 'terminate')).toHaveLength(1)
    expect(phone.state.history).toMatchObject([{ outcome: 'Speaker unavailable' }])
  })

  it('the next call starts clean', () => {
    const first = outgoing()
    first.confirm()
    mediaFailure(first.connection, 'Sound server unavailable')
    phone.call('103')
    const next = ua.lastSession
    next.confirm()
    next.endRemotely()
    expect(phone.state.history[0].outcome).toBe('ended')
  })
})

describe('what the desktop hears of incoming calls', () => {
  let events

  function listenedPhone() {
    events = []
    el = { srcObject: null, play: vi.fn(() => Promise.resolve()) }
    phone = SipPhone({
      wsUrl: 'wss://pbx.example.net:8089/ws', domain: 'pbx.example.net', iceServers: ICE, audioElement: () => el,
      onCallEvent: (event) => events.push(event),
    })
    tones = shared.tones.at(-1)
    phone.connect({ username: '100', password: 'secret', displayName: 'Ann', extension: '100' })
    ua = FakeUA.instances.at(-1)
    ua.emit('registered', {})
  }

  const ADA = { uri: { user: '101' }, display_name: 'Ada Park' }
  const ringing = { event: 'ringing', callId: '1', caller: 'Ada Park', number: '101' }

  it.each([
    { name: 'answered here, then ended', act: (s) => { phone.answer(); s.confirm(); s.endRemotely() },
      heard: [ringing, { event: 'answered', callId: '1' }, { event: 'ended', callId: '1' }] },
    { name: 'answered from the desktop', act: (s) => { phone.answerIncoming('1'); s.confirm() },
      heard: [ringing, { event: 'answered', callId: '1' }] },
    { name: 'declined here', act: () => phone.hangup(), heard: [ringing, { event: 'ended', callId: '1' }] },
    { name: 'declined from the desktop', act: () => phone.declineIncoming('1'), heard: [ringing, { event: 'ended', callId: '1' }] },
    { name: 'given up by the caller', act: (s) => s.failRemotely('Canceled'),
      heard: [ringing, { event: 'missed', callId: '1', caller: 'Ada Park', number: '101' }] },
    { name: 'rung out', act: (s) => s.failRemotely('No Answer'),
      heard: [ringing, { event: 'missed', callId: '1', caller: 'Ada Park', number: '101' }] },
    { name: 'cut by a logout', act: () => phone.disconnect(), heard: [ringing, { event: 'ended', callId: '1' }] },
  ])('a call $name', ({ act, heard }) => {
    listenedPhone()
    act(ua.offer('101', ADA))
    expect(events).toEqual(heard)
  })
  it('the call record names the caller by the display name of the SIP identity', () => {
    listenedPhone()
    ua.offer('101', ADA)
    expect(phone.state.call).toMatchObject({ remote: '101', name: 'Ada Park' })
  })


  it('names a caller without a display name by number, and tells nothing of outgoing calls', () => {
    listenedPhone()
    phone.call('102')
    ua.lastSession.confirm()
    ua.lastSession.endRemotely()
    expect(events).toEqual([])
    ua.offer('103')
    expect(events).toEqual([{ event: 'ringing', callId: '1', caller: '103', number: '103' }])
  })

  it('acts from the desktop only on the call that still rings', () => {
    listenedPhone()
    ua.offer('101', ADA).failRemotely('Canceled')
    const second = ua.offer('101', ADA)
    phone.answerIncoming('1')
    phone.declineIncoming('1')
    expect(second.calls).toEqual([])
    expect(events.at(-1)).toEqual({ ...ringing, callId: '2' })
    phone.answerIncoming('2')
    expect(second.calls.map(([name]) => name)).toEqual(['answer'])
    second.confirm()
    phone.declineIncoming('2')
    expect(phone.state.call.state).toBe('active')
  })

  it('keeps ringing when the listener throws', () => {
    registered()
    events = []
    const throwing = SipPhone({
      wsUrl: 'wss://x', domain: 'pbx.example.net', iceServers: ICE, audioElement: () => el,
      onCallEvent: () => {
        throw new Error('gone')
      },
    })
    throwing.connect({ username: '100', password: 's', displayName: 'A', extension: '100' })
    const agent = FakeUA.instances.at(-1)
    agent.emit('registered', {})
    agent.offer('101')
    expect(throwing.state.call.state).toBe('incoming')
    expect(shared.tones.at(-1).playing).toBe('ring')
  })
})
