// Kamailio of the local PBX with JsSIP in real Chromium: registration,
// refused passwords, calls with audio both ways, transfer by REFER and the
// clean-up of contacts whose connection was lost.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startPbx, waitFor } from '../support/pbx.js'
import { audioProbeScript, bundleForBrowser, launchChromium, serveStatic } from '../support/chromium.js'

let pbx, site, siteDir
const browsers = {}
const pages = []

beforeAll(async () => {
  pbx = await startPbx()
  siteDir = mkdtempSync(join(tmpdir(), 'corvane-pbx-page-'))
  await bundleForBrowser({
    entry: fileURLToPath(new URL('./fixtures/phone.js', import.meta.url)),
    outDir: siteDir,
    name: 'TestPhone',
  })
  writeFileSync(join(siteDir, 'index.html'), '<!doctype html><title>phone</title><script src="bundle.js"></script>')
  site = await serveStatic(siteDir)
  // Each side's microphone plays its own tone, so each side can tell that it
  // hears the other one and not itself.
  ;[browsers.low, browsers.high] = await Promise.all([
    launchChromium({ frequency: 440 }),
    launchChromium({ frequency: 880 }),
  ])
})

afterAll(async () => {
  await Promise.all(Object.values(browsers).map((b) => b?.close()))
  await site?.close()
  if (siteDir) rmSync(siteDir, { recursive: true, force: true })
  await pbx?.close()
})

/** A page in browser with a JsSIP phone for extension, registering over ws or wss. */
async function openPhone(browser, extension, { password, transport = 'ws' } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true })
  const page = await context.newPage()
  pages.push(page)
  await page.addInitScript({ content: audioProbeScript })
  await page.goto(site.url)
  const user = pbx.user(extension)
  await page.evaluate(
    (o) => { window.phone = window.TestPhone.createPhone(o) },
    { wsUrl: transport === 'wss' ? pbx.wssUrl : pbx.wsUrl, uri: pbx.uri(extension), password: password ?? user.password },
  )
  return {
    page,
    record: () => page.evaluate(() => JSON.parse(JSON.stringify(window.phone.record))),
    run: (fn, arg) => page.evaluate(fn, arg),
    close: () => context.close(),
  }
}

const registered = (phone) =>
  waitFor(async () => (await phone.record()).registered, { message: 'registration' })

async function lastSession(phone, what, predicate) {
  return waitFor(async () => {
    const s = (await phone.record()).sessions.at(-1)
    return s && predicate(s) ? s : null
  }, { message: what })
}

describe('registration', () => {
  it.each(['ws', 'wss'])('an extension registers over %s', async (transport) => {
    const phone = await openPhone(browsers.low, '101', { transport })
    await registered(phone)
    await phone.close()
  })

  it('a wrong password is refused with "Authentication Error"', async () => {
    const phone = await openPhone(browsers.low, '102', { password: 'not-the-password' })
    const record = await waitFor(async () => {
      const r = await phone.record()
      return r.registrationCause ? r : null
    }, { message: 'the registration to fail' })
    expect(record.registered).toBe(false)
    expect(record.registrationCause).toBe('Authentication Error')
    await phone.close()
  })
})

describe('who may use the PBX', () => {
  // A hand-made INVITE over a bare WebSocket: what a client that is not one
  // of the extensions, or does not know the password, could send.
  function rawInvite({ from }) {
    const id = Math.random().toString(36).slice(2)
    return [
      `INVITE ${pbx.uri('102')} SIP/2.0`,
      `Via: SIP/2.0/WS ${id}.invalid;branch=z9hG4bK${id}`,
      'Max-Forwards: 70',
      `To: <${pbx.uri('102')}>`,
      `From: <${from}>;tag=${id}`,
      `Call-ID: ${id}`,
      'CSeq: 1 INVITE',
      `Contact: <sip:${id}@${id}.invalid;transport=ws>`,
      'Content-Length: 0',
      '',
      '',
    ].join('\r\n')
  }

  it.each([
    { what: 'a caller from another domain', from: 'sip:101@elsewhere.test', status: 403 },
    { what: 'an extension without its password', from: 'sip:101@pbx.corvane.test', status: 407 },
  ])('$what cannot ring an extension ($status)', async ({ from, status }) => {
    const callee = await openPhone(browsers.high, '102')
    await registered(callee)
    const answer = await callee.run(({ url, message }) => new Promise((resolve, reject) => {
      const socket = new WebSocket(url, 'sip')
      const timer = setTimeout(() => reject(new Error('no final answer')), 5000)
      socket.onopen = () => socket.send(message)
      socket.onerror = () => reject(new Error('WebSocket error'))
      socket.onmessage = ({ data }) => {
        const line = data.split('\r\n')[0]
        if (/^SIP\/2\.0 1\d\d/.test(line)) return
        clearTimeout(timer)
        socket.close()
        resolve(line)
      }
    }), { url: pbx.wsUrl, message: rawInvite({ from }) })
    expect(answer).toMatch(new RegExp(`^SIP/2.0 ${status} `))
    expect((await callee.record()).sessions).toEqual([])
    await callee.close()
  })

  it('a second registration of an extension replaces the first: only the newer page rings', async () => {
    const older = await openPhone(browsers.high, '102')
    await registered(older)
    const newer = await openPhone(browsers.high, '102')
    await registered(newer)
    const caller = await openPhone(browsers.low, '101')
    await registered(caller)
    await caller.run((target) => window.phone.call(target), pbx.uri('102'))
    await lastSession(newer, 'the call at the newer page', () => true)
    await lastSession(caller, 'ringing at the caller', (s) => s.events.includes('progress'))
    expect((await older.record()).sessions).toEqual([])
    await Promise.all([older.close(), newer.close(), caller.close()])
  })
})

describe('calls', () => {
  it('a call between two registered phones connects with audio both ways', async () => {
    const caller = await openPhone(browsers.low, '101')
    const callee = await openPhone(browsers.high, '102')
    await Promise.all([registered(caller), registered(callee)])

    await caller.run((target) => window.phone.call(target), pbx.uri('102'))
    const incoming = await lastSession(callee, 'the incoming call', () => true)
    expect(incoming).toMatchObject({ originator: 'remote', inviteFrom: '101' })
    await lastSession(caller, 'ringing at the caller', (s) => s.events.includes('progress'))
    await callee.run(() => window.phone.answer())
    await Promise.all([
      lastSession(caller, 'the caller confirmed', (s) => s.events.includes('confirmed')),
      lastSession(callee, 'the callee confirmed', (s) => s.events.includes('confirmed')),
    ])

    const measure = () => window.corvaneAudio.measure(window.phone.remoteStream(), { ms: 2500 })
    const [atCaller, atCallee] = await Promise.all([caller.run(measure), callee.run(measure)])
    expect(atCaller.maxRms).toBeGreaterThan(0.02)
    expect(atCallee.maxRms).toBeGreaterThan(0.02)
    expect(atCaller.dominantHz).toBeGreaterThan(860)
    expect(atCaller.dominantHz).toBeLessThan(900)
    expect(atCallee.dominantHz).toBeGreaterThan(420)
    expect(atCallee.dominantHz).toBeLessThan(460)

    // The BYE reaches the other side through the recorded route.
    await callee.run(() => window.phone.hangup())
    const ended = await lastSession(caller, 'the caller to see the end', (s) => s.events.includes('ended'))
    expect(ended).toMatchObject({ cause: 'Terminated', endedBy: 'remote' })
    await Promise.all([caller.close(), callee.close()])
  })

  it('a REFER reaches the other party, which then calls the transfer target', async () => {
    const [a, b, c] = await Promise.all([
      openPhone(browsers.low, '101'),
      openPhone(browsers.high, '102'),
      openPhone(browsers.high, '103'),
    ])
    await Promise.all([a, b, c].map(registered))
    await a.run((target) => window.phone.call(target), pbx.uri('102'))
    await lastSession(b, 'the call at 102', () => true)
    await b.run(() => window.phone.answer())
    await lastSession(a, 'the call to be confirmed', (s) => s.events.includes('confirmed'))

    await a.run((target) => window.phone.refer(target), pbx.uri('103'))
    const referred = await waitFor(async () => (await b.record()).sessions.find((s) => s.referTo), {
      message: 'the REFER at 102',
    })
    expect(referred.referTo).toBe(pbx.uri('103'))
    // 102 places the new call itself, so 103 sees it come from 102.
    const atTarget = await lastSession(c, 'the transferred call at 103', () => true)
    expect(atTarget).toMatchObject({ originator: 'remote', inviteFrom: '102' })
    await Promise.all([a.close(), b.close(), c.close()])
  })

  it.each([
    { what: 'a page that went away', extension: '104', register: true, cause: 'Unavailable' },
    { what: 'an extension that never registered', extension: '104', register: false, cause: 'Unavailable' },
    { what: 'an extension that does not exist', extension: '999', register: false, cause: 'Not Found' },
  ])('calling $what fails at once with "$cause"', async ({ extension, register, cause }) => {
    if (register) {
      const gone = await openPhone(browsers.high, extension)
      await registered(gone)
      await gone.close()
    }
    const caller = await openPhone(browsers.low, '101')
    await registered(caller)
    await caller.run((target) => window.phone.call(target), pbx.uri(extension))
    const failed = await lastSession(caller, 'the call to fail', (s) => s.events.includes('failed'))
    expect(failed.cause).toBe(cause)
    await caller.close()
  })
})
