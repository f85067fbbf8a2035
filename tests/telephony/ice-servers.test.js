// Calls whose login answer names a STUN server that never answers. Chromium
// keeps asking such a server for about 40 s, and the library would hold the
// INVITE and the 200 OK all that time; the phone sends them with what it has
// gathered a second after the first candidate, so the call still connects.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { startPbx } from '../support/pbx.js'
import { startRig } from './rig.js'

const A_TONE = 440
const B_TONE = 880
// An address on the namespace's veth subnet that no host holds: requests to
// it vanish without an answer.
const DEAD_STUN = [{ urls: 'stun:10.66.0.99:3478' }]
// Far below the 40 s the dead server would cost, with room for a slow machine.
const FEW_SECONDS = 6_000

let pbx
let rig
let a // 101
let b // 102

beforeAll(async () => {
  pbx = await startPbx({ iceServers: DEAD_STUN })
  rig = await startRig({ browsers: [{ frequency: A_TONE }, { frequency: B_TONE }] })
  ;[a, b] = rig.phones
  for (const [phone, extension] of [[a, '101'], [b, '102']]) {
    const answer = await phone.signIn(pbx, extension)
    // The phones really were told to use the dead server.
    expect(answer.sip.ice_servers).toEqual(DEAD_STUN)
  }
  await Promise.all([a.registered(), b.registered()])
})

afterAll(async () => {
  await rig?.close()
  await pbx?.close()
})

afterEach(async () => {
  for (const phone of [a, b]) {
    if (phone && (await phone.state())?.call) await phone.op('hangup')
  }
  for (const phone of [a, b]) if (phone) await phone.until((s) => s.call === null, 'no call left')
})

const sentSdp = async (phone, since, isIt) => (await phone.wire()).slice(since).find((m) => m.dir === 'out' && m.hasSdp && isIt(m))

describe('a STUN server that never answers', () => {
  // Each phone places one call and answers one, so that both directions of
  // every phone meet the dead server.
  it.each([
    { caller: 'a', callee: 'b', number: '102', callerTone: A_TONE, calleeTone: B_TONE },
    { caller: 'b', callee: 'a', number: '101', callerTone: B_TONE, calleeTone: A_TONE },
  ])('costs $caller calling $callee no more than a few seconds: the call has audio both ways', async ({ caller, callee, number, callerTone, calleeTone }) => {
    const from = { a, b }[caller]
    const to = { a, b }[callee]
    const sinceFrom = (await from.wire()).length
    const sinceTo = (await to.wire()).length
    await from.op('call', number)
    await to.until((s) => s.call?.state === 'incoming', 'the INVITE to arrive', FEW_SECONDS)
    await to.op('answer')
    await Promise.all([
      from.until((s) => s.call?.state === 'active', 'the answer to arrive', FEW_SECONDS),
      to.until((s) => s.call?.state === 'active', 'the ACK to arrive', FEW_SECONDS),
    ])

    // The offer and the answer left with the host candidates gathered so far.
    const invite = await sentSdp(from, sinceFrom, (m) => m.line.startsWith('INVITE '))
    const ok = await sentSdp(to, sinceTo, (m) => /^SIP\/2.0 200/.test(m.line) && /INVITE/.test(m.cseq))
    expect(invite.candidates).toContain('host')
    expect(ok.candidates).toContain('host')

    const [heardByCaller, heardByCallee] = await Promise.all([from.measureRemote(), to.measureRemote()])
    expect(heardByCaller.maxRms).toBeGreaterThan(0.01)
    expect(heardByCallee.maxRms).toBeGreaterThan(0.01)
    expect(Math.abs(heardByCaller.dominantHz - calleeTone)).toBeLessThan(30)
    expect(Math.abs(heardByCallee.dominantHz - callerTone)).toBeLessThan(30)

    await from.op('hangup')
    const [endFrom, endTo] = await Promise.all([from.until((s) => !s.call, 'ended'), to.until((s) => !s.call, 'ended')])
    expect(endFrom.history[0]).toMatchObject({ direction: 'out', remote: number, outcome: 'ended' })
    expect(endTo.history[0]).toMatchObject({ direction: 'in', outcome: 'ended' })
  })
})
