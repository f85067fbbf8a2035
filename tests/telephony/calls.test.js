// Calls between phones built from the project's own SipPhone, each in real
// Chromium with a fake microphone of its own tone, through the local PBX.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { startPbx } from '../support/pbx.js'
import { startRig } from './rig.js'

const A_TONE = 440
const B_TONE = 880

let pbx
let rig
let a // 101, its own browser
let b // 102, its own browser
let c // 103, a second page in b's browser

beforeAll(async () => {
  pbx = await startPbx()
  rig = await startRig({ browsers: [{ frequency: A_TONE }, { frequency: B_TONE, pages: 2 }] })
  ;[a, b, c] = rig.phones
  await a.signIn(pbx, '101')
  await b.signIn(pbx, '102')
  await c.signIn(pbx, '103')
  await Promise.all([a.registered(), b.registered(), c.registered()])
})

afterAll(async () => {
  await rig?.close()
  await pbx?.close()
})

// Every test leaves no call behind, whatever it did.
afterEach(async () => {
  for (const phone of [a, b, c]) {
    if (!phone) continue
    const state = await phone.state()
    if (state?.call) await phone.op('hangup')
  }
  for (const phone of [a, b, c]) if (phone) await phone.until((s) => s.call === null, 'no call left')
})

async function activeCall(from, to, number) {
  await from.op('call', number)
  await to.callState('incoming')
  await to.op('answer')
  await Promise.all([from.callState('active'), to.callState('active')])
}

const wireFrom = async (phone, since) => (await phone.wire()).slice(since)
const wireSize = async (phone) => (await phone.wire()).length

// Final answers to INVITEs, leaving out the PBX's digest challenges.
const inviteFinals = (messages) =>
  messages
    .filter((m) => m.dir === 'in' && /INVITE/.test(m.cseq) && /^SIP\/2.0 [2-6]/.test(m.line) && !/^SIP\/2.0 40[17] /.test(m.line))
    .map((m) => m.line)

describe('calls through the local PBX', () => {
  it('an answered call becomes "active" with the other side\'s audio at each end', async () => {
    await a.op('call', '102')
    const calling = await a.until((s) => s.call !== null, 'a call record')
    expect(calling.call).toMatchObject({ direction: 'out', remote: '102', muted: false, held: false })
    const ringing = await b.callState('incoming')
    expect(ringing.call).toMatchObject({ direction: 'in', remote: '101' })
    await a.callState('ringing')
    await b.op('answer')
    const [atA, atB] = await Promise.all([a.callState('active'), b.callState('active')])
    expect(atA.call.startedAt).toBeGreaterThan(0)
    expect(atB.call.startedAt).toBeGreaterThan(0)

    // Each end hears the far end's microphone tone through its audio element.
    const [heardAtA, heardAtB] = await Promise.all([a.measureRemote(), b.measureRemote()])
    expect(heardAtA.maxRms).toBeGreaterThan(0.01)
    expect(heardAtB.maxRms).toBeGreaterThan(0.01)
    expect(Math.abs(heardAtA.dominantHz - B_TONE)).toBeLessThan(30)
    expect(Math.abs(heardAtB.dominantHz - A_TONE)).toBeLessThan(30)

    await a.op('hangup')
    const [endA, endB] = await Promise.all([a.until((s) => !s.call, 'ended'), b.until((s) => !s.call, 'ended')])
    expect(endA.history[0]).toMatchObject({ direction: 'out', remote: '102', outcome: 'ended' })
    expect(endB.history[0]).toMatchObject({ direction: 'in', remote: '101', outcome: 'ended' })
    expect(endA.history[0].seconds).toBeGreaterThanOrEqual(2)
    expect(await a.page.evaluate(() => window.corvane.audio.srcObject)).toBe(null)
  })

  it('hanging up before the answer gives "cancelled" at both ends', async () => {
    await a.op('call', '102')
    await Promise.all([b.callState('incoming'), a.callState('ringing')])
    await a.op('hangup')
    const [endA, endB] = await Promise.all([a.until((s) => !s.call, 'no call'), b.until((s) => !s.call, 'no call')])
    expect(endA.history[0]).toMatchObject({ outcome: 'cancelled', seconds: 0 })
    expect(endB.history[0]).toMatchObject({ outcome: 'cancelled', seconds: 0, remote: '101' })
    expect(endA.error).toBe(null)
  })

  it('declining records "Rejected" and the caller receives 480', async () => {
    const since = await wireSize(a)
    await a.op('call', '102')
    await b.callState('incoming')
    await b.op('hangup')
    const endB = await b.until((s) => !s.call, 'declined')
    expect(endB.history[0]).toMatchObject({ direction: 'in', outcome: 'Rejected' })
    expect(endB.error).toBe('Call failed: Rejected')
    const endA = await a.until((s) => !s.call, 'refused')
    expect(inviteFinals(await wireFrom(a, since))).toEqual([expect.stringMatching(/^SIP\/2.0 480 /)])
    expect(endA.history[0].outcome).toBe('Unavailable')
  })

  it('a second incoming call during a call gets 486 Busy Here', async () => {
    await activeCall(a, b, '102')
    const before = await b.state()
    const since = await wireSize(c)
    await c.op('call', '102')
    const endC = await c.until((s) => s.history.length > 0 && !s.call, 'busy')
    expect(endC.history[0].outcome).toBe('Busy')
    expect(inviteFinals(await wireFrom(c, since))).toEqual(['SIP/2.0 486 Busy Here'])
    const after = await b.state()
    expect(after.call).toEqual(before.call)
    expect(after.history).toEqual(before.history)
  })

  it('"Do not disturb" refuses the call at once with the decline code, without ringing, as missed in Recents', async () => {
    const since = await wireSize(a)
    const before = await b.state()
    await b.page.evaluate(() => { window.corvane.switches.doNotDisturb = true })
    try {
      await a.op('call', '102')
      const endA = await a.until((s) => s.history.length > 0 && !s.call, 'refused')
      expect(inviteFinals(await wireFrom(a, since))).toEqual([expect.stringMatching(/^SIP\/2.0 480 /)])
      expect(endA.history[0].outcome).toBe('Unavailable')
      const after = await b.until((s) => s.history.length > before.history.length, 'the refused call in Recents')
      expect(after.call).toBe(null)
      expect(after.history[0]).toMatchObject({ direction: 'in', remote: '101', outcome: 'Do not disturb', seconds: 0 })
      expect(after.missedCalls).toBe(before.missedCalls + 1)
      // Calls out are not refused.
      await activeCall(b, a, '101')
    } finally {
      await b.page.evaluate(() => { window.corvane.switches.doNotDisturb = false })
    }
  })

  it.each([
    { header: 'Call-Info: <sip:pbx.corvane.test>;answer-after=0' },
    { header: 'Alert-Info: <http://www.notused.com>;info=alert-autoanswer' },
  ])('an intercom call ($header) is answered by itself when the user allows it', async ({ header }) => {
    await b.page.evaluate(() => { window.corvane.switches.autoAnswer = true })
    await a.page.evaluate((h) => { window.corvane.inviteHeaders = [h] }, header)
    try {
      await a.op('call', '102')
      await Promise.all([a.callState('active'), b.callState('active')])
      expect((await b.state()).call).toMatchObject({ direction: 'in', remote: '101', state: 'active' })
    } finally {
      await b.page.evaluate(() => { window.corvane.switches.autoAnswer = false })
      await a.page.evaluate(() => { window.corvane.inviteHeaders = [] })
    }
  })

  it('an intercom call during a call gets 486 Busy Here and is never answered', async () => {
    await b.page.evaluate(() => { window.corvane.switches.autoAnswer = true })
    await c.page.evaluate(() => { window.corvane.inviteHeaders = ['Call-Info: <sip:pbx.corvane.test>;answer-after=0'] })
    try {
      await activeCall(a, b, '102')
      const before = await b.state()
      const since = await wireSize(c)
      await c.op('call', '102')
      const endC = await c.until((s) => s.history.length > 0 && !s.call, 'busy')
      expect(endC.history[0].outcome).toBe('Busy')
      expect(inviteFinals(await wireFrom(c, since))).toEqual(['SIP/2.0 486 Busy Here'])
      expect((await b.state()).call).toEqual(before.call)
    } finally {
      await b.page.evaluate(() => { window.corvane.switches.autoAnswer = false })
      await c.page.evaluate(() => { window.corvane.inviteHeaders = [] })
    }
  })

  it('hold and unhold send re-INVITEs that the other phone sees', async () => {
    await activeCall(a, b, '102')
    const since = await wireSize(b)
    await a.op('toggleHold')
    expect((await a.state()).call.held).toBe(true)
    const seenHold = await waitForInvite(b, since, 'sendonly')
    await waitFor200(a, seenHold.cseq)
    await a.op('toggleHold')
    expect((await a.state()).call.held).toBe(false)
    await waitForInvite(b, since, 'sendrecv')
  })

  it('a Hold press that the library refuses leaves "held" as the call really is', async () => {
    await activeCall(a, b, '102')
    const since = await wireSize(b)
    // The second press comes while the hold's re-INVITE waits for its answer,
    // when the library refuses to resume.
    await a.page.evaluate(() => {
      const { phone } = window.corvane
      window.corvane.runAfterSend('INVITE ', () => {
        phone.toggleHold()
        return { held: phone.state.call.held }
      })
      phone.toggleHold()
    })
    const refused = await poll(() => a.page.evaluate(() => window.corvane.hooked.result), 'the second press')
    expect(refused).toEqual({ held: true })
    const hold = await waitForInvite(b, since, 'sendonly')
    await waitFor200(a, hold.cseq)
    expect((await a.state()).call.held).toBe(true)
    // Once the answer is in, the next press resumes.
    await a.op('toggleHold')
    expect((await a.state()).call.held).toBe(false)
    await waitForInvite(b, since, 'sendrecv')
  })

  it('transfer sends a REFER to the cleaned number in the account\'s domain', async () => {
    await activeCall(a, b, '102')
    const sinceA = await wireSize(a)
    const sinceB = await wireSize(b)
    await a.op('transfer', 'Ext 104')
    const sent = await poll(async () => (await wireFrom(a, sinceA)).find((m) => m.dir === 'out' && m.line.startsWith('REFER ')), 'REFER sent')
    const received = await poll(async () => (await wireFrom(b, sinceB)).find((m) => m.dir === 'in' && m.line.startsWith('REFER ')), 'REFER received')
    for (const refer of [sent, received]) expect(refer.referTo).toMatch(new RegExp(`^<?sip:104@${pbx.domain.replaceAll('.', '\\.')}>?$`))
    // The transfer is blind: the call carries on until one side ends it.
    expect((await a.state()).call.state).toBe('active')
  })

  it('DTMF goes out as RFC 2833 telephone events through the audio sender', async () => {
    const since = await wireSize(a)
    await activeCall(a, b, '102')
    const offer = (await wireFrom(a, since)).find((m) => m.dir === 'out' && m.line.startsWith('INVITE '))
    const answer = (await wireFrom(a, since)).find((m) => m.dir === 'in' && /^SIP\/2.0 200/.test(m.line) && /INVITE/.test(m.cseq))
    expect(offer.telephoneEvent).toBe(true)
    expect(answer.telephoneEvent).toBe(true)

    const playedOut = (count) =>
      poll(async () => {
        const seen = await a.page.evaluate(() => window.corvane.dtmf)
        return seen.tones.filter((t) => t.tone === '').length >= count ? seen : null
      }, 'the tones to be played out')
    await a.op('dtmf', '5')
    await playedOut(1)
    await a.op('dtmf', '#')
    const dtmf = await playedOut(2).catch(async (err) => {
      err.message += ` (seen: ${JSON.stringify(await a.page.evaluate(() => window.corvane.dtmf))})`
      throw err
    })
    expect(dtmf.inserted).toEqual([
      { tones: '5', duration: 160, gap: 80 },
      { tones: '#', duration: 160, gap: 80 },
    ])
    expect(dtmf.tones.map((t) => t.tone)).toEqual(['5', '', '#', ''])
    // Nothing travels as SIP INFO.
    expect((await wireFrom(a, since)).filter((m) => m.dir === 'out' && m.line.startsWith('INFO '))).toEqual([])
  })
})

async function poll(check, message, timeout = 10_000) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// A re-INVITE (an INVITE that is not the call's first) with the given direction.
function waitForInvite(phone, since, direction) {
  return poll(async () => {
    const invites = (await wireFrom(phone, since)).filter((m) => m.dir === 'in' && m.line.startsWith('INVITE ') && m.hasSdp)
    return invites.find((m) => m.direction === direction && !/^1 /.test(m.cseq))
  }, `${phone.name} to see a re-INVITE with ${direction}`)
}

function waitFor200(phone, cseq) {
  return poll(async () => (await phone.wire()).find((m) => m.dir === 'in' && m.line === 'SIP/2.0 200 OK' && m.cseq === cseq), `200 for ${cseq}`)
}
