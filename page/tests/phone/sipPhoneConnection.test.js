// The phone's agent: construction, connecting, keeping the connection and
// releasing what it holds.
import { describe, expect, it, vi } from 'vitest'
import { KEEPALIVE_DEADLINE_MS, KEEPALIVE_INTERVAL_MS, RETRY_MS } from '../../src/phone/connectionKeeper.js'
import { FakeMediaStream, FakeUA } from './fakeSip.js'
import { phone, tones, ua, logs, callTimers, makePhone, registered, outgoing, incoming, debugDisable, useSipPhoneFixture } from './sipPhoneFixture.js'

vi.mock('jssip', () => import('./sipPhoneMocks.js').then((m) => m.jssipModule))
vi.mock('../../src/phone/toneGenerator.js', () => import('./sipPhoneMocks.js').then((m) => m.toneGeneratorModule))

useSipPhoneFixture()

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
    expect(debugDisable).toHaveBeenCalledWith('JsSIP:*')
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
