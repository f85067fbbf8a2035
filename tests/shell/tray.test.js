// The tray icon of the real shell, signed in to the local PBX, against a
// stand-in tray on a private session bus: with "Keep running when the window
// is closed" on, the item registers with whichever watcher is or comes on the
// bus, says the phone's state, and its menu's "Show" and "Quit" bring the
// hidden window back and sign out and end the program.
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startSessionBus } from '../support/bus.js'
import { findWindow, startDisplay, visibleWindows, waitFor, x } from '../support/display.js'
import { messageSummary, publishSummary } from '../support/mailbox.js'
import { startPbx } from '../support/pbx.js'
import { isRunning, makeHome, openShellSession } from '../support/shell.js'
import { startTray } from '../support/tray.js'

const TITLE = 'Corvane Dialer'
const APP_ID = 'cloud.corvane.dialer'
const NO_HOST = /no tray host \(org\.kde\.StatusNotifierWatcher\) on the session bus/

let screen, bus, pbx, shell, tray, windowId, statusFile

beforeAll(async () => {
  screen = await startDisplay({ windowManager: true })
  bus = await startSessionBus()
  pbx = await startPbx()
  statusFile = join(mkdtempSync(join(tmpdir(), 'corvane-status-')), 'status')
  shell = await openShellSession({ display: screen.display, env: { ...makeHome().env, ...bus.env }, statusFile })
  await shell.signIn(pbx)
  windowId = await findWindow(screen.display, TITLE)
  await shell.execute(`[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('Settings')).click()`)
}, 120_000)

afterAll(async () => {
  await tray?.stop()
  await shell?.close()
  await pbx?.close()
  await bus?.stop()
  await screen?.stop()
})

async function flipKeepRunning(on) {
  await shell.execute(`document.querySelector('[aria-labelledby="switch-keepRunning"]').click()`)
  await shell.waitForPage(`return document.querySelector('[aria-labelledby="switch-keepRunning"]').getAttribute('aria-checked') === '${on}'`)
}

const visible = async () => (await visibleWindows(screen.display, TITLE)).includes(windowId)

const unregistered = () => /register sip:101@\S+ expires 0\b/.test(pbx.kamailioLog())
const noHostLines = () => shell.driverLog.split('\n').filter((l) => NO_HOST.test(l))
const registrations = () => tray.lines.filter((l) => l.registered).length
const NO_TRAY_NOTE = 'This desktop shows no tray icon: a closed window comes back when you start Corvane Dialer again.'
const noteShown = (shown) =>
  shell.waitForPage(`return (document.querySelector('.settings-note')?.textContent.trim() === ${JSON.stringify(NO_TRAY_NOTE)}) === ${shown}`, {
    what: shown ? 'the note that there is no tray' : 'the note about the tray to go',
  })

describe('the tray icon', () => {
  it('waits with one log line while no tray is there, then registers with the one that starts', async () => {
    await flipKeepRunning(true)
    await waitFor(() => noHostLines().length > 0, { what: 'the line about the missing tray' })
    await noteShown(true)
    tray = await startTray({ env: bus.env })
    const { registered } = await tray.until((l) => l.registered, 'the item to register')
    await noteShown(false)
    expect(registered).toMatch(/^org\.kde\.StatusNotifierItem-\d+-1$/)

    const { item } = await tray.ask('item')
    expect(item).toMatchObject({ Id: APP_ID, Title: TITLE, IconName: APP_ID, Status: 'Active', ItemIsMenu: false })
    expect(item.ToolTip).toEqual([APP_ID, TITLE, 'Online'])
    expect(item.IconPixmap).toEqual([[32, 32, 32 * 32 * 4]])
    expect((await tray.ask('menu')).menu.map(([, label]) => label)).toEqual(['Show', 'Do not disturb', 'Quit'])
    expect(noHostLines()).toHaveLength(1)
  })

  it.each([
    { how: '"Show" in its menu', command: 'click Show' },
    { how: 'a click on the icon', command: 'activate' },
  ])('$how brings the hidden window back', async ({ command }) => {
    await x(screen.display, 'wmctrl', ['-i', '-c', windowId])
    await waitFor(async () => !(await visible()), { what: 'the window to hide' })
    await tray.ask(command)
    await waitFor(visible, { what: 'the window to show again' })
  })

  it('a tray that goes takes only the icon with it, and the next one gets the icon again', async () => {
    const before = registrations()
    await tray.stop()
    await new Promise((r) => setTimeout(r, 2000))
    expect(isRunning(shell.shellPid)).toBe(true)
    expect(await visible()).toBe(true)
    expect(await shell.execute('return !!document.querySelector(".status-pill.registered")')).toBe(true)
    await noteShown(true)

    tray = await startTray({ env: bus.env })
    await tray.until((l) => l.registered, 'the item to register again')
    await noteShown(false)
    expect(before).toBe(1)
    expect(noHostLines()).toHaveLength(1)
  })

  it('goes when "Keep running" is turned off and comes back when it is on again', async () => {
    await flipKeepRunning(false)
    await tray.until((l) => l.unregistered, 'the item to go')
    await flipKeepRunning(true)
    await waitFor(() => registrations() === 2, { what: 'the item to register again' })
  })

  it('"Do not disturb" in its menu turns the switch on and off, and the tooltip and the status pill say so', async () => {
    const dndEntry = async () => (await tray.ask('menu')).menu.find(([, label]) => label === 'Do not disturb')
    const pageDnd = () => shell.execute(`return [
      document.querySelector('[aria-labelledby="switch-doNotDisturb"]').getAttribute('aria-checked'),
      !!document.querySelector('.status-pill .status-dnd'),
    ]`)
    expect((await dndEntry())[2]).toBe(0)
    await tray.ask('click Do not disturb')
    await waitFor(async () => (await tray.ask('item')).item.ToolTip[2] === 'Online · Do not disturb', { what: 'the tooltip to say it' })
    expect((await dndEntry())[2]).toBe(1)
    expect(await pageDnd()).toEqual(['true', true])

    await shell.execute(`document.querySelector('[aria-labelledby="switch-doNotDisturb"]').click()`)
    await waitFor(async () => (await tray.ask('item')).item.ToolTip[2] === 'Online', { what: 'the tooltip to drop it' })
    expect((await dndEntry())[2]).toBe(0)
    expect(await pageDnd()).toEqual(['false', false])
  })

  it('shows waiting voicemail in the tooltip and the header, as the mailbox\'s summary goes up and down', async () => {
    const tooltip = async () => (await tray.ask('item')).item.ToolTip[2]
    const publish = (newMessages) =>
      publishSummary(pbx, '101', messageSummary({ newMessages, account: `sip:*97@${pbx.domain}` }))
    await publish(2)
    await waitFor(async () => (await tooltip()) === 'Online · 2 new voicemails', { what: 'the voicemail in the tooltip' })
    expect(await shell.execute('return document.querySelector(".voicemail-indicator")?.getAttribute("aria-label")'))
      .toBe('2 new voicemails, call voicemail')
    await publish(0)
    await waitFor(async () => (await tooltip()) === 'Online', { what: 'the voicemail to leave the tooltip' })
    expect(await shell.execute('return !!document.querySelector(".voicemail-indicator")')).toBe(false)
  })

  it('"Quit" signs out and ends the program with status 0', async () => {
    await tray.ask('click Quit')
    await waitFor(() => !isRunning(shell.shellPid), { what: 'the program to end' })
    await waitFor(unregistered, { what: 'the extension to be unregistered' })
    await waitFor(() => existsSync(statusFile), { what: 'the exit status' })
    expect(readFileSync(statusFile, 'utf8').trim()).toBe('0')
  })
})
