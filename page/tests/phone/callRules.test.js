import { describe, expect, it } from 'vitest'
import {
  answeredCodec, asksAutoAnswer, cleanNumber, failureError, failureOutcome, historyEntry, isMissedCall, pushHistory, roundSeconds,
} from '../../src/phone/callRules.js'

describe('number cleaning', () => {
  it.each([
    ['Ext 104', '104'],
    ['+1 (555) 010-9999', '+15550109999'],
    ['*72#', '*72#'],
    ['(555) 123-4567', '5551234567'],
    ['sip:104@example.net', '104'],
    ['１２3', '3'],
    ['١٠٤', ''],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('%j becomes %j', (text, cleaned) => {
    expect(cleanNumber(text)).toBe(cleaned)
  })
})

describe('seconds of a call', () => {
  it.each([
    [0, 0],
    [499, 0],
    [500, 1],
    [2490, 2],
    [2499, 2],
    [2500, 3],
    [3725_000, 3725],
  ])('%i ms rounds to %i s, halves up', (ms, seconds) => {
    expect(roundSeconds(ms)).toBe(seconds)
  })
})

// Every cause text the library reports for a call, and what the phone makes of it.
describe('outcomes of failed calls', () => {
  const causes = [
    'Connection Error', 'Request Timeout', 'SIP Failure Code', 'Internal Error',
    'Busy', 'Rejected', 'Redirected', 'Unavailable', 'Not Found', 'Address Incomplete',
    'Incompatible SDP', 'Missing SDP', 'Authentication Error', 'Terminated', 'WebRTC Error',
    'No Answer', 'Expires', 'No ACK', 'Dialog Error',
    'User Denied Media Access', 'Bad Media Description', 'RTP Timeout',
  ]
  it.each(causes)('"%s" is the outcome and the error names it', (cause) => {
    expect(failureOutcome(cause)).toBe(cause)
    expect(failureError(cause)).toBe(`Call failed: ${cause}`)
  })

  it.each([
    { cause: 'Canceled', outcome: 'cancelled', error: null },
    { cause: undefined, outcome: 'failed', error: null },
    { cause: '', outcome: 'failed', error: null },
  ])('cause $cause gives $outcome and leaves the error alone', ({ cause, outcome, error }) => {
    expect(failureOutcome(cause)).toBe(outcome)
    expect(failureError(cause)).toBe(error)
  })
})

describe('history entries', () => {
  const now = Date.parse('2026-03-01T10:00:02.500Z')
  it.each([
    { name: 'an active call', call: { state: 'active', startedAt: now - 2500 }, seconds: 3 },
    { name: 'a call that never became active', call: { state: 'ringing', startedAt: null }, seconds: 0 },
  ])('$name counts $seconds s and is stamped with its end', ({ call, seconds }) => {
    const entry = historyEntry({ direction: 'out', remote: '102', ...call }, 'ended', now)
    expect(entry).toEqual({ id: now, direction: 'out', remote: '102', outcome: 'ended', seconds, at: '2026-03-01T10:00:02.500Z' })
  })

  it('keeps the newest twenty in the same list', () => {
    const list = []
    for (let i = 1; i <= 25; i += 1) pushHistory(list, { id: i })
    expect(list.map((e) => e.id)).toEqual(Array.from({ length: 20 }, (_, i) => 25 - i))
  })
})

describe('missed calls', () => {
  const ringing = { direction: 'in', state: 'incoming' }
  it.each([
    { name: 'the caller gives up', call: ringing, originator: 'remote', cause: 'Canceled', missed: true },
    { name: 'it rings out', call: ringing, originator: 'local', cause: 'No Answer', missed: true },
    { name: 'its INVITE expires', call: ringing, originator: 'system', cause: 'Expires', missed: true },
    { name: 'the connection drops while it rings', call: ringing, originator: 'system', cause: 'Connection Error', missed: true },
    { name: 'the user declines it', call: ringing, originator: 'local', cause: 'Rejected', missed: false },
    { name: 'answering it fails here', call: ringing, originator: 'local', cause: 'User Denied Media Access', missed: false },
    { name: 'an answered call fails', call: { direction: 'in', state: 'active' }, originator: 'remote', cause: 'Canceled', missed: false },
    { name: 'an outgoing call is not answered', call: { direction: 'out', state: 'ringing' }, originator: 'remote', cause: 'No Answer', missed: false },
    { name: 'no call', call: null, originator: 'remote', cause: 'Canceled', missed: false },
  ])('$name: missed $missed', ({ call, originator, cause, missed }) => {
    expect(isMissedCall(call, { originator, cause })).toBe(missed)
  })
})

describe('codec of an answer', () => {
  const sdp = (...lines) => ['v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', ...lines].join('\r\n') + '\r\n'
  it.each([
    { name: 'Opus first', text: sdp('m=audio 9 UDP/TLS/RTP/SAVPF 111 0 110', 'a=rtpmap:111 opus/48000/2', 'a=rtpmap:0 PCMU/8000'), codec: 'opus' },
    { name: 'PCMU only, written out', text: sdp('m=audio 9 UDP/TLS/RTP/SAVPF 0 126', 'a=rtpmap:0 PCMU/8000', 'a=rtpmap:126 telephone-event/8000'), codec: 'PCMU' },
    { name: 'static PCMA without rtpmap', text: sdp('m=audio 9 RTP/AVP 8'), codec: 'PCMA' },
    { name: 'an rtpmap of another section', text: sdp('m=audio 9 RTP/AVP 96', 'm=video 9 RTP/AVP 96', 'a=rtpmap:96 VP8/90000'), codec: null },
    { name: 'no audio line', text: sdp('m=video 9 RTP/AVP 96', 'a=rtpmap:96 VP8/90000'), codec: null },
    { name: 'no text', text: undefined, codec: null },
  ])('$name gives $codec', ({ text, codec }) => {
    expect(answeredCodec(text)).toBe(codec)
  })
})

describe('calls that ask to be answered at once', () => {
  it.each([
    { name: 'Call-Info answer-after=0', callInfo: ['<sip:pbx.example.net>;answer-after=0'], yes: true },
    { name: 'Call-Info without a URI', callInfo: [';answer-after=0'], yes: true },
    { name: 'Call-Info among other entries', callInfo: ['<http://x/photo.png>;purpose=icon, <sip:pbx>;Answer-After=0'], yes: true },
    { name: 'Call-Info with a delay', callInfo: ['<sip:pbx>;answer-after=5'], yes: false },
    { name: 'Call-Info naming it only inside the URI', callInfo: ['<sip:pbx;answer-after=0>'], yes: false },
    { name: 'Call-Info of a picture', callInfo: ['<http://x/a,b.png>;purpose=icon'], yes: false },
    { name: 'Alert-Info info=alert-autoanswer', alertInfo: ['<http://www.notused.com>;info=alert-autoanswer;delay=0'], yes: true },
    { name: 'Alert-Info info=intercom', alertInfo: ['<sip:pbx>;info=intercom'], yes: true },
    { name: 'Alert-Info "Auto Answer"', alertInfo: ['Auto Answer'], yes: true },
    { name: 'Alert-Info info=Auto Answer, any case', alertInfo: ['<x>;info="Auto Answer"'], yes: true },
    { name: 'Alert-Info answer-after=0', alertInfo: ['<sip:pbx>;answer-after=0'], yes: true },
    { name: 'Alert-Info of a ring tone', alertInfo: ['<http://pbx/ring2.wav>'], yes: false },
    { name: 'Alert-Info of a distinctive ring', alertInfo: ['<sip:pbx>;info=ring2'], yes: false },
    { name: 'Alert-Info whose URI only says intercom', alertInfo: ['<http://pbx/intercom.wav>'], yes: false },
    { name: 'no headers', yes: false },
    { name: 'empty values', callInfo: [''], alertInfo: [null], yes: false },
  ])('$name: $yes', ({ callInfo, alertInfo, yes }) => {
    expect(asksAutoAnswer({ callInfo, alertInfo })).toBe(yes)
  })
})
