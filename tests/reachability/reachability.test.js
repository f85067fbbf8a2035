// The phone in the real shell stays reachable through what a laptop goes
// through in a day: the path to the PBX gone for a minute, a sleep (its
// processes frozen while the network is away, and logind announcing sleep
// and wake-up), a connection that dies without a FIN or RST, and a new
// network. After each, the shell is "Online" again within 5 s and a call to
// it rings. One shell session runs every case, in this order.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { waitFor } from '../support/pbx.js'
import { addNetwork, freeze } from '../support/reachability.js'
import { launchShell, makeHome } from '../support/shell.js'
import { sleep, startReachability } from './setup.js'

const BACK_WITHIN_MS = 5_000
const NOTICED_WITHIN_MS = 45_000

let r

beforeAll(async () => {
  r = await startReachability()
}, 180_000)

afterAll(async () => {
  await r?.close()
})

// After the event: a registration the PBX accepted after `since`, "Online"
// within the bound, and a call from the browser phone that rings.
async function expectBackAndRinging(since, registrationsBefore) {
  const registeredAt = await r.registeredAt(registrationsBefore, { timeout: BACK_WITHIN_MS + 5_000 })
  const onlineAt = await r.onlineAt({ timeout: BACK_WITHIN_MS + 5_000 })
  expect(registeredAt - since).toBeLessThan(BACK_WITHIN_MS)
  expect(onlineAt - since).toBeLessThan(BACK_WITHIN_MS)
  await r.ring()
}

describe('without a system bus', () => {
  it('the shell says once that it cannot hear of sleep, and runs on', async () => {
    const shell = launchShell({
      display: r.display.display,
      env: { ...makeHome().env, ...r.audio.env, DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/corvane-system-bus' },
    })
    try {
      await waitFor(() => shell.stderr.includes('no system bus'), { message: 'the line about the system bus' })
      await sleep(1_000)
      expect(shell.stderr.match(/no system bus/g)).toHaveLength(1)
      expect(shell.proc.exitCode).toBe(null)
    } finally {
      await shell.stop()
    }
  })
})

describe('the phone in the shell heals its registration', () => {
  it('the path to the PBX gone for 60 s: "Online" within 5 s of its return', async () => {
    await r.path.cut('gone')
    await sleep(60_000)
    // The keep-alive noticed the loss long before.
    expect(await r.online()).toBe(false)
    const before = r.registrations()
    await r.path.restore()
    await expectBackAndRinging(Date.now(), before)
  }, 120_000)

  it('processes frozen for 2 min while the network is away: "Online" within 5 s of thawing', async () => {
    await r.path.cut('silent')
    const frozen = freeze(r.shell.shellPid)
    expect(frozen.pids.length).toBeGreaterThan(1)
    try {
      await sleep(120_000)
      await r.path.restore()
    } finally {
      frozen.thaw()
    }
    const before = r.registrations()
    await expectBackAndRinging(Date.now(), before)
  }, 180_000)

  it('logind announces sleep and wake-up: the phone registers again at once', async () => {
    await r.bus.sleep()
    const before = r.registrations()
    await r.bus.wake()
    await expectBackAndRinging(Date.now(), before)
  }, 60_000)

  it('a connection dying silently for 90 s: noticed within 45 s, "Online" within 5 s of the path\'s return', async () => {
    await r.path.cut('silent')
    const cutAt = Date.now()
    const offlineAt = await r.offlineAt({ timeout: NOTICED_WITHIN_MS + 5_000 })
    expect(offlineAt - cutAt).toBeLessThan(NOTICED_WITHIN_MS)
    await sleep(90_000 - (Date.now() - cutAt))
    expect(await r.online()).toBe(false)
    const before = r.registrations()
    await r.path.restore()
    await expectBackAndRinging(Date.now(), before)
  }, 160_000)

  it('a new network: the phone reconnects at once', async () => {
    const before = r.registrations()
    const removeNetwork = await addNetwork()
    try {
      await expectBackAndRinging(Date.now(), before)
    } finally {
      await removeNetwork()
    }
  }, 60_000)
})
