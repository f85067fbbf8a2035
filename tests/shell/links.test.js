// tel:, sip:, sips: and callto: links in the real shell on a private session
// bus: a link that starts the program waits on the login card until the user
// signs in; a link given to a later start brings the running window to the
// front with the keypad open and the number on its display. Nothing is ever
// dialled by itself, and a refused argument changes nothing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startSessionBus } from '../support/bus.js'
import { findWindow, startDisplay, visibleWindows, waitFor, x } from '../support/display.js'
import { startPbx } from '../support/pbx.js'
import { launchShell, makeHome, openShellSession, shellBinary, testShellBinary } from '../support/shell.js'

const TITLE = 'Corvane Dialer'

let screen, bus, pbx, shell, env, windowId

beforeAll(async () => {
  screen = await startDisplay({ windowManager: true })
  bus = await startSessionBus()
  pbx = await startPbx()
  env = { ...makeHome().env, ...bus.env }
  shell = await openShellSession({ display: screen.display, env, args: ['tel:+1-555-0100'] })
  await shell.waitForPage('return !!document.querySelector(".login-form")', { what: 'the login card' })
  windowId = await findWindow(screen.display, TITLE)
}, 120_000)

afterAll(async () => {
  await shell?.close()
  await pbx?.close()
  await bus?.stop()
  await screen?.stop()
})

// A later start of the program with these arguments; resolves its end.
async function startAgain(args, { binary = testShellBinary, environment = env } = {}) {
  const run = launchShell({ display: screen.display, env: environment, binary, args })
  const { code } = await run.exited
  return { code, stderr: run.stderr, stdout: run.stdout }
}

const pageState = () =>
  shell.execute(`return {
    display: document.querySelector('.phone-input')?.value ?? null,
    keypad: !!document.querySelector('.keypad-panel'),
    call: !!document.querySelector('.active-call-overlay'),
  }`)

const visible = async () => (await visibleWindows(screen.display, TITLE)).includes(windowId)

async function minimise() {
  await x(screen.display, 'xdotool', ['windowminimize', '--sync', windowId])
  await waitFor(async () => !(await visible()), { what: 'the window to be minimised' })
}

const openRecents = () => shell.execute(`[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('Recents')).click()`)

describe('phone links', () => {
  it('a link that started the program waits for the sign-in, then shows on the keypad without calling', async () => {
    await new Promise((r) => setTimeout(r, 500))
    expect(await shell.execute('return !!document.querySelector(".login-card")')).toBe(true)
    await shell.signIn(pbx)
    await shell.waitForPage('return document.querySelector(".phone-input")?.value === "+15550100"', { what: 'the number on the keypad' })
    await new Promise((r) => setTimeout(r, 1000))
    expect(await pageState()).toEqual({ display: '+15550100', keypad: true, call: false })
    expect(pbx.kamailioLog()).not.toMatch(/INVITE/)
  }, 60_000)

  it.each([
    { link: 'sip:102@pbx.example;transport=tcp', number: '102' },
    { link: 'callto://+1%20555%200199', number: '+15550199' },
    { link: 'SIPS:+44-20-7946-0018@gw.example;user=phone', number: '+442079460018' },
  ])('a later start with $link brings the window to the front with $number on the keypad', async ({ link, number }) => {
    await openRecents()
    await minimise()
    expect(await startAgain([link])).toMatchObject({ code: 0 })
    await waitFor(visible, { what: 'the window to come back' })
    await waitFor(async () => (await x(screen.display, 'xdotool', ['getactivewindow'])).trim() === windowId, { what: 'the window to take the focus' })
    await shell.waitForPage(`return document.querySelector(".phone-input")?.value === ${JSON.stringify(number)}`, { what: `${number} on the keypad` })
    expect(await pageState()).toEqual({ display: number, keypad: true, call: false })
  })

  // Enter may call a link's number only once the user has seen it in the
  // focused window; the page's tests cover the timing. Here the real window's
  // focus must let that moment come.
  it('once the raised window has shown the number for a moment, Enter calls it', async () => {
    await minimise()
    expect(await startAgain(['tel:104'])).toMatchObject({ code: 0 })
    await waitFor(async () => (await x(screen.display, 'xdotool', ['getactivewindow'])).trim() === windowId, { what: 'the window to take the focus' })
    await shell.waitForPage('return document.querySelector(".phone-input")?.value === "104"', { what: '104 on the keypad' })
    expect(await shell.execute('return document.hasFocus() && document.visibilityState')).toBe('visible')
    await new Promise((r) => setTimeout(r, 1500))
    await x(screen.display, 'xdotool', ['key', 'Return'])
    // This test has no sound server, so the call ends at once for want of a
    // microphone; that it was tried is what counts here.
    await shell.waitForPage('return !!document.querySelector(".active-call-overlay") || document.body.innerText.includes("Call failed")', {
      what: 'the call to 104',
    })
    await shell.execute('document.querySelector(".btn-hangup-full")?.click()')
    await shell.waitForPage('return !document.querySelector(".active-call-overlay")', { what: 'the call to end' })
    await shell.execute('document.querySelector(\'[aria-label="Dismiss error"]\')?.click()')
  })

  it.each([
    { name: 'a link that is too long', args: [`tel:+1555${'0'.repeat(300)}`], reason: 'too long' },
    { name: 'control characters', args: ['tel:+1555\n0100'], reason: 'control characters' },
    { name: 'another scheme', args: ['https://example.com/?tel=102'], reason: 'not a tel:, sip:, sips: or callto: link' },
    { name: 'two links', args: ['tel:102', 'tel:103'], reason: 'one link at a time' },
  ])('$name: refused with one line, and nothing else happens', async ({ args, reason }) => {
    const before = await pageState()
    await minimise()
    const { code, stderr } = await startAgain(args)
    expect(code).toBe(1)
    const refusals = stderr.split('\n').filter((l) => l.includes('refused'))
    expect(refusals).toHaveLength(1)
    expect(refusals[0]).toMatch(new RegExp(`^${TITLE}: refused the start's arguments: .*${reason}`))
    expect(stderr).not.toContain('0000000000')
    await new Promise((r) => setTimeout(r, 1000))
    expect(await visible()).toBe(false)
    expect(await pageState()).toEqual(before)
    await x(screen.display, 'xdotool', ['windowactivate', '--sync', windowId])
  })

  it.each([
    { arg: '--help', text: /^Usage: corvane-dialer \[URI\]\n(.*\n)*.*--version +show the version and exit\n$/ },
    { arg: '--version', text: /^Corvane Dialer \d+\.\d+\.\d+\n$/ },
  ])('$arg is answered on standard output with status 0, beside the running phone and without a display', async ({ arg, text }) => {
    const before = await pageState()
    await minimise()
    for (const display of [screen.display, null]) {
      const run = launchShell({ display, env, binary: shellBinary, args: [arg] })
      const { code } = await run.exited
      expect({ code, stderr: run.stderr }).toEqual({ code: 0, stderr: '' })
      expect(run.stdout).toMatch(text)
    }
    expect(await visible()).toBe(false)
    expect(await pageState()).toEqual(before)
    await x(screen.display, 'xdotool', ['windowactivate', '--sync', windowId])
  })

  it('a refused link as the first start opens no window and ends with status 1', async () => {
    const other = await startSessionBus()
    try {
      const { code, stderr } = await startAgain(['mailto:102@pbx.example'], {
        binary: shellBinary,
        environment: { ...makeHome().env, ...other.env },
      })
      expect(code).toBe(1)
      expect(stderr).toMatch(/^Corvane Dialer: refused the start's arguments: not a tel:, sip:, sips: or callto: link$/m)
      expect(await visibleWindows(screen.display, TITLE)).toEqual([windowId])
    } finally {
      await other.stop()
    }
  })
})
