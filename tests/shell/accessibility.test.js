// The page's controls reach the desktop's accessibility bus (AT-SPI) from the
// real shell, each with its name, as a screen reader finds them: on the login
// card and, signed in to the local PBX, on the dial pad.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startAccessibilityBus } from '../support/accessibility.js'
import { startDisplay, waitFor } from '../support/display.js'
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
})
