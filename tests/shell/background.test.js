// The desktop app's two switches in the real shell, signed in to the local
// PBX on a private session bus: "Start at login" writes and removes the XDG
// autostart entry; "Keep running when the window is closed" makes closing
// hide the window while the phone stays registered, until a later start shows
// it again. Off, closing signs out and ends the program as before.
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readlinkSync, rmSync, unlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startSessionBus } from '../support/bus.js'
import { findWindow, startDisplay, visibleWindows, waitFor, x } from '../support/display.js'
import { startPbx } from '../support/pbx.js'
import { isRunning, launchShell, makeHome, openShellSession, testShellBinary } from '../support/shell.js'

const run = promisify(execFile)
const TITLE = 'Corvane Dialer'
const APP_ID = 'cloud.corvane.dialer'

let screen, bus, pbx, shell, home, env, windowId
// The program runs from a copy of its own, which a test replaces the way an
// upgrade does while the program runs.
const installDir = mkdtempSync(join(tmpdir(), 'corvane-installed-'))
const installed = join(installDir, 'corvane-dialer-test')

function install() {
  copyFileSync(testShellBinary, installed)
  chmodSync(installed, 0o755)
}

beforeAll(async () => {
  screen = await startDisplay({ windowManager: true })
  bus = await startSessionBus()
  pbx = await startPbx()
  home = makeHome()
  env = { ...home.env, ...bus.env }
  install()
  shell = await openShellSession({ display: screen.display, env, shell: installed })
  await shell.signIn(pbx)
  windowId = await findWindow(screen.display, TITLE)
  await shell.execute(`[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('Settings')).click()`)
}, 120_000)

afterAll(async () => {
  await shell?.close()
  await pbx?.close()
  await bus?.stop()
  await screen?.stop()
  rmSync(installDir, { recursive: true, force: true })
})

// Clicks the switch as the user would and resolves its state once the page shows it.
async function flip(name, on) {
  await shell.execute(`document.querySelector('[aria-labelledby="switch-${name}"]').click()`)
  await shell.waitForPage(`return document.querySelector('[aria-labelledby="switch-${name}"]').getAttribute('aria-checked') === '${on}'`)
}

const visible = async () => (await visibleWindows(screen.display, TITLE)).includes(windowId)

const unregistered = () => /register sip:101@\S+ expires 0\b/.test(pbx.kamailioLog())

describe('the desktop switches', () => {
  it('show in the Settings panel, off by default', async () => {
    expect(
      await shell.execute(`return [...document.querySelectorAll('.settings-switch-row')].map((row) => [row.textContent.trim(), row.querySelector('[role=switch]').getAttribute('aria-checked')])`),
    ).toEqual([
      ['Do not disturb', 'false'],
      ['Answer intercom calls automatically', 'false'],
      ['Keep running when the window is closed', 'false'],
      ['Start at login', 'false'],
    ])
  })

  it('"Start at login" writes an autostart entry for this program and removes it again', async () => {
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', `${APP_ID}.desktop`)
    await flip('startAtLogin', true)
    await waitFor(() => existsSync(entry), { what: 'the autostart entry' })
    expect(readFileSync(entry, 'utf8')).toMatch(new RegExp(`^Exec="${installed}"$`, 'm'))
    await run('desktop-file-validate', [entry])
    expect(JSON.parse(await shell.execute('return localStorage.getItem("corvane_desktop_settings")'))).toEqual({
      keepRunning: false,
      startAtLogin: true,
      doNotDisturb: false,
      autoAnswer: false,
    })

    await flip('startAtLogin', false)
    await waitFor(() => !existsSync(entry), { what: 'the autostart entry to go' })
  })

  it('"Start at login" names where the program is installed, also after an upgrade replaced it while it runs', async () => {
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', `${APP_ID}.desktop`)
    // A package upgrade unlinks the running file and puts the new one in its place.
    unlinkSync(installed)
    install()
    expect(readlinkSync(`/proc/${shell.shellPid}/exe`)).toBe(`${installed} (deleted)`)
    await flip('startAtLogin', true)
    await waitFor(() => existsSync(entry), { what: 'the autostart entry' })
    expect(readFileSync(entry, 'utf8')).toMatch(new RegExp(`^Exec="${installed}"$`, 'm'))
    await run('desktop-file-validate', [entry])
    await flip('startAtLogin', false)
    await waitFor(() => !existsSync(entry), { what: 'the autostart entry to go' })
  })

  it('"Keep running": closing hides the window, the phone stays registered, and a later start shows it', async () => {
    await flip('keepRunning', true)
    await x(screen.display, 'wmctrl', ['-i', '-c', windowId])
    await waitFor(async () => !(await visible()), { what: 'the window to hide' })
    await new Promise((r) => setTimeout(r, 3000))
    expect(isRunning(shell.shellPid)).toBe(true)
    expect(await shell.execute('return !!document.querySelector(".status-pill.registered")')).toBe(true)
    expect(unregistered()).toBe(false)

    const again = launchShell({ display: screen.display, env, binary: testShellBinary })
    expect((await again.exited).code).toBe(0)
    await waitFor(visible, { what: 'the window to show again' })
  })

  it('with "Keep running" off again, closing signs out and ends the program', async () => {
    await flip('keepRunning', false)
    await x(screen.display, 'wmctrl', ['-i', '-c', windowId])
    await waitFor(() => !isRunning(shell.shellPid), { what: 'the program to end' })
    await waitFor(unregistered, { what: 'the extension to be unregistered' })
  })
})
