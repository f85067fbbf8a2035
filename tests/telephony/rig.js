// The test rig for the telephony tests and the call-setup benchmark: the
// harness page built with Vite, served over http on 127.0.0.1, and phones
// made of that page in Debian's Chromium, each signed in at the local PBX.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium, serveStatic, audioProbeScript, samplesFromBase64 } from '../support/chromium.js'
import { waitFor } from '../support/pbx.js'

const harnessDir = fileURLToPath(new URL('./harness/', import.meta.url))

export async function buildHarness() {
  const { build } = await import('vite')
  const outDir = mkdtempSync(join(tmpdir(), 'corvane-harness-'))
  await build({
    configFile: false,
    logLevel: 'warn',
    root: harnessDir,
    build: { outDir, emptyOutDir: true, minify: false },
  })
  return outDir
}

/** A phone in a browser page; every method runs in the page. */
export class PhonePage {
  constructor(page, name) {
    this.page = page
    this.name = name
    this.consoleLines = []
    page.on('console', (msg) => this.consoleLines.push(`${msg.type()}: ${msg.text()}`))
    page.on('pageerror', (err) => this.consoleLines.push(`pageerror: ${err.message}`))
  }

  signIn(pbx, extension, { password } = {}) {
    const user = pbx.user(extension)
    return this.page.evaluate((args) => window.corvane.signIn(args), {
      loginUrl: pbx.loginUrl,
      username: user.username,
      password: user.password,
      sipPassword: password ?? user.password,
    })
  }

  state() {
    return this.page.evaluate(() => window.corvane.state())
  }

  wire() {
    return this.page.evaluate(() => window.corvane.wire)
  }

  /** Runs phone.<op>(...args) in the page. */
  op(op, ...args) {
    return this.page.evaluate(({ op, args }) => window.corvane.phone[op](...args), { op, args })
  }

  /** Waits until check(state) holds and returns that state. */
  async until(check, message, timeout = 15_000) {
    let last
    try {
      return await waitFor(
        async () => {
          last = await this.state()
          return check(last) ? last : null
        },
        { timeout, interval: 50, message: `${this.name}: ${message}` },
      )
    } catch (err) {
      err.message += `\nlast state: ${JSON.stringify(last)}\nconsole:\n${this.consoleLines.slice(-20).join('\n')}`
      throw err
    }
  }

  registered() {
    return this.until((s) => s.status === 'registered', 'registered')
  }

  callState(state) {
    return this.until((s) => (s.call?.state ?? null) === state, `call state ${state}`)
  }

  /** The remote stream of the current call for ms, as samples (floats at 48000 Hz). */
  async recordRemote(ms = 4000) {
    const text = await this.page.evaluate((ms) => window.corvaneAudio.record(window.corvane.audio.srcObject, { ms }), ms)
    return samplesFromBase64(text)
  }

  /** Listens to the remote stream of the current call for ms and returns the probe's figures. */
  measureRemote(ms = 2500) {
    return this.page.evaluate((ms) => window.corvaneAudio.measure(window.corvane.audio.srcObject, { ms }), ms)
  }
}

/**
 * Builds and serves the harness, launches one Chromium per entry of browsers
 * ({ frequency } of its fake microphone, `pages` phone pages, default
 * pagesPerBrowser) and resolves { phones, close() }, phones in launch order.
 */
export async function startRig({ browsers = [{ frequency: 440 }], pagesPerBrowser = 1 } = {}) {
  const outDir = await buildHarness()
  const server = await serveStatic(outDir)
  const opened = []
  const phones = []
  try {
    for (const [i, { pages = pagesPerBrowser, ...options }] of browsers.entries()) {
      const browser = await launchChromium(options)
      opened.push(browser)
      for (let p = 0; p < pages; p += 1) {
        const page = await browser.newPage()
        await page.addInitScript({ content: audioProbeScript })
        await page.goto(server.url)
        await page.waitForFunction(() => Boolean(window.corvane))
        phones.push(new PhonePage(page, `phone${i}.${p}`))
      }
    }
  } catch (err) {
    await Promise.allSettled(opened.map((b) => b.close()))
    await server.close()
    rmSync(outDir, { recursive: true, force: true })
    throw err
  }
  return {
    phones,
    async close() {
      // Disconnect first, so that the PBX sees the extensions go.
      await Promise.allSettled(phones.map((p) => p.page.evaluate(() => window.corvane.phone?.disconnect())))
      await Promise.allSettled(opened.map((b) => b.close()))
      await server.close()
      rmSync(outDir, { recursive: true, force: true })
    },
  }
}

/** Resolves after ms. */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
