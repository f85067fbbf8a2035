// User stories of signing in and out, in real Chromium against the local PBX.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { startStack } from './appDriver.js'
import { createServer } from 'node:net'
import { postLogin } from '../support/pbx.js'

let stack
// Each case signs in on a fresh page of its own, closed after it.
const open = () => stack.open()

beforeAll(async () => { stack = await startStack() })
afterAll(() => stack?.close())
afterEach(() => stack?.closeOpened())

describe('signing in', () => {
  it('signs in and shows "Online"', async () => {
    const app = await open()
    await app.login(101)
    await app.waitText('.status-pill', /^Ext 101 · (Offline|Connecting\.\.\.|Online)$/)
    await app.waitText('.status-pill', 'Ext 101 · Online', { timeout: 15_000 })
    expect(await app.page.locator('.status-pill').getAttribute('class')).toBe('status-pill registered')
    expect(app.sent('REGISTER')[0]).toMatch(/^REGISTER sip:pbx\.corvane\.test SIP\/2\.0/)
    expect(app.sent('REGISTER')[0]).toMatch(/User-Agent: Corvane Web Phone/)
    await app.tab('Settings')
    expect(await app.text('.status-chip')).toBe('Online')
    expect(await app.page.locator('.settings-row').first().locator('span').last().textContent()).toBe(stack.pbx.loginBase)
  })

  it('a wrong password shows the endpoint\'s own message and keeps the card', async () => {
    const expected = await postLogin(stack.pbx, { username: '101', password: 'not-the-password' }, { origin: stack.site.url.slice(0, -1) })
    expect(expected.status).toBe(401)
    expect(expected.body.message).toBeTruthy()
    const app = await open()
    await app.login(101, { password: 'not-the-password' })
    await app.waitText('.alert-error', expected.body.message)
    expect(await app.page.locator('.btn-primary').isEnabled()).toBe(true)
    expect(await app.text('.btn-primary')).toBe('Connect Extension')
    expect(await app.stored()).toBeNull()
  })

  it('a server that cannot be reached shows the engine\'s error text', async () => {
    const app = await open()
    await app.login(101, { server: 'http://127.0.0.1:9' })
    await app.waitText('.alert-error', /\S/)
    expect(await app.text('.alert-error')).not.toBe('Login failed')
    expect(await app.page.locator('.login-card').isVisible()).toBe(true)
  })

  it('a login endpoint that accepts the connection but never answers gives up after 15 s', async () => {
    // Accepts every connection and never writes a byte, as a hung server would.
    const sockets = new Set()
    const silent = createServer((socket) => { sockets.add(socket) })
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
    try {
      const app = await open()
      await app.login(101, { server: `http://127.0.0.1:${silent.address().port}` })
      await app.waitText('.btn-primary', 'Connecting to PBX...')
      const started = Date.now()
      await app.waitText('.alert-error', 'The PBX server did not answer within 15 seconds', { timeout: 25_000 })
      expect(Date.now() - started).toBeGreaterThan(13_000)
      expect(await app.page.locator('.btn-primary').isEnabled()).toBe(true)
      expect(await app.text('.btn-primary')).toBe('Connect Extension')
    } finally {
      for (const socket of sockets) socket.destroy()
      await new Promise((resolve) => silent.close(resolve))
    }
  }, 40_000)
})

describe('remembered login', () => {
  it('signs in again by itself after a reload', async () => {
    const app = await open()
    await app.loginOnline(101)
    const user = stack.pbx.user(101)
    expect(JSON.parse(await app.stored())).toEqual({ serverUrl: stack.pbx.loginBase, username: '101', password: user.password })
    await app.page.reload()
    // No user action: the card goes busy and the dialer comes back online.
    await app.waitText('.status-pill', 'Ext 101 · Online', { timeout: 15_000 })
    expect(app.sent('REGISTER').length).toBeGreaterThanOrEqual(2)
  })

  it('is not written when "Remember credentials" is unticked', async () => {
    const app = await open()
    await app.loginOnline(102, { remember: false })
    expect(await app.stored()).toBeNull()
    await app.page.reload()
    await app.page.locator('.login-card').waitFor()
    expect(await app.page.locator('.form-input').nth(1).inputValue()).toBe('')
  })

  it('"Disconnect Extension" forgets it: the next start shows the empty card', async () => {
    const app = await open()
    await app.loginOnline(101)
    await app.tab('Settings')
    await app.page.locator('.btn-disconnect').click()
    await app.page.locator('.login-card').waitFor()
    expect(await app.stored()).toBeNull()
    // The form keeps what was typed until the page starts again.
    expect(await app.page.locator('.form-input').nth(1).inputValue()).toBe('101')
    await app.page.reload()
    await app.page.locator('.login-card').waitFor()
    await app.page.waitForTimeout(300)
    expect(await app.page.locator('.form-input').evaluateAll((els) => els.map((e) => e.value))).toEqual(['https://corvane.cloud', '', ''])
    expect(await app.text('.btn-primary')).toBe('Connect Extension')
  })
})
