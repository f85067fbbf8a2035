// What rides beside the calls: bounded ICE gathering, the call-quality
// estimate and voicemail waiting.
import { describe, expect, it, vi } from 'vitest'
import { ICE_GATHERING_BOUND_MS, QUALITY_INTERVAL_MS, PATH_REFRESH_RETRY_MS, PATH_REFRESH_TRIES } from '../../src/phone/sipPhone.js'
import { MEDIA_LOST, MEDIA_TIMEOUT_MS } from '../../src/phone/mediaWatch.js'
import { ICE, phone, ua, callTimers, registered, outgoing, incoming, useSipPhoneFixture } from './sipPhoneFixture.js'

vi.mock('jssip', () => import('./sipPhoneMocks.js').then((m) => m.jssipModule))
vi.mock('../../src/phone/toneGenerator.js', () => import('./sipPhoneMocks.js').then((m) => m.toneGeneratorModule))

useSipPhoneFixture()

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
