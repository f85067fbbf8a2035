// The page's controls reach the desktop's accessibility bus (AT-SPI) from the
// real shell, each with its name, as a screen reader finds them: on the login
// card and, signed in to the local PBX, on the dial pad; and the right-click
// menu's entries, as the window shows them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startAccessibilityBus } from '../support/accessibility.js'
import { findWindow, startDisplay, waitFor, x } from '../support/display.js'
import { startPbx } from '../support/pbx.js'
import { makeHome, openShellSession } from '../support/shell.js'

let screen, bus, pbx, shell

beforeAll(async () => {
  screen = await startDisplay()
  bus = await startAccessibilityBus({ display: screen.display })
  pbx = await startPbx()
  shell = await openShellSession({ display: screen.display, env: { ...makeHome().env, ...bus.env } })
  await shell.waitForPage('return !!document.querySelector(".login-form")', { what: 'the login card' })
}, 90_000)

afterAll(async () => {
  await shell?.close()
  await pbx?.close()
  await bus?.stop()
  await screen?.stop()
})

// The controls once every one of `names` is among them; the tree follows the
// page a moment after it changes.
async function controlsWith(names) {
  let last = []
  await waitFor(async () => {
    last = await bus.controls(shell.shellPid)
    return names.every((name) => last.some((c) => c.name === name))
  }, { what: `controls named ${names.join(', ')}`, timeout: 20_000, interval: 500 }).catch((err) => {
    throw new Error(`${err.message}; seen ${JSON.stringify(last)}`)
  })
  return last
}

describe('on the accessibility bus', () => {
  it('the login card names its fields, its checkbox and its button', async () => {
    const controls = await controlsWith(['Connect Extension'])
    expect(controls).toEqual([
      { role: 'entry', name: 'PBX Domain / Server' },
      { role: 'entry', name: 'Extension Username' },
      { role: 'password text', name: 'SIP Password' },
      { role: 'check box', name: 'Remember credentials' },
      { role: 'push button', name: 'Connect Extension' },
    ])
  })

  it('the dial pad names every control, the icon-only Delete button included', async () => {
    await shell.signIn(pbx)
    await shell.execute(
      `const input = document.querySelector('.phone-input')
       input.value = '5'; input.dispatchEvent(new Event('input', { bubbles: true }))`,
    )
    const controls = await controlsWith(['Delete', 'Keypad', 'Recents', 'Settings'])
    expect(controls.filter((c) => !c.name.trim())).toEqual([])
    const named = (role) => controls.filter((c) => c.role === role).map((c) => c.name)
    expect(named('entry')).toEqual(['Number to dial'])
    expect(named('push button')).toEqual(expect.arrayContaining(['Delete', 'Call', 'Keypad', 'Recents', 'Settings']))
    // The twelve keys, each named by its digit (and letters, where it has them).
    const keys = named('push button').filter((n) => /^[0-9*#]/.test(n))
    expect(keys.map((n) => n[0])).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'])
  })

  it('a right click offers cut, copy, paste and select all in a text field, and opens no menu elsewhere', async () => {
    if (!(await shell.execute('return !!document.querySelector(".phone-input")'))) await shell.signIn(pbx)
    const windowId = await findWindow(screen.display, 'Corvane Dialer')
    const geometry = await x(screen.display, 'xdotool', ['getwindowgeometry', windowId])
    const [left, top] = /Position: (\d+),(\d+)/.exec(geometry).slice(1).map(Number)
    const rightClick = async (selector) => {
      const { cx, cy } = await shell.execute(
        `const box = document.querySelector(arguments[0]).getBoundingClientRect()
         return { cx: Math.round(box.left + box.width / 2), cy: Math.round(box.top + box.height / 2) }`, [selector])
      await x(screen.display, 'xdotool', ['mousemove', String(left + cx), String(top + cy), 'click', '3'])
    }
    const menuItems = async () => (await bus.controls(shell.shellPid)).filter((c) => c.role === 'menu item').map((c) => c.name)

    await rightClick('.phone-input')
    const items = await waitFor(async () => {
      const found = await menuItems()
      return found.length ? found : null
    }, { what: 'the menu of the number field', timeout: 20_000, interval: 500 })
    expect(items).toEqual(['Cut', 'Copy', 'Paste', 'Select All'])
    await x(screen.display, 'xdotool', ['key', 'Escape'])
    await waitFor(async () => (await menuItems()).length === 0, { what: 'the menu to close', interval: 500 })

    // The dial pad's keys and the header: the engine's Back, Forward, Stop and
    // Reload would have opened here.
    for (const selector of ['.keypad-grid', '.app-header']) {
      await rightClick(selector)
      await new Promise((r) => setTimeout(r, 1500))
      expect(await menuItems()).toEqual([])
    }
  })
})
