// Calls placed and taken: their sequences, early media, the far end's audio,
// incoming calls and what the desktop hears of them.
import { describe, expect, it, vi } from 'vitest'
import { SipPhone, AUTO_ANSWER_DELAY_MS } from '../../src/phone/sipPhone.js'
import { FakeMediaStream, FakeUA } from './fakeSip.js'
import { RESTING_TITLE, ICE, el, phone, tones, ua, logs, callTimers, switches, makePhone, signIn, registered, outgoing, incoming, recordedTones, useSipPhoneFixture } from './sipPhoneFixture.js'

vi.mock('jssip', () => import('./sipPhoneMocks.js').then((m) => m.jssipModule))
vi.mock('../../src/phone/toneGenerator.js', () => import('./sipPhoneMocks.js').then((m) => m.toneGeneratorModule))

useSipPhoneFixture()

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
    signIn({ username: '100', password: 's', displayName: 'A', extension: '100' })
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
    makePhone({ wsUrl: 'wss://x/ws', iceServers: [], onCallEvent: (e) => events.push(e), doNotDisturb: () => true })
    signIn()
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

describe('what the desktop hears of incoming calls', () => {
  let events

  function listenedPhone() {
    events = []
    makePhone({ elementPlays: true, onCallEvent: (event) => events.push(event) })
    signIn()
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
    expect(recordedTones.at(-1).playing).toBe('ring')
  })
})
