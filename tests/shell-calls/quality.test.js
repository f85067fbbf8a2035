// How a call fares on a bad network, in the real shell calling a phone in
// headless Chromium through the local PBX: the shell's getStats gives the
// standard entries from webrtcbin's statistics, and the call screen's three
// bars, estimated from them, are full on a clean path and drop when 10 % of
// the packets are lost and the rest take 200 ms each way. The Chromium phone
// runs the same estimate on its own engine's statistics. Both ways the audio
// goes through on either path, the shell making up what was lost and
// counting it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { impairUdp } from '../support/impair.js'
import { waitFor } from '../support/pbx.js'
import { startShellCall } from '../support/shellCall.js'
import { sleep } from '../telephony/rig.js'

let rig, audio, peer, shell, impairment

const shellTone = 700
const browserTone = 440

// The browser hears the shell's tone, and the shell plays the browser's.
const expectTwoWayAudio = () => rig.expectTwoWayAudio({ shellTone, browserTone })

// The call screen's indicator: how many bars, and its caption.
const shellIndicator = () => shell.execute(`const el = document.querySelector('.call-quality')
  return el && { bars: Number(el.dataset.bars), caption: el.getAttribute('title') }`)

// The entries of the shell's report, as the page's getStats gives them.
const shellStats = () => shell.executeAsync(`const done = arguments[arguments.length - 1]
  window.testConnections.at(-1).getStats().then((report) => done({
    isMap: report instanceof Map, entries: [...report.values()],
  }), (e) => done({ error: String(e && e.message || e) }))`)

const only = (entries, type) => {
  const found = entries.filter((e) => e.type === type)
  expect(found, type).toHaveLength(1)
  return found[0]
}

beforeAll(async () => {
  rig = await startShellCall({
    phones: ['102'],
    browsers: [{ frequency: browserTone }],
    shell: { signIn: '101', watchConnections: true },
    micTone: shellTone,
  })
  ;({ audio, peer, shell } = rig)
}, 120_000)

afterAll(async () => {
  await impairment?.stop()
  await rig?.close()
})

describe('call quality', () => {
  it('a clean path shows full bars, from a report with the standard entries', async () => {
    await rig.shellCalls()
    // Full bars once the first reports with a round trip have come back.
    const indicator = await waitFor(async () => {
      const i = await shellIndicator()
      return i && i.bars === 3 && /round trip \d+ ms/.test(i.caption) ? i : null
    }, { message: 'full bars with a round trip in the shell', timeout: 30_000, interval: 500 })
    expect(indicator.caption).toMatch(/^Call quality: Good · jitter \d+ ms · loss 0\.0 % · round trip \d+ ms$/)

    const { isMap, entries, error } = await shellStats()
    expect(error).toBeUndefined()
    expect(isMap).toBe(true)
    const inbound = only(entries, 'inbound-rtp')
    expect(inbound.kind).toBe('audio')
    expect(inbound.packetsReceived).toBeGreaterThan(100)
    expect(inbound.packetsLost).toBeLessThanOrEqual(1)
    // Jitter and the round trip are in seconds: well under one on this path,
    // though a loaded machine makes them tens of milliseconds.
    expect(inbound.jitter).toBeGreaterThanOrEqual(0)
    expect(inbound.jitter).toBeLessThan(0.2)
    const codec = entries.find((e) => e.id === inbound.codecId)
    expect(codec).toMatchObject({ type: 'codec', mimeType: 'audio/opus', clockRate: 48000 })
    const outbound = only(entries, 'outbound-rtp')
    expect(outbound.packetsSent).toBeGreaterThan(100)
    const remote = only(entries, 'remote-inbound-rtp')
    expect(remote.localId).toBe(outbound.id)
    expect(remote.roundTripTime).toBeGreaterThan(0)
    expect(remote.roundTripTime).toBeLessThan(0.3)
    expect(remote.fractionLost).toBe(0)
    const transport = only(entries, 'transport')
    const pair = entries.find((e) => e.id === transport.selectedCandidatePairId)
    expect(pair).toMatchObject({ type: 'candidate-pair', state: 'succeeded', nominated: true })
    expect(entries.find((e) => e.id === pair.localCandidateId)?.type).toBe('local-candidate')
    expect(entries.find((e) => e.id === pair.remoteCandidateId)?.type).toBe('remote-candidate')
    for (const e of entries) expect(e.timestamp).toBeGreaterThan(Date.now() - 60_000)
    // The receive path's own counters: what it played out was received, its
    // hold stays within its bounds, and a clean path needs next to nothing
    // made up.
    expect(inbound.jitterBufferEmittedCount).toBeGreaterThan(48_000)
    expect(inbound.totalSamplesReceived).toBeGreaterThanOrEqual(inbound.jitterBufferEmittedCount)
    const target = inbound.jitterBufferTargetDelay / inbound.jitterBufferEmittedCount
    expect(target).toBeGreaterThanOrEqual(0.02)
    expect(target).toBeLessThanOrEqual(0.2)
    expect(inbound.jitterBufferDelay).toBeGreaterThan(0)
    expect(inbound.concealedSamples).toBeLessThan(inbound.totalSamplesReceived * 0.05)
    await expectTwoWayAudio()

    // The Chromium phone reads its own engine's report the same way.
    const atPeer = await peer.until((s) => s.call?.quality?.bars === 3 && s.call.quality.rttMs !== null, 'full bars in Chromium', 30_000)
    expect(atPeer.call.quality.lossPercent).toBeLessThan(1)
  }, 90_000)

  it('10 % loss and 200 ms each way lower the bars in the shell and in Chromium', async () => {
    impairment = await impairUdp({ delayMs: 200, lossPercent: 10 })
    const indicator = await waitFor(async () => {
      const i = await shellIndicator()
      const rtt = Number((/round trip (\d+) ms/.exec(i?.caption ?? '') || [])[1])
      return i && i.bars < 3 && rtt >= 350 ? i : null
    }, { message: 'fewer bars and a long round trip in the shell', timeout: 45_000, interval: 500 })
    expect(indicator.bars).toBe(1)
    expect(indicator.caption).toMatch(/^Call quality: Poor · /)
    const { entries } = await shellStats()
    const remote = only(entries, 'remote-inbound-rtp')
    expect(remote.roundTripTime).toBeGreaterThan(0.35)
    expect(remote.roundTripTime).toBeLessThan(1.5)
    // The bars can drop on the delay alone, before many packets were lost.
    await waitFor(async () => only((await shellStats()).entries, 'inbound-rtp').packetsLost > 5,
      { message: 'lost packets counted in the shell', timeout: 20_000, interval: 500 })

    // Lost packets are made up by the decoder rather than left silent, and
    // the counters say so; the audio still goes through both ways.
    const before = only((await shellStats()).entries, 'inbound-rtp')
    await sleep(3000)
    const after = only((await shellStats()).entries, 'inbound-rtp')
    expect(after.concealedSamples).toBeGreaterThan(before.concealedSamples)
    expect(after.totalSamplesReceived).toBeGreaterThan(before.totalSamplesReceived)
    expect(after.concealedSamples - before.concealedSamples).toBeLessThan(after.totalSamplesReceived - before.totalSamplesReceived)
    await expectTwoWayAudio()

    const atPeer = await peer.until((s) => s.call?.quality && s.call.quality.bars < 3 && s.call.quality.rttMs >= 350,
      'fewer bars in Chromium', 45_000)
    expect(atPeer.call.quality.lossPercent).toBeGreaterThan(2)
  }, 120_000)

  it('the bars come back when the path is clean again', async () => {
    await impairment.stop()
    impairment = null
    await waitFor(async () => (await shellIndicator())?.bars === 3, { message: 'full bars again in the shell', timeout: 45_000, interval: 500 })
    await peer.until((s) => s.call?.quality?.bars === 3, 'full bars again in Chromium', 45_000)
    await shell.hangUp()
    await peer.until((s) => s.call === null, 'the call gone')
  }, 120_000)
})
