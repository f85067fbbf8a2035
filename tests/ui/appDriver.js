// Drives the production build of the page in Debian's headless Chromium
// against the local PBX: one stack (PBX, static server, browser) and any
// number of app pages, each in its own browser context so each has its own
// local storage, as two desktops would. Shared by the end-to-end tests,
// scripts/screenshots and bench/page.js.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchChromium, serveStatic } from '../support/chromium.js'
import { repoRoot, startPbx, waitFor } from '../support/pbx.js'

export const VIEWPORT = { width: 380, height: 650 }

/** Builds the page for production into a new temporary folder; resolves its path. */
export async function buildPage() {
  const { build } = await import('vite')
  const outDir = mkdtempSync(join(tmpdir(), 'corvane-page-'))
  await build({
    configFile: join(repoRoot, 'page/vite.config.js'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  })
  return outDir
}

// Watches the page's WebRTC objects, so a test can see what really happens to
// the microphone track and which DTMF tones the sender played out.
const instrumentation = `
window.__corvane = { pcs: [], dtmfInserted: [], tonesPlayed: [] }
{
  const Native = window.RTCPeerConnection
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args)
    window.__corvane.pcs.push(pc)
    return pc
  }
  window.RTCPeerConnection.prototype = Native.prototype
  Object.setPrototypeOf(window.RTCPeerConnection, Native)
  const insert = RTCDTMFSender.prototype.insertDTMF
  RTCDTMFSender.prototype.insertDTMF = function (tones, ...rest) {
    window.__corvane.dtmfInserted.push(tones)
    if (!this.__watched) {
      this.__watched = true
      this.addEventListener('tonechange', (e) => { if (e.tone) window.__corvane.tonesPlayed.push(e.tone) })
    }
    return insert.call(this, tones, ...rest)
  }
}
`

/**
 * Starts the PBX (unless pbx is false), serves the built page and launches
 * Chromium. Resolves { pbx, site, browser, pageDir, apps, open(),
 * closeOpened(), close() }: `apps` app pages are opened at once and live as
 * long as the stack, as the two desktops of a call story do; open() opens
 * one more that closeOpened() closes, for a case that wants a fresh page.
 * close() closes every page, then what the stack started.
 */
export async function startStack({ pageDir, pbx: withPbx = true, pbxOptions = {}, chromiumOptions = {}, apps = 0 } = {}) {
  const ownDir = !pageDir
  const dir = pageDir ?? (await buildPage())
  const pbx = withPbx ? await startPbx(pbxOptions) : null
  let site
  let browser
  try {
    site = await serveStatic(dir)
    browser = await launchChromium(chromiumOptions)
  } catch (err) {
    await site?.close()
    await pbx?.close()
    throw err
  }
  const opened = []
  const stack = {
    pbx,
    site,
    browser,
    pageDir: dir,
    apps: [],
    async open(options) {
      const app = await openApp(stack, options)
      opened.push(app)
      return app
    },
    async closeOpened() {
      while (opened.length) await opened.pop().close()
    },
    async close() {
      await stack.closeOpened().catch(() => {})
      for (const app of stack.apps) await app.close().catch(() => {})
      await browser.close().catch(() => {})
      await site.close()
      await pbx?.close()
      if (ownDir) rmSync(dir, { recursive: true, force: true })
    },
  }
  try {
    for (let i = 0; i < apps; i += 1) stack.apps.push(await openApp(stack))
  } catch (err) {
    await stack.close()
    throw err
  }
  return stack
}

/** Opens the app in a fresh browser context (its own storage); resolves an AppPage. */
export async function openApp(stack, { viewport = VIEWPORT } = {}) {
  const context = await stack.browser.newContext({ viewport })
  await context.addInitScript({ content: instrumentation })
  const page = await context.newPage()
  const consoleErrors = []
  page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(msg.text()) })
  const sipSent = []
  const sipReceived = []
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sipSent.push(String(f.payload)))
    ws.on('framereceived', (f) => sipReceived.push(String(f.payload)))
  })
  await page.goto(stack.site.url)
  await page.locator('.login-card, .dialer-view').first().waitFor()
  return new AppPage(stack, context, page, { consoleErrors, sipSent, sipReceived })
}

export class AppPage {
  constructor(stack, context, page, logs) {
    this.stack = stack
    this.context = context
    this.page = page
    this.logs = logs
  }

  async close() {
    await this.context.close()
  }

  /** Fills the login card and presses "Connect Extension". */
  async login(extension, { password, server = this.stack.pbx.loginBase, remember = true } = {}) {
    const user = this.stack.pbx.user(extension)
    const inputs = this.page.locator('.form-input')
    await inputs.nth(0).fill(server)
    await inputs.nth(1).fill(user.username)
    await inputs.nth(2).fill(password ?? user.password)
    await this.page.locator('.accent-checkbox').setChecked(remember)
    await this.page.locator('.btn-primary').click()
  }

  /** Logs in and waits for the header to read "Online". */
  async loginOnline(extension, options) {
    await this.login(extension, options)
    await this.waitText('.status-pill', `Ext ${extension} · Online`, { timeout: 15_000 })
  }

  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector)
  }

  /** Waits until the element's trimmed text equals text (or matches a RegExp). */
  async waitText(selector, text, { timeout = 10_000 } = {}) {
    const pattern = text instanceof RegExp ? { source: text.source, flags: text.flags } : null
    try {
      await this.page.waitForFunction(
        ({ s, t, p }) => {
          const value = document.querySelector(s)?.textContent.trim()
          if (value === undefined) return false
          return p ? new RegExp(p.source, p.flags).test(value) : value === t
        },
        { s: selector, t: text, p: pattern },
        { timeout, polling: 50 },
      )
    } catch (err) {
      const seen = await this.text(selector)
      throw new Error(`waiting for ${selector} to read ${text}: it reads ${JSON.stringify(seen)} (${err.message.split('\n')[0]})`)
    }
  }

  async tab(caption) {
    await this.page.locator('.nav-item', { hasText: caption }).click()
  }

  /** Types number into the display and presses Call. */
  async dial(number) {
    await this.page.locator('.phone-input').fill(number)
    await this.page.locator('.btn-call-primary').click()
  }

  tile(label) {
    return this.page.locator('.action-tile', { hasText: new RegExp(`^\\s*${label}\\s*$`) })
  }

  badge() {
    return this.text('.status-badge')
  }

  /** The SIP requests this page sent whose first line starts with method. */
  sent(method) {
    return this.logs.sipSent.filter((m) => m.startsWith(`${method} `))
  }

  received(method) {
    return this.logs.sipReceived.filter((m) => m.startsWith(`${method} `))
  }

  stored() {
    return this.page.evaluate(() => window.localStorage.getItem('corvane_credentials'))
  }

  webrtc() {
    return this.page.evaluate(() => {
      const { pcs, dtmfInserted, tonesPlayed } = window.__corvane
      const pc = pcs.at(-1)
      const track = pc?.getSenders().find((s) => s.track?.kind === 'audio')?.track
      return { peerConnections: pcs.length, micEnabled: track ? track.enabled : null, dtmfInserted, tonesPlayed }
    })
  }
}

/** Places a call from caller to callee's extension and waits for both to show it connected. */
export async function connectCall(caller, callee, extension) {
  await caller.dial(String(extension))
  await callee.waitText('.status-badge', 'Incoming Call...')
  await callee.page.locator('.btn-answer-full').click()
  await caller.waitText('.status-badge', 'Connected · HD Voice')
  await callee.waitText('.status-badge', 'Connected · HD Voice')
}

/**
 * Opens a page signed in as extension whose WebSocket swallows incoming
 * INVITEs: its caller stays in "Calling..." (the PBX's 100 Trying keeps it
 * there) for as long as a test or a screenshot needs.
 */
export async function unreachableCallee(stack, extension) {
  const app = await openApp(stack)
  await app.page.routeWebSocket(/.*/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((message) => server.send(message))
    server.onMessage((message) => {
      if (!String(message).startsWith('INVITE ')) ws.send(message)
    })
  })
  await app.page.reload()
  await app.page.locator('.login-card').waitFor()
  await app.loginOnline(extension)
  return app
}

export { waitFor }
