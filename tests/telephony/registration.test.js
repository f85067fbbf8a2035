// Registration of the project's own SipPhone with the local PBX, in real
// Chromium: success, a wrong password, the PBX going away and coming back,
// and a connection that dies silently, which only the phone's own
// keep-alive can notice in a plain browser.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { messageSummary, publishSummary } from '../support/mailbox.js'
import { startPbx, waitFor } from '../support/pbx.js'
import { pathTo } from '../support/reachability.js'
import { startRig } from './rig.js'

let pbx
let rig

beforeAll(async () => {
  pbx = await startPbx()
  rig = await startRig({ browsers: [{ frequency: 440 }], pagesPerBrowser: 2 })
})

afterAll(async () => {
  await rig?.close()
  await pbx?.close()
})

describe('registration', () => {
  it('reaches "registered" and announces itself as Corvane Web Phone', async () => {
    const [phone] = rig.phones
    await phone.signIn(pbx, '101')
    const state = await phone.registered()
    expect(state).toMatchObject({ status: 'registered', error: null, extension: '101', call: null })
    const wire = await phone.wire()
    const register = wire.find((m) => m.dir === 'out' && m.line.startsWith('REGISTER '))
    expect(register.line).toBe(`REGISTER sip:${pbx.domain} SIP/2.0`)
    expect(register.userAgent).toBe('Corvane Web Phone')
    expect(wire.some((m) => m.dir === 'in' && m.line === 'SIP/2.0 200 OK' && /REGISTER/.test(m.cseq))).toBe(true)
  })

  it('follows its mailbox\'s message summary up and down, and ends the subscription on logout', async () => {
    const [phone] = rig.phones
    await phone.registered()
    const summary = (newMessages) => messageSummary({ newMessages, oldMessages: 1, account: `sip:*97@${pbx.domain}` })
    // A summary published before the subscription arrives comes with its first NOTIFY.
    expect(await publishSummary(pbx, '101', summary(2))).toMatch(/^SIP\/2.0 200 /)
    const up = await phone.until((s) => s.voicemail?.newMessages === 2, 'two new messages')
    expect(up.voicemail).toEqual({ waiting: true, newMessages: 2, oldMessages: 1, account: '*97' })
    const subscribe = (await phone.wire()).find((m) => m.dir === 'out' && m.line.startsWith('SUBSCRIBE '))
    expect(subscribe.line).toBe(`SUBSCRIBE sip:101@${pbx.domain} SIP/2.0`)

    await publishSummary(pbx, '101', summary(0))
    const down = await phone.until((s) => s.voicemail?.waiting === false, 'no new messages')
    expect(down.voicemail).toMatchObject({ newMessages: 0 })

    await phone.op('disconnect')
    await waitFor(() => /message summary subscription of \S*101\S* expires 0\b/.test(pbx.kamailioLog()),
      { message: 'the subscription ended', timeout: 10_000 })
    expect((await phone.state()).voicemail).toBe(null)
    await phone.signIn(pbx, '101')
    await phone.registered()
  })

  it('a wrong password gives "failed" with "Authentication Error"', async () => {
    const phone = rig.phones[1]
    await phone.signIn(pbx, '102', { password: 'not-the-password' })
    const state = await phone.until((s) => s.status === 'failed', 'failed')
    expect(state.error).toBe('Authentication Error')
  })

  it('a stopped PBX gives "failed" with "disconnected", and a restarted one "registered" again', async () => {
    const [phone] = rig.phones
    await phone.registered()
    await pbx.stopKamailio()
    const down = await phone.until((s) => s.status === 'failed', 'failed after the stop')
    expect(down.error).toBe('disconnected')
    await pbx.startKamailio()
    // The library waits 2 to 30 s (growing) between attempts to reconnect.
    const up = await phone.until((s) => s.status === 'registered', 'registered again', 60_000)
    expect(up.error).toBe('disconnected')
    // The restarted PBX knows no subscription: the phone made its own again.
    await publishSummary(pbx, '101', messageSummary({ newMessages: 5 }))
    await phone.until((s) => s.voicemail?.newMessages === 5, 'the mailbox heard again')
  }, 90_000)

  it('a connection that dies silently: off "registered" within 45 s, back within 5 s of the path\'s return, and called', async () => {
    const [phone, caller] = rig.phones
    await phone.registered()
    const path = pathTo(pbx.wsPort)
    await path.cut('silent')
    try {
      const cutAt = Date.now()
      await phone.until((s) => s.status !== 'registered', 'off "registered"', 50_000)
      expect(Date.now() - cutAt).toBeLessThan(45_000)
    } finally {
      await path.restore()
    }
    const backAt = Date.now()
    await phone.until((s) => s.status === 'registered', 'registered again', 10_000)
    expect(Date.now() - backAt).toBeLessThan(5_000)
    await caller.signIn(pbx, '102')
    await caller.registered()
    await caller.op('call', '101')
    await phone.callState('incoming')
    await caller.op('hangup')
    await phone.callState(null)
  }, 90_000)
})
