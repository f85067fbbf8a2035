// During a call: its controls, its place in the history, and a call whose
// audio is lost.
import { describe, expect, it, vi } from 'vitest'
import { DTMF_REFUSED } from '../../src/phone/sipPhone.js'
import { phone, tones, ua, logs, makePhone, registered, outgoing, incoming, useSipPhoneFixture } from './sipPhoneFixture.js'

vi.mock('jssip', () => import('./sipPhoneMocks.js').then((m) => m.jssipModule))
vi.mock('../../src/phone/toneGenerator.js', () => import('./sipPhoneMocks.js').then((m) => m.toneGeneratorModule))

useSipPhoneFixture()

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
