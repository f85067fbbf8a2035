// A private X display for tests: Xvfb, plus a small window manager on demand,
// so that window-manager behaviour (minimum size, close button) is real.
import { spawn, execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const run = promisify(execFile)

// Only tests of window-manager behaviour ask for the window manager.
export async function startDisplay({ windowManager = false } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const number = await new Promise((resolve, reject) => {
    let out = ''
    xvfb.stdout.on('data', (d) => {
      out += d
      if (out.includes('\n')) resolve(out.trim())
    })
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)))
    setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000)
  })
  const display = `:${number}`
  let wm = null
  if (windowManager) {
    // On a loaded machine openbox now and then failed to take the screen (it
    // exited or never set its check window), so it is started again before
    // the test gives up with what it said.
    let failure
    for (let attempt = 0; attempt < 3 && !wm; attempt++) {
      const candidate = spawn('openbox', ['--sm-disable'], {
        env: { ...process.env, DISPLAY: display },
        stdio: ['ignore', 'ignore', 'pipe'],
      })
      let log = ''
      candidate.stderr.on('data', (d) => (log = (log + d).slice(-2000)))
      try {
        await waitFor(async () => (await x(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'), {
          timeout: 15000,
          what: 'the window manager',
        })
        wm = candidate
      } catch (e) {
        candidate.kill()
        failure = `${e.message} (openbox ${candidate.exitCode === null ? 'running' : `exited ${candidate.exitCode}`}: ${log.trim()})`
      }
    }
    if (!wm) {
      xvfb.kill()
      throw new Error(failure)
    }
  }
  return {
    display,
    async stop() {
      wm?.kill()
      xvfb.kill()
      await new Promise((r) => (xvfb.exitCode !== null ? r() : xvfb.once('exit', r)))
    },
  }
}

export async function x(display, command, args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } })
  return stdout
}

export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try {
      const value = await check()
      if (value) return value
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, interval))
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
}

// The visible top-level window with this title, once it is mapped.
// The ids of the mapped windows with exactly this title; none while hidden
// or minimised.
export async function visibleWindows(display, title) {
  const out = await x(display, 'xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => '')
  return out.trim().split('\n').filter(Boolean)
}

export async function findWindow(display, title, timeout = 20000) {
  return waitFor(async () => (await visibleWindows(display, title))[0], { timeout, what: `window "${title}"` })
}

export async function windowGeometry(display, id) {
  const out = await x(display, 'xwininfo', ['-id', id])
  return {
    width: Number(/Width: (\d+)/.exec(out)[1]),
    height: Number(/Height: (\d+)/.exec(out)[1]),
  }
}

// Pixels of a window as {width, height, at(x, y) -> [r, g, b]}, read with xwd
// (ZPixmap, 24/32 bits per pixel as Xvfb uses).
export async function capture(display, id) {
  const dir = mkdtempSync(join(tmpdir(), 'xwd-'))
  const file = join(dir, 'shot.xwd')
  await x(display, 'xwd', ['-silent', '-id', id, '-out', file])
  const buf = readFileSync(file)
  const headerSize = buf.readUInt32BE(0)
  const width = buf.readUInt32BE(16)
  const height = buf.readUInt32BE(20)
  const byteOrder = buf.readUInt32BE(28)
  const bitsPerPixel = buf.readUInt32BE(44)
  const bytesPerLine = buf.readUInt32BE(48)
  const colormapEntries = buf.readUInt32BE(76)
  const data = headerSize + colormapEntries * 12
  const step = bitsPerPixel / 8
  return {
    width,
    height,
    at(px, py) {
      const o = data + py * bytesPerLine + px * step
      const v = byteOrder === 0 ? buf.readUInt32LE(o) : buf.readUInt32BE(o)
      return [(v >> 16) & 255, (v >> 8) & 255, v & 255]
    },
  }
}

// How many colours a capture shows, sampling every third pixel: a blank view
// has one, a painted page with its text and brand mark many.
export function distinctColours(shot) {
  const seen = new Set()
  for (let py = 0; py < shot.height; py += 3) {
    for (let px = 0; px < shot.width; px += 3) seen.add(shot.at(px, py).join(','))
  }
  return seen.size
}
