// One phone per desktop session: the shipped shell claims its application id
// on a private session bus, and a second start brings the running window to
// the front and ends instead of opening a second phone. Without a bus, or with
// one that refuses the name, the app still starts, saying so in one line.
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startSessionBus } from '../support/bus.js'
import { findWindow, startDisplay, visibleWindows, waitFor, x } from '../support/display.js'
import { launchShell, makeHome } from '../support/shell.js'

const TITLE = 'Corvane Dialer'
const APP_ID = 'cloud.corvane.dialer'

let screen
const cleanups = []
beforeAll(async () => {
  screen = await startDisplay({ windowManager: true })
})
afterAll(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {})
  await screen?.stop()
})

function start(env, args = []) {
  const shell = launchShell({ display: screen.display, env, args })
  cleanups.push(() => shell.stop())
  return shell
}

const shownWindows = () => visibleWindows(screen.display, TITLE)

const activeWindow = async () => (await x(screen.display, 'xdotool', ['getactivewindow']).catch(() => '')).trim()

describe('on a session bus', () => {
  let bus
  beforeAll(async () => {
    bus = await startSessionBus()
    cleanups.push(() => bus.stop())
  })

  it('a second start brings the running window to the front and ends, leaving one phone', async () => {
    const env = { ...makeHome().env, ...bus.env }
    const first = start(env)
    const id = await findWindow(screen.display, TITLE)
    await waitFor(() => bus.owner(APP_ID), { what: `${APP_ID} on the bus` })

    await x(screen.display, 'xdotool', ['windowminimize', '--sync', id])
    await waitFor(async () => (await shownWindows()).length === 0, { what: 'the window to be minimised' })

    const second = start(env)
    expect(await second.exited).toEqual({ code: 0, signal: null })
    await waitFor(async () => (await shownWindows()).includes(id), { what: 'the window to come back' })
    await waitFor(async () => (await activeWindow()) === id, { what: 'the window to take the focus' })
    expect(await shownWindows()).toEqual([id])
    expect(first.proc.exitCode).toBe(null)

    await x(screen.display, 'wmctrl', ['-i', '-c', id])
    expect(await first.exited).toEqual({ code: 0, signal: null })
    expect(await bus.owner(APP_ID)).toBe(null)
  })
})

describe('without the single-instance check', () => {
  const setups = [
    {
      name: 'no session bus',
      env: (home) => ({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}` }),
      line: /no session bus; starting without the single-instance check/,
    },
    {
      name: 'a bus that refuses the application id',
      env: async () => {
        const bus = await startSessionBus({ denyOwn: [APP_ID] })
        cleanups.push(() => bus.stop())
        return bus.env
      },
      line: new RegExp(`could not claim ${APP_ID.replaceAll('.', '\\.')} on the session bus .*; starting without the single-instance check`),
    },
  ]

  it.each(setups)('with $name the app starts and says so in one line', async ({ env, line }) => {
    const home = makeHome()
    const shell = start({ ...home.env, ...(await env(home.home)) })
    const id = await findWindow(screen.display, TITLE)
    await waitFor(() => line.test(shell.stderr), { what: 'the log line' })
    expect(shell.stderr.split('\n').filter((l) => line.test(l))).toHaveLength(1)
    await x(screen.display, 'wmctrl', ['-i', '-c', id])
    expect(await shell.exited).toEqual({ code: 0, signal: null })
  })
})
