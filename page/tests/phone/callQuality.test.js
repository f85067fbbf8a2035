import { describe, expect, it } from 'vitest'
import { bufferMs, callQuality, emodel, levelFor, mosFromR, qualitySummary, readStats } from '../../src/phone/callQuality.js'

describe('E-model', () => {
  // G.107's own pairs of R and MOS.
  it.each([
    { r: 93.2, mos: 4.41 },
    { r: 80, mos: 4.02 },
    { r: 70, mos: 3.6 },
    { r: 60, mos: 3.1 },
    { r: 50, mos: 2.58 },
    { r: -5, mos: 1 },
    { r: 120, mos: 4.5 },
  ])('R $r is MOS $mos', ({ r, mos }) => {
    expect(mosFromR(r)).toBeCloseTo(mos, 2)
  })

  it.each([
    { what: 'a perfect G.711 path', delayMs: 0, lossPercent: 0, r: 93.2 },
    { what: '150 ms, below the knee', delayMs: 150, lossPercent: 0, r: 89.6 },
    { what: '300 ms, past the knee at 177.3 ms', delayMs: 300, lossPercent: 0, r: 72.5 },
    { what: '1 % random loss', delayMs: 0, lossPercent: 1, r: 89.56 },
    { what: '10 % random loss', delayMs: 0, lossPercent: 10, r: 66.13 },
    { what: '10 % loss and 230 ms', delayMs: 230, lossPercent: 10, r: 54.82 },
    { what: 'loss beyond 100 % taken as 100 %', delayMs: 0, lossPercent: 250, r: 93.2 - 95 * 100 / 125.1 },
  ])('$what gives R $r', ({ delayMs, lossPercent, r }) => {
    expect(emodel({ delayMs, lossPercent, mimeType: 'audio/PCMU' }).r).toBeCloseTo(r, 2)
  })
})

// Reports as the engines give them: Chromium has the candidate pair's round
// trip from the start; the shell has only the far end's RTCP reports.
const report = (...entries) => new Map(entries.map((e) => [e.id, e]))
const chromium = report(
  { id: 'IT01A1', type: 'inbound-rtp', kind: 'audio', codecId: 'CIT01_111', packetsReceived: 500, packetsLost: 5, jitter: 0.004,
    jitterBufferDelay: 960, jitterBufferEmittedCount: 48_000 },
  { id: 'CIT01_111', type: 'codec', mimeType: 'audio/opus', payloadType: 111 },
  { id: 'RI01A1', type: 'remote-inbound-rtp', kind: 'audio', fractionLost: 0.02, jitter: 0.003, roundTripTime: 0.05 },
  { id: 'T01', type: 'transport', selectedCandidatePairId: 'CP01' },
  { id: 'CP01', type: 'candidate-pair', currentRoundTripTime: 0.048, nominated: true, state: 'succeeded' },
)
const shell = report(
  { id: 'in', type: 'inbound-rtp', kind: 'audio', codecId: 'c', packetsReceived: 898, packetsLost: 90, jitter: 0.011,
    jitterBufferDelay: 2400, jitterBufferEmittedCount: 96_000, concealedSamples: 9600, totalSamplesReceived: 96_000 },
  { id: 'c', type: 'codec', mimeType: 'audio/PCMU' },
  { id: 'ri', type: 'remote-inbound-rtp', kind: 'audio', fractionLost: 0.109375, roundTripTime: 0.4037 },
  { id: 't', type: 'transport', selectedCandidatePairId: 'p' },
  { id: 'p', type: 'candidate-pair', nominated: true, state: 'succeeded' },
)
const shellBeforeReports = report(
  { id: 'in', type: 'inbound-rtp', kind: 'audio', packetsReceived: 40, packetsLost: 0, jitter: 0.002 },
  { id: 'ri', type: 'remote-inbound-rtp', kind: 'audio', fractionLost: 0 },
)

describe('reading a statistics report', () => {
  it.each([
    {
      what: "Chromium's", stats: chromium,
      sample: { received: 500, lost: 5, jitter: 0.004, bufferDelay: 960, bufferEmitted: 48_000, remoteFractionLost: 0.02, remoteJitter: 0.003, roundTripTime: 0.05, mimeType: 'audio/opus' },
    },
    {
      what: "the shell's", stats: shell,
      sample: { received: 898, lost: 90, jitter: 0.011, bufferDelay: 2400, bufferEmitted: 96_000, remoteFractionLost: 0.109375, remoteJitter: null, roundTripTime: 0.4037, mimeType: 'audio/PCMU' },
    },
    {
      what: "the shell's before the first round trip", stats: shellBeforeReports,
      sample: { received: 40, lost: 0, jitter: 0.002, bufferDelay: null, bufferEmitted: null, remoteFractionLost: 0, remoteJitter: null, roundTripTime: null, mimeType: null },
    },
    {
      what: 'an empty one', stats: new Map(),
      sample: { received: null, lost: null, jitter: null, bufferDelay: null, bufferEmitted: null, remoteFractionLost: null, remoteJitter: null, roundTripTime: null, mimeType: null },
    },
  ])('$what', ({ stats, sample }) => {
    expect(readStats(stats)).toEqual(sample)
  })

  it('takes the candidate pair\'s round trip until the far end has reported one', () => {
    const entries = [...chromium.values()].filter((e) => e.type !== 'remote-inbound-rtp')
    expect(readStats(report(...entries)).roundTripTime).toBe(0.048)
  })
})

const sample = (fields) => ({
  received: null, lost: null, jitter: null, bufferDelay: null, bufferEmitted: null, remoteFractionLost: null, remoteJitter: null, roundTripTime: null, mimeType: 'audio/opus', ...fields,
})

describe('call quality', () => {
  it.each([
    { what: 'a clean path', now: sample({ received: 500, lost: 0, jitter: 0.003, remoteFractionLost: 0, roundTripTime: 0.002 }), bars: 3, label: 'Good' },
    { what: '200 ms each way alone', now: sample({ received: 500, lost: 0, jitter: 0.003, remoteFractionLost: 0, roundTripTime: 0.4 }), bars: 3, label: 'Good' },
    { what: '10 % loss both ways', now: sample({ received: 900, lost: 100, jitter: 0.003, remoteFractionLost: 0.1, roundTripTime: 0.002 }), bars: 2, label: 'Fair' },
    { what: '10 % loss and 200 ms each way', now: sample({ received: 900, lost: 100, jitter: 0.01, remoteFractionLost: 0.1, roundTripTime: 0.4 }), bars: 1, label: 'Poor' },
    { what: 'loss only the far end hears', now: sample({ received: 500, lost: 0, remoteFractionLost: 0.12 }), bars: 2, label: 'Fair' },
    {
      what: 'loss counted since the last report, not since the call began',
      previous: sample({ received: 10_000, lost: 0 }), now: sample({ received: 10_090, lost: 10, roundTripTime: 0.4 }), bars: 1, label: 'Poor',
    },
    {
      what: 'a new stream of the far end, its loss counted from its own start',
      previous: sample({ received: 10_000, lost: 50 }), now: sample({ received: 9_995, lost: 60, roundTripTime: 0.002 }), bars: 3, label: 'Good',
    },
  ])('$what: $bars bars', ({ now, previous = null, bars, label }) => {
    const quality = callQuality(now, previous)
    expect(quality.bars).toBe(bars)
    expect(quality.label).toBe(label)
  })

  it.each([
    { what: 'the average wait of the samples played since the last report', previous: { bufferDelay: 1000, bufferEmitted: 48_000 },
      now: { bufferDelay: 1960, bufferEmitted: 96_000 }, ms: 20 },
    { what: 'the average since the call began, at the first report', now: { bufferDelay: 2400, bufferEmitted: 48_000 }, ms: 50 },
    { what: 'twice the jitter from an engine that does not say', now: { jitter: 0.011 }, ms: 22 },
    { what: 'twice the jitter when nothing played since the last report', previous: { bufferDelay: 1, bufferEmitted: 48_000 },
      now: { jitter: 0.004, bufferDelay: 1, bufferEmitted: 48_000 }, ms: 8 },
  ])('takes the jitter buffer\'s wait as $what', ({ now, previous = null, ms }) => {
    const at = sample(now)
    expect(bufferMs(at, previous && sample(previous), (at.jitter ?? 0) * 1000)).toBeCloseTo(ms, 6)
  })

  it('counts a long measured wait against the call, where twice a small jitter would not', () => {
    const measured = callQuality(sample({ received: 500, lost: 0, jitter: 0.002, roundTripTime: 0.3, bufferDelay: 19_200, bufferEmitted: 48_000 }))
    const guessed = callQuality(sample({ received: 500, lost: 0, jitter: 0.002, roundTripTime: 0.3 }))
    expect(measured.r).toBeLessThan(guessed.r - 5)
  })

  it('gives the figures in milliseconds and percent', () => {
    const quality = callQuality(sample({ received: 90, lost: 10, jitter: 0.0111875, remoteFractionLost: 0.05, roundTripTime: 0.4037 }))
    expect(quality.jitterMs).toBeCloseTo(11.19, 2)
    expect(quality.lossPercent).toBeCloseTo(10, 5)
    expect(quality.rttMs).toBeCloseTo(403.7, 5)
  })

  it('has nothing to say before any figure arrives', () => {
    expect(callQuality(readStats(new Map()))).toBeNull()
    expect(callQuality(null)).toBeNull()
  })

  // G.107's band edges: each MOS on an edge belongs to the better band.
  it.each([
    { mos: 4.5, label: 'Good' },
    { mos: 4.0, label: 'Good' },
    { mos: 3.99, label: 'Fair' },
    { mos: 3.1, label: 'Fair' },
    { mos: 3.09, label: 'Poor' },
    { mos: 1, label: 'Poor' },
  ])('MOS $mos is $label', ({ mos, label }) => {
    expect(levelFor(mos).label).toBe(label)
  })

  it.each([
    {
      quality: { label: 'Good', jitterMs: 3.6, lossPercent: 0, rttMs: 12.4 },
      text: 'Call quality: Good · jitter 4 ms · loss 0.0 % · round trip 12 ms',
    },
    {
      quality: { label: 'Poor', jitterMs: 11, lossPercent: 10.94, rttMs: null },
      text: 'Call quality: Poor · jitter 11 ms · loss 10.9 % · round trip measuring',
    },
    { quality: null, text: 'Call quality: measuring' },
  ])('caption "$text"', ({ quality, text }) => {
    expect(qualitySummary(quality)).toBe(text)
  })
})
