import { describe, it, expect, beforeAll, afterAll } from 'vitest'
import { startDisplay, x, findWindow, windowGeometry, capture, distinctColours, waitFor } from '../support/display.js'
import { launchShell, makeHome, openShellSession } from '../support/shell.js'

const TITLE = 'Corvane Dialer'

let screen
beforeAll(async () => {
  screen = await startDisplay({ windowManager: true })
})
afterAll(async () => {
  await screen?.stop()
})

describe('the shipped shell', () => {
  it('opens its fixed-size window, paints the page, keeps the minimum size and exits 0 on close', async () => {
    const { env } = makeHome()
    const shell = launchShell({ display: screen.display, env })
    try {
      const id = await findWindow(screen.display, TITLE)
      expect(await windowGeometry(screen.display, id)).toEqual({ width: 380, height: 650 })

      const props = await x(screen.display, 'xprop', ['-id', id, 'WM_NAME', 'WM_NORMAL_HINTS', '_NET_WM_ICON'])
      expect(props).toContain(`WM_NAME(STRING) = "${TITLE}"`)
      expect(props).toContain('minimum size: 360 by 600')
      expect(props).toContain('Icon (32 x 32)')
      // Native decorations: the window manager framed it.
      expect(await x(screen.display, 'xprop', ['-id', id, '_NET_FRAME_EXTENTS'])).toMatch(/= \d+, \d+, \d+, \d+/)

      // A blank view has one colour; the page's text and brand mark give many.
      await waitFor(async () => distinctColours(await capture(screen.display, id)) > 20, { what: 'the page to paint' })

      await x(screen.display, 'xdotool', ['windowsize', id, '200', '200'])
      await new Promise((r) => setTimeout(r, 500))
      const shrunk = await windowGeometry(screen.display, id)
      expect(shrunk.width).toBeGreaterThanOrEqual(360)
      expect(shrunk.height).toBeGreaterThanOrEqual(600)
      await x(screen.display, 'xdotool', ['windowsize', id, '900', '1000'])
      await waitFor(async () => (await windowGeometry(screen.display, id)).width === 900, { what: 'the window to grow' })

      // The close button of the frame: the window manager asks the window to close.
      await x(screen.display, 'wmctrl', ['-i', '-c', id])
      expect(await shell.exited).toEqual({ code: 0, signal: null })
    } finally {
      await shell.stop()
    }
  })

  it('fails with one clear line and a non-zero status when there is no display', async () => {
    const shell = launchShell({ display: null, env: makeHome().env })
    const { code } = await shell.exited
    expect(code).not.toBe(0)
    expect(shell.stderr.trim().split('\n')).toHaveLength(1)
    expect(shell.stderr).toMatch(/^Corvane Dialer: running the application failed: .*display/i)
  })
})

describe('the test shell through WebKitWebDriver', () => {
  let session
  let home
  beforeAll(async () => {
    home = makeHome()
    session = await openShellSession({ display: screen.display, env: home.env })
    await session.waitForPage('return document.readyState === "complete"', { what: 'the page to load' })
  })
  afterAll(async () => {
    await session?.close()
  })

  it('shows the embedded page on the private secure scheme', async () => {
    expect(await session.title()).toBe(TITLE)
    expect(await session.url()).toBe('corvane://localhost/')
    expect(await session.execute('return window.isSecureContext')).toBe(true)
  })

  it('keeps the window title when the page changes its document title', async () => {
    const id = await findWindow(screen.display, TITLE)
    await session.execute('document.title = "Incoming call from 104"')
    expect(await session.title()).toBe('Incoming call from 104')
    await new Promise((r) => setTimeout(r, 300))
    expect(await x(screen.display, 'xprop', ['-id', id, 'WM_NAME'])).toContain(`"${TITLE}"`)
  })

  it('does not zoom the page with Ctrl and "+" or "-"', async () => {
    const id = await findWindow(screen.display, TITLE)
    const before = await session.execute('return window.innerWidth')
    await x(screen.display, 'xdotool', ['windowactivate', '--sync', id])
    await x(screen.display, 'xdotool', ['key', '--window', id, 'ctrl+plus', 'ctrl+plus', 'ctrl+equal'])
    await new Promise((r) => setTimeout(r, 300))
    expect(await session.execute('return window.innerWidth')).toBe(before)
    await x(screen.display, 'xdotool', ['key', '--window', id, 'ctrl+minus'])
    await new Promise((r) => setTimeout(r, 300))
    expect(await session.execute('return window.innerWidth')).toBe(before)
  })

  it('hands the call shortcuts Ctrl+Shift+A, D, M and H to the page', async () => {
    const id = await findWindow(screen.display, TITLE)
    await session.execute(`
      window.__keysSeen = []
      window.addEventListener('keydown', (e) => {
        if (e.ctrlKey && e.shiftKey && e.key.length === 1) window.__keysSeen.push(e.key)
      })`)
    await x(screen.display, 'xdotool', ['windowactivate', '--sync', id])
    // Typed through the X server's test extension, as a keyboard would.
    await x(screen.display, 'xdotool', ['key', '--delay', '50', 'ctrl+shift+a', 'ctrl+shift+d', 'ctrl+shift+m', 'ctrl+shift+h'])
    await session.waitForPage('return window.__keysSeen.length === 4', { what: 'the page to see four shortcuts' })
    expect((await session.execute('return window.__keysSeen')).map((k) => k.toUpperCase())).toEqual(['A', 'D', 'M', 'H'])
  })

  it('refuses to navigate the view away from its own page', async () => {
    await session.execute('location.href = "https://example.com/"')
    await new Promise((r) => setTimeout(r, 500))
    expect(await session.url()).toBe('corvane://localhost/')
    // Paths of our own scheme that match no file still give the page document.
    await session.execute('location.href = "corvane://localhost/no/such/page"')
    await session.waitForPage('return location.pathname === "/no/such/page" && document.readyState === "complete"')
    expect(await session.title()).toBe(TITLE)
  })

  it('keeps local storage across restarts', async () => {
    await session.execute('localStorage.setItem("corvane_probe", "kept")')
    await session.close()
    session = await openShellSession({ display: screen.display, env: home.env })
    await session.waitForPage('return document.readyState === "complete"')
    expect(await session.execute('return localStorage.getItem("corvane_probe")')).toBe('kept')
  })
})
