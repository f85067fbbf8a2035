// Incoming calls seen from outside the window, in the real shell under Xvfb
// with a window manager, a real notification server (dunst) on a private
// session bus, the local PBX and a caller in headless Chromium. Actions are
// invoked through dunst's own menu, so the phone gets them as a user's click
// would send them.
import { execFile } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { startAudio, rms } from '../support/audio.js'
import { findWindow, startDisplay, waitFor, x } from '../support/display.js'
import { startNotificationServer } from '../support/notifications.js'
import { pbxDir, startPbx } from '../support/pbx.js'
import { makeHome, openShellSession } from '../support/shell.js'
import { startRig } from '../telephony/rig.js'

let audio, pbx, screen, server, rig, caller, shell, windowId, usersDir

// A caller whose display name and SIP user part are markup: both quotes, the
// three markup characters and a link.
const HOSTILE = '199'
const HOSTILE_NAME = `Eve "the boss" <a href='https://evil.example/'>call back</a> & <b>Co</b>`
const HOSTILE_USER = `<a href="https://evil.example/">9</a>&'<i>`

const INCOMING = 'Incoming call from Ben Ortiz'
const URGENCY_HINT = 256

const shellCall = (state) =>
  shell.waitForPage(`return !!document.querySelector(".status-badge.${state}")`, { what: `the shell's call ${state}`, timeout: 20_000 })
const shellIdle = () =>
  shell.waitForPage('return !document.querySelector(".active-call-overlay")', { what: 'the shell back to the dial pad', timeout: 20_000 })

async function urgent() {
  const out = await x(screen.display, 'xprop', ['-id', windowId, '-f', 'WM_HINTS', '32c', ' $0\n', 'WM_HINTS'])
  return (Number(out.trim().split(/\s+/).at(-1)) & URGENCY_HINT) !== 0
}
const minimized = async () =>
  (await x(screen.display, 'xprop', ['-id', windowId, '_NET_WM_STATE'])).includes('_NET_WM_STATE_HIDDEN')
const activeWindow = async () => Number((await x(screen.display, 'xdotool', ['getactivewindow'])).trim())

async function minimize() {
  await x(screen.display, 'xdotool', ['windowminimize', windowId])
  await waitFor(minimized, { what: 'the window minimized' })
}

async function ringFromBrowser() {
  await caller.op('call', '101')
  await shellCall('incoming')
}

const noneShown = () => waitFor(async () => (await server.displayed()) === 0, { what: 'no notification on screen' })

beforeAll(async () => {
  audio = await startAudio()
  usersDir = mkdtempSync(join(tmpdir(), 'corvane-users-'))
  const usersFile = join(usersDir, 'users')
  writeFileSync(usersFile, `${readFileSync(join(pbxDir, 'users'), 'utf8')}\n${HOSTILE} corvane-${HOSTILE} ${HOSTILE_NAME}\n`)
  pbx = await startPbx({ usersFile })
  screen = await startDisplay({ windowManager: true })
  server = await startNotificationServer({ display: screen.display })
  rig = await startRig({ browsers: [{ frequency: 440 }] })
  caller = rig.phones[0]
  await caller.signIn(pbx, '102')
  await caller.registered()
  const home = makeHome()
  shell = await openShellSession({ display: screen.display, env: { ...home.env, ...audio.env, ...server.env } })
  windowId = await findWindow(screen.display, 'Corvane Dialer')
  await shell.signIn(pbx, '101', { timeout: 30_000 })
}, 180_000)

// A failed case leaves no call behind for the next one.
afterEach(async () => {
  await caller.page.evaluate(() => window.corvane.phone?.hangup()).catch(() => {})
  await shell.execute('document.querySelector(".btn-hangup-full")?.click()').catch(() => {})
  await shellIdle().catch(() => {})
})

afterAll(async () => {
  if (process.env.CORVANE_SHELL_LOG && shell) writeFileSync(process.env.CORVANE_SHELL_LOG, shell.driverLog)
  await shell?.close()
  await rig?.close()
  await server?.stop()
  await pbx?.close()
  await screen?.stop()
  await audio?.stop()
  if (usersDir) rmSync(usersDir, { recursive: true, force: true })
})

describe('an incoming call while the window is minimized', () => {
  it('shows the caller with Answer and Decline, sets the urgency hint, rings, and Answer answers', async () => {
    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.displayed()) === 1, { what: 'the notification' })
    expect(await server.shown()).toEqual([{ summary: INCOMING, actions: ['Answer', 'Decline'] }])
    expect(await urgent()).toBe(true)
    // The ring is Web Audio in the page; a minimized view must still play it.
    expect(rms(await audio.speaker.listen(2500))).toBeGreaterThan(0.01)

    await server.invoke('Answer')
    await caller.callState('active')
    await shellCall('connected')
    await noneShown()
    expect(await urgent()).toBe(false)
    expect(await minimized()).toBe(false)
    await caller.op('hangup')
    await shellIdle()
  }, 60_000)

  it('Decline turns the call down and leaves nothing on screen', async () => {
    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.displayed()) === 1, { what: 'the notification' })
    await server.invoke('Decline')
    await caller.until((s) => s.call === null, 'the call declined')
    await shellIdle()
    await noneShown()
    expect(await urgent()).toBe(false)
  }, 60_000)

  it('a click raises the window; a call that rings out leaves "Missed call from …"', async () => {
    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.displayed()) === 1, { what: 'the notification' })
    await server.click()
    await waitFor(async () => !(await minimized()) && (await activeWindow()) === Number(windowId), { what: 'the window raised' })
    await caller.op('hangup')
    await shellIdle()
    // The window is in front now: the user saw the call go.
    await noneShown()

    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.displayed()) === 1, { what: 'the notification' })
    await caller.op('hangup')
    await shellIdle()
    await waitFor(async () => (await server.shown()).some((n) => n.summary === 'Missed call from Ben Ortiz'), { what: 'the missed call' })
    expect(await server.shown()).toEqual([{ summary: 'Missed call from Ben Ortiz', actions: [] }])
    expect(await urgent()).toBe(false)
  }, 90_000)
})

describe('an incoming call while the window is in front', () => {
  it('sets the urgency hint but shows no notification', async () => {
    await x(screen.display, 'xdotool', ['windowactivate', '--sync', windowId])
    const before = await server.displayed()
    await ringFromBrowser()
    await waitFor(urgent, { what: 'the urgency hint' })
    expect(await server.displayed()).toBe(before)
    await caller.op('hangup')
    await shellIdle()
    await waitFor(async () => !(await urgent()), { what: 'the urgency hint cleared' })
  }, 60_000)
})

// The text dunst draws for a message in Pango markup: tags dropped, entities read.
function drawnText(markup) {
  const entities = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }
  return markup
    .replace(/<[^>]*>/g, '')
    .replace(/&(?:#(\d+)|([a-z]+));/g, (_, code, name) => (code ? String.fromCodePoint(Number(code)) : entities[name]))
}

describe('a caller who writes markup', () => {
  it('shows as the text it is, in the ringing and the missed-call notifications', async () => {
    await caller.signIn(pbx, HOSTILE)
    await caller.registered()
    try {
      await server.closeAll()
      await minimize()
      await caller.op('call', '101')
      await shellCall('incoming')
      await waitFor(async () => (await server.displayed()) === 1, { what: 'the notification' })
      await caller.op('hangup')
      await shellIdle()
      await waitFor(async () => (await server.shown()).some((n) => n.summary.startsWith('Missed call')), { what: 'the missed call' })
      // History lists the newest first.
      const drawn = (await server.closeAll()).map((n) => drawnText(n.message))
      expect(drawn).toContain(`Incoming call from ${HOSTILE_NAME}\n${HOSTILE}`)
      expect(drawn[0]).toBe(`Missed call from ${HOSTILE_NAME}\n${HOSTILE}`)

      // The SIP user part is the body when the caller has a name; our PBX only
      // lets its own extensions call, so the page's word for such a call is
      // sent as the page sends it.
      await shell.execute('window.webkit.messageHandlers.corvaneCalls.postMessage(arguments[0])', [
        JSON.stringify({ event: 'missed', callId: '77', caller: HOSTILE_NAME, number: HOSTILE_USER }),
      ])
      await waitFor(async () => (await server.displayed()) === 1, { what: 'the missed call' })
      const [fromUser] = await server.closeAll()
      expect(drawnText(fromUser.message)).toBe(`Missed call from ${HOSTILE_NAME}\n${HOSTILE_USER}`)
    } finally {
      await caller.signIn(pbx, '102')
      await caller.registered()
    }
  }, 90_000)
})

describe('the notification actions on the session bus', () => {
  const activate = (action, target) =>
    promisify(execFile)('gdbus', ['call', '--session', '--dest', 'cloud.corvane.dialer', '--object-path', '/cloud/corvane/dialer',
      '--method', 'org.gtk.Actions.Activate', action, `[<'${target}'>]`, '{}'], { env: { ...process.env, ...server.env } })
  const shellCallState = () => shell.execute('return document.querySelector(".status-badge")?.className ?? null')

  it('act only on the call that rings now, named by its own notification', async () => {
    await server.closeAll()
    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.displayed()) === 1, { what: 'the first notification' })
    const stale = await server.target('Answer')
    await caller.op('hangup')
    await shellIdle()
    await server.closeAll()

    await minimize()
    await ringFromBrowser()
    await waitFor(async () => (await server.shown()).some((n) => n.summary === INCOMING), { what: 'the second notification' })
    const current = await server.target('Answer')
    expect(current).toMatch(/^[0-9a-f]{32}$/)
    expect(current).not.toBe(stale)

    // Counter-style ids and the last ring's id, as any process of the session could send them.
    for (const target of ['1', '2', stale]) {
      await activate('answer-call', target)
      await activate('decline-call', target)
    }
    await new Promise((r) => setTimeout(r, 1000))
    expect(await shellCallState()).toMatch(/incoming/)
    expect((await caller.state()).call?.state).not.toBe('active')
    expect(await server.displayed()).toBe(1)

    await activate('answer-call', current)
    await caller.callState('active')
    await shellCall('connected')
    // The id is spent once the call no longer rings.
    await activate('decline-call', current)
    await new Promise((r) => setTimeout(r, 1000))
    expect(await shellCallState()).toMatch(/connected/)
    await caller.op('hangup')
    await shellIdle()
  }, 90_000)
})

describe('media keys and a headset button on the session bus', () => {
  const PLAYER = 'org.mpris.MediaPlayer2.cloud.corvane.dialer'
  const gdbus = (...args) => promisify(execFile)('gdbus', ['call', '--session', ...args], { env: { ...process.env, ...server.env } })
  const players = async () => {
    const { stdout } = await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames')
    return [...stdout.matchAll(/'(org\.mpris\.MediaPlayer2\.[^']+)'/g)].map((m) => m[1])
  }
  const playersAre = (wanted, what) => waitFor(async () => {
    const found = await players()
    if (found.join() !== wanted.join()) throw new Error(`players on the bus: ${found.join(', ') || 'none'}`)
    return true
  }, { what })
  const onlyOurPlayer = () => playersAre([PLAYER], 'our media player alone on the bus')
  const noPlayer = () => playersAre([], 'no media player on the bus')
  // A media-key daemon calls the player's method as the key's own.
  const press = (method) => gdbus('--dest', PLAYER, '--object-path', '/org/mpris/MediaPlayer2', '--method', `org.mpris.MediaPlayer2.Player.${method}`)
  const player = async (property) =>
    (await gdbus('--dest', PLAYER, '--object-path', '/org/mpris/MediaPlayer2', '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.mpris.MediaPlayer2.Player', property)).stdout
  const shellCallState = () => shell.execute('return document.querySelector(".status-badge")?.className ?? null')
  const nothingHappens = async (expected) => {
    await new Promise((r) => setTimeout(r, 1000))
    expect(await shellCallState()).toMatch(expected)
  }

  it.each([
    { answer: 'PlayPause', hangUp: 'PlayPause', ignoredRinging: ['Pause', 'Stop', 'Next'], ignoredActive: ['Pause', 'Play'] },
    { answer: 'Play', hangUp: 'Stop', ignoredRinging: [], ignoredActive: [] },
  ])('$answer answers the ringing call, $hangUp hangs it up, and only during a call is there a player, ours alone', async ({ answer, hangUp, ignoredRinging, ignoredActive }) => {
    await noPlayer()
    await ringFromBrowser()
    await onlyOurPlayer()
    expect(await player('Metadata')).toContain("'xesam:title': <'Incoming call from Ben Ortiz'>, 'xesam:artist': <['Ben Ortiz']>")
    expect(await player('CanPlay')).toContain('true')
    for (const method of ignoredRinging) await press(method)
    if (ignoredRinging.length) await nothingHappens(/incoming/)

    await press(answer)
    await caller.callState('active')
    await shellCall('connected')
    // The engine's own player for the page's media would come with the call's
    // audio; a second after the call connected there is still only ours.
    await new Promise((r) => setTimeout(r, 1000))
    expect(await players()).toEqual([PLAYER])
    expect(await player('Metadata')).toContain("'xesam:title': <'Call with Ben Ortiz'>")
    for (const method of ignoredActive) await press(method)
    if (ignoredActive.length) await nothingHappens(/connected/)
    expect((await caller.state()).call?.state).toBe('active')

    await press(hangUp)
    await caller.until((s) => s.call === null, 'the call hung up')
    await shellIdle()
    await noPlayer()
  }, 90_000)
})

describe('without a notification server', () => {
  it('the call still rings in the window, and the log says so once', async () => {
    await server.stopServer()
    for (let i = 0; i < 2; i++) {
      await minimize()
      await ringFromBrowser()
      await waitFor(urgent, { what: 'the urgency hint' })
      await caller.op('hangup')
      await shellIdle()
    }
    const lines = shell.driverLog.split('\n').filter((l) => /notification/i.test(l))
    expect(lines).toHaveLength(1)
    expect(lines[0]).toMatch(/org\.freedesktop\.Notifications/)
  }, 90_000)
})
