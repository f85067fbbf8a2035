// The rig of the shell-call tests: a sound server, a display, the local PBX,
// browser phones signed in to it, and the real shell through WebDriver, with
// the verbs a call needs on the shell's session (dial, answer, hang up, the
// keypad) as the browser phones have them. One rig serves a whole test file;
// it releases what it started in the reverse order, also when starting fails
// half-way, so a broken set-up leaves no PBX or browser behind.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { expect } from 'vitest'
import { dominantFrequency, rms, startAudio } from './audio.js'
import { audioProbeScript, launchChromium, serveStatic } from './chromium.js'
import { startDisplay } from './display.js'
import { startPbx } from './pbx.js'
import { browserPeerScript, shellPeerScript } from './peers.js'
import { makeHome, openShellSession } from './shell.js'
import { sleep, startRig } from '../telephony/rig.js'

// Makes every peer connection the page creates reachable as
// window.testConnections, for tests that read its descriptions or statistics.
const watchConnectionsScript = `const Native = window.RTCPeerConnection
  window.testConnections = []
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.testConnections.push(this) }
  }`

/**
 * Gives a shell session the verbs of a call, each the click a person makes.
 * The waits resolve once the page shows the state and fail with its name.
 */
export function withCallControls(shell) {
  const clickIn = (selector, what) => shell.execute(
    `const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[1]); el.click()`,
    [selector, what])
  return Object.assign(shell, {
    // The keypad's Call button wants the number on its display first; the
    // short delay lets the page take the input event before the click.
    dial: (number) => shell.execute(
      `const input = document.querySelector('.phone-input')
       input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }))
       setTimeout(() => document.querySelector('.btn-call-primary').click(), 50)`,
      [number]),
    answer: () => clickIn('.btn-answer-full', 'answer button'),
    // ifInCall: for clean-up after a case that may have ended the call itself.
    hangUp: ({ ifInCall = false } = {}) => ifInCall
      ? shell.execute('document.querySelector(".btn-hangup-full")?.click()')
      : clickIn('.btn-hangup-full', 'hang-up button'),
    pressTile: (label) => shell.execute(
      `const tile = [...document.querySelectorAll('.action-tile')].find((t) => t.textContent.trim() === arguments[0])
       if (!tile) throw new Error('no tile ' + arguments[0]); tile.click()`,
      [label]),
    // Presses keys of the in-call keypad, one press each, gapMs apart, and
    // closes the keypad again whatever happened.
    async pressKeys(keys, gapMs = 400) {
      await shell.pressTile('Keypad')
      try {
        for (const key of keys) {
          await shell.execute(
            `const key = [...document.querySelectorAll('.dtmf-popup-btn')].find((b) => b.textContent.trim().startsWith(arguments[0]))
             if (!key) throw new Error('no key ' + arguments[0]); key.click()`,
            [key])
          await sleep(gapMs)
        }
      } finally {
        await shell.pressTile('Keypad').catch(() => {})
      }
    },
    untilBadge: (state, timeout = 20_000) =>
      shell.waitForPage(`return !!document.querySelector(".status-badge.${state}")`, { what: `shell call ${state}`, timeout }),
    untilConnected: (timeout) => shell.untilBadge('connected', timeout),
    untilIdle: (timeout = 20_000) =>
      shell.waitForPage('return !document.querySelector(".active-call-overlay")', { what: 'the shell back to the dial pad', timeout }),
    untilOnline: (timeout = 15_000) =>
      shell.waitForPage('return !!document.querySelector(".status-pill.registered")', { what: 'the shell online', timeout }),
    // CORVANE_SHELL_LOG=FILE keeps the shell's output for a look after a
    // failure; the session's own close then writes it first.
    saveLog() {
      if (process.env.CORVANE_SHELL_LOG) writeFileSync(process.env.CORVANE_SHELL_LOG, shell.driverLog)
    },
    close: ((close) => async () => {
      shell.saveLog()
      await close()
    })(shell.close),
  })
}

/**
 * Starts the rig, each part only when asked for:
 * - audio: startAudio's options (extra PulseAudio modules);
 * - pbx: false for tests of bare peer connections;
 * - display: startDisplay's options;
 * - phones: the extensions of browser phones, signed in and registered, made
 *   by the telephony rig with `browsers` (their microphones' tones);
 * - peerBrowser: { frequency } for a Chromium with a steady tone and a blank
 *   page, whose pages openPeerPage() sets up for bare peer connections;
 * - setUpAudio(rig): more sound, right after the sound server starts (an
 *   echo path that should have settled long before the first call);
 * - setUp(rig): more parts, after those and before the shell; what either
 *   hands to rig.own() is released before the parts started earlier;
 * - shell: false, or { signIn, watchConnections, peerScript } for the shared
 *   shell (signIn: an extension, or null for a shell left on its login card);
 * - micTone: the tone the shell's microphone plays once all is up.
 * Resolves the rig: audio, pbx, display, phones, peer (the first phone),
 * shell, and openShell, openPeerPage, own, shellCalls, peerCalls,
 * listenBothWays, expectTwoWayAudio and close.
 */
export async function startShellCall({
  audio: audioOptions = {},
  pbx: withPbx = true,
  display: displayOptions = {},
  phones: extensions = [],
  browsers = [{ frequency: 440 }],
  peerBrowser,
  setUpAudio,
  setUp,
  shell: shellOptions = { signIn: '101' },
  micTone,
} = {}) {
  const closers = []
  const rig = {
    phones: [],
    // Takes a release function; the rig calls it on close, before the parts
    // started earlier.
    own(release) {
      closers.push(release)
    },

    /** Opens a shell of its own, with the call verbs; its caller closes it. */
    async openShell({ signIn = '101', env = {}, watchConnections = false, peerScript = false, ...options } = {}) {
      const shell = withCallControls(await openShellSession({
        display: rig.display.display, env: { ...makeHome().env, ...rig.audio.env, ...env }, ...options,
      }))
      try {
        if (signIn) await shell.signIn(rig.pbx, signIn)
        else await shell.waitForPage('return typeof RTCPeerConnection === "function"', { what: 'the page' })
        if (watchConnections) await shell.execute(watchConnectionsScript)
        if (peerScript) await shell.execute(shellPeerScript)
      } catch (err) {
        await shell.close()
        throw err
      }
      return shell
    },

    /** A page of the peer browser, ready for window.peer and its audio probe. */
    async openPeerPage() {
      const page = await rig.peerBrowser.newPage()
      await page.goto(rig.peerSite.url)
      await page.evaluate(audioProbeScript)
      await page.evaluate(browserPeerScript)
      return page
    },

    /** The shell calls phone, which answers; resolves once both are connected. */
    async shellCalls(phone = rig.peer, number = phone.extension) {
      await rig.shell.dial(number)
      await phone.callState('incoming')
      await phone.op('answer')
      await phone.callState('active')
      await rig.shell.untilConnected()
    },

    /** Phone calls the shell, which answers; resolves once both are connected. */
    async peerCalls(phone = rig.peer, number = '101') {
      await phone.op('call', number)
      await rig.shell.untilBadge('incoming')
      await rig.shell.answer()
      await rig.shell.untilConnected()
      await phone.callState('active')
    },

    /** What phone hears of the shell, and what the shell's speaker plays, over the same ms. */
    async listenBothWays(ms = 2500, phone = rig.peer) {
      const [atPeer, atShell] = await Promise.all([phone.measureRemote(ms), rig.audio.speaker.listen(ms)])
      return { atPeer, atShell: { rms: rms(atShell), ...dominantFrequency(atShell) } }
    },

    /** Phone hears the shell's shellTone, and the shell's speaker plays phone's browserTone. */
    async expectTwoWayAudio({ shellTone, browserTone }, phone = rig.peer) {
      const { atPeer, atShell } = await rig.listenBothWays(2500, phone)
      expect(Math.abs(atPeer.dominantHz - shellTone)).toBeLessThan(20)
      expect(atPeer.maxRms).toBeGreaterThan(0.02)
      expect(atShell.rms).toBeGreaterThan(0.01)
      expect(Math.abs(atShell.hz - browserTone)).toBeLessThan(15)
    },

    async close() {
      const failures = []
      while (closers.length) {
        try {
          await closers.pop()()
        } catch (err) {
          failures.push(err)
        }
      }
      if (failures.length) throw failures[0]
    },
  }

  try {
    rig.audio = await startAudio(audioOptions)
    rig.own(() => rig.audio.stop())
    if (setUpAudio) await setUpAudio(rig)
    if (withPbx) {
      rig.pbx = await startPbx()
      rig.own(() => rig.pbx.close())
    }
    rig.display = await startDisplay(displayOptions)
    rig.own(() => rig.display.stop())
    if (extensions.length) {
      const phones = await startRig({ browsers })
      rig.own(() => phones.close())
      rig.phones = phones.phones
      for (const [i, extension] of extensions.entries()) {
        rig.phones[i].extension = extension
        await rig.phones[i].signIn(rig.pbx, extension)
      }
      await Promise.all(rig.phones.slice(0, extensions.length).map((p) => p.registered()))
      rig.peer = rig.phones[0]
    }
    if (peerBrowser) {
      const pageDir = mkdtempSync(join(tmpdir(), 'corvane-peer-'))
      rig.own(() => rmSync(pageDir, { recursive: true, force: true }))
      writeFileSync(join(pageDir, 'index.html'), '<!doctype html><title>peer</title>')
      rig.peerSite = await serveStatic(pageDir)
      rig.own(() => rig.peerSite.close())
      // A steady tone: a peer connection's audio is judged in any second.
      rig.peerBrowser = await launchChromium({ tone: { onMs: 60_000, offMs: 0 }, ...peerBrowser })
      rig.own(() => rig.peerBrowser.close())
    }
    if (setUp) await setUp(rig)
    if (shellOptions) {
      rig.shell = await rig.openShell(shellOptions)
      rig.own(() => rig.shell.close())
    }
    if (micTone) rig.audio.mic.play(micTone)
  } catch (err) {
    await rig.close().catch(() => {})
    throw err
  }
  return rig
}
