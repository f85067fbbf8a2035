// How a call sounds, estimated from the peer connection's statistics: the
// E-model of ITU-T G.107 in its simplified form, as VoIP monitors use it.
// Delay, loss and the codec give the rating R, R gives the mean opinion
// score (MOS), and the MOS gives the three bars of the call screen. Pure
// functions over standard RTCStatsReport entries, so they read Chromium's
// reports and the shell's alike.

// R for an undistorted G.711 call with G.107's default values (Ro - Is).
const R_DEFAULT = 93.2

// Equipment impairment Ie and packet-loss robustness Bpl of each codec.
// G.711 with packet loss concealment from ITU-T G.113 Appendix I. Opus has
// no narrowband entry there; its in-band error correction makes G.711's
// values the cautious choice rather than an optimistic one.
export const CODEC_IMPAIRMENT = {
  'audio/PCMU': { ie: 0, bpl: 25.1 },
  'audio/PCMA': { ie: 0, bpl: 25.1 },
  'audio/opus': { ie: 0, bpl: 25.1 },
}
const DEFAULT_IMPAIRMENT = { ie: 0, bpl: 25.1 }

// One 20 ms packet is in flight before its first sample can play.
const PACKET_MS = 20

// G.107's satisfaction bands: R 80 (MOS 4.0) and above satisfies users;
// below R 60 (MOS 3.1) many are dissatisfied.
export const QUALITY_LEVELS = [
  { bars: 3, minMos: 4.0, label: 'Good' },
  { bars: 2, minMos: 3.1, label: 'Fair' },
  { bars: 1, minMos: -Infinity, label: 'Poor' },
]

/**
 * The E-model's rating and MOS for a one-way mouth-to-ear delay in ms, a
 * packet loss in percent (random loss, BurstR 1) and the codec's MIME type.
 */
export function emodel({ delayMs = 0, lossPercent = 0, mimeType = null }) {
  const { ie, bpl } = CODEC_IMPAIRMENT[mimeType] ?? DEFAULT_IMPAIRMENT
  const d = Math.max(0, delayMs)
  const id = 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0)
  const ppl = Math.min(100, Math.max(0, lossPercent))
  const ieEff = ie + ((95 - ie) * ppl) / (ppl + bpl)
  const r = R_DEFAULT - id - ieEff
  return { r, mos: mosFromR(r) }
}

/** G.107's conversion of the rating R into an estimated MOS. */
export function mosFromR(r) {
  if (r <= 0) return 1
  if (r >= 100) return 4.5
  return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6
}

export function levelFor(mos) {
  return QUALITY_LEVELS.find((level) => mos >= level.minMos)
}

const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null)

/**
 * The figures of one statistics report that the estimate needs: counters of
 * the received audio, jitter (s), the jitter buffer's counters (the seconds
 * its samples waited, summed, and how many it played out), what the far end
 * reports of our audio, the round-trip time (s) and the codec. Missing
 * figures are null.
 */
export function readStats(report) {
  const entries = report && typeof report.values === 'function' ? [...report.values()] : []
  const byId = new Map(entries.map((e) => [e.id, e]))
  const audio = (type) => entries.filter((e) => e.type === type && (e.kind ?? e.mediaType ?? 'audio') === 'audio')
  // With several (a far end that changed its stream), the busiest speaks.
  const inbound = audio('inbound-rtp').sort((a, b) => (b.packetsReceived ?? 0) - (a.packetsReceived ?? 0))[0]
  const remote = audio('remote-inbound-rtp').find((e) => number(e.roundTripTime) !== null) ?? audio('remote-inbound-rtp')[0]
  const transport = entries.find((e) => e.type === 'transport' && e.selectedCandidatePairId)
  const pair = byId.get(transport?.selectedCandidatePairId) ??
    entries.find((e) => e.type === 'candidate-pair' && e.nominated && e.state === 'succeeded')
  const codec = byId.get(inbound?.codecId)
  return {
    received: number(inbound?.packetsReceived),
    lost: number(inbound?.packetsLost),
    jitter: number(inbound?.jitter),
    bufferDelay: number(inbound?.jitterBufferDelay),
    bufferEmitted: number(inbound?.jitterBufferEmittedCount),
    remoteFractionLost: number(remote?.fractionLost),
    remoteJitter: number(remote?.jitter),
    roundTripTime: number(remote?.roundTripTime) ?? number(pair?.currentRoundTripTime),
    mimeType: codec?.mimeType ?? null,
  }
}

/**
 * The call's quality from this report's figures and the previous report's:
 * loss counts the packets of the time between them, so a path that turns bad
 * shows at once rather than diluted by the call's good start. The worse of
 * the two directions counts. Null when neither report has a figure yet.
 */
export function callQuality(sample, previous = null) {
  if (!sample) return null
  let localLoss = null
  if (sample.received !== null && sample.lost !== null) {
    // Counters that went back belong to a new stream of the far end (the
    // busiest one is read): its loss counts from its own start.
    const since = previous && sample.received >= (previous.received ?? 0) ? previous : null
    const received = sample.received - (since?.received ?? 0)
    const lost = sample.lost - (since?.lost ?? 0)
    if (received + lost > 0) localLoss = (Math.max(0, lost) / (received + Math.max(0, lost))) * 100
  }
  const remoteLoss = sample.remoteFractionLost === null ? null : sample.remoteFractionLost * 100
  const jitter = Math.max(sample.jitter ?? 0, sample.remoteJitter ?? 0)
  if (localLoss === null && remoteLoss === null && sample.roundTripTime === null) return null
  const lossPercent = Math.max(localLoss ?? 0, remoteLoss ?? 0)
  const rttMs = sample.roundTripTime === null ? null : sample.roundTripTime * 1000
  const jitterMs = jitter * 1000
  // Mouth to ear: half the round trip, the jitter buffer's wait, and the
  // packet being filled.
  const delayMs = (rttMs ?? 0) / 2 + bufferMs(sample, previous, jitterMs) + PACKET_MS
  const { r, mos } = emodel({ delayMs, lossPercent, mimeType: sample.mimeType })
  const level = levelFor(mos)
  return { bars: level.bars, label: level.label, mos, r, jitterMs, lossPercent, rttMs }
}

/**
 * How long the received audio waits in the jitter buffer, in ms: the average
 * over the samples played out since the previous report (or since the call
 * began), as the engine measured it. An engine that does not say is taken
 * to hold twice the jitter, as a fixed buffer sized for it would.
 */
export function bufferMs(sample, previous, jitterMs) {
  const emitted = (sample.bufferEmitted ?? 0) - (previous?.bufferEmitted ?? 0)
  if (sample.bufferDelay === null || sample.bufferEmitted === null || emitted <= 0) return 2 * jitterMs
  return ((sample.bufferDelay - (previous?.bufferDelay ?? 0)) / emitted) * 1000
}

/** The indicator's caption: "Good · jitter 4 ms · loss 0.0 % · round trip 12 ms". */
export function qualitySummary(quality) {
  if (!quality) return 'Call quality: measuring'
  const rtt = quality.rttMs === null ? 'measuring' : `${Math.round(quality.rttMs)} ms`
  return `Call quality: ${quality.label} · jitter ${Math.round(quality.jitterMs)} ms · ` +
    `loss ${quality.lossPercent.toFixed(1)} % · round trip ${rtt}`
}
