// A desktop notification server for tests: dunst on a private session bus,
// showing on the test's X display. Its context menu runs a stand-in for
// dmenu that records the menu (every shown notification's summary and
// actions) and picks the entry a test asks for, so actions are invoked the
// way the server does it for a user: dunst emits ActionInvoked.
import { execFile, spawn } from 'node:child_process'
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { waitFor } from './display.js'
import { startKeyring } from './keyring.js'

const run = promisify(execFile)

const exited = (proc) =>
  new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)))

/**
 * Starts a private session bus and dunst on it. Resolves a handle: `env`
 * points a program at the bus; `displayed()` counts the notifications on
 * screen; `shown()` lists them as dunst's menu does ({ summary, actions });
 * `invoke(label)` picks an action by its label ("Answer"); `target(label)`
 * is the target that action carries; `click()` invokes the newest
 * notification's default action; `closeAll()` closes every notification and
 * resolves what dunst drew of each ({ summary, message }, newest first, the
 * message in Pango markup); `stopServer()` leaves the bus without a
 * notification server.
 */
export async function startNotificationServer({ display }) {
  const bus = await startKeyring({ secretService: false })
  const dir = mkdtempSync(join(tmpdir(), 'corvane-notify-'))
  const pick = join(dir, 'pick')
  const wanted = join(dir, 'wanted')
  const menu = join(dir, 'menu')
  writeFileSync(wanted, '')
  writeFileSync(pick, `#!/bin/sh\ncat > '${menu}'\nwant=$(cat '${wanted}')\n[ -n "$want" ] && grep -F -- "$want" '${menu}' | head -n 1\nexit 0\n`)
  chmodSync(pick, 0o755)
  const config = join(dir, 'dunstrc')
  // Notifications stay until withdrawn or invoked, so a test sees what the
  // phone left on screen. The body is read as markup, as most desktops'
  // servers do, so a test sees whatever markup reaches the screen.
  writeFileSync(config, `[global]\n    markup = full\n    dmenu = ${pick}\n    browser = /bin/true\n` +
    '[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n[urgency_critical]\n    timeout = 0\n')
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, DISPLAY: display, HOME: dir }
  let log = ''
  const dunst = spawn('dunst', ['-config', config], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  dunst.stdout.on('data', (d) => (log += d))
  dunst.stderr.on('data', (d) => (log += d))
  const dunstctl = async (...args) => (await run('dunstctl', args, { env })).stdout.trim()

  const handle = {
    env: bus.env,
    get log() {
      return log
    },
    displayed: async () => Number(await dunstctl('count', 'displayed')),
    // Lines like "#Answer (Incoming call from Ben Ortiz) [3,app.answer-call('1')]".
    async shown() {
      writeFileSync(wanted, '')
      writeFileSync(menu, '')
      await dunstctl('context')
      await waitFor(() => readFileSync(menu, 'utf8').length > 0, { what: "dunst's context menu", timeout: 5000 })
      const entries = new Map()
      for (const line of readFileSync(menu, 'utf8').split('\n')) {
        const m = /^#(.*) \((.*)\) \[(\d+),(.*)\]$/.exec(line)
        if (!m) continue
        const [, label, summary, id] = m
        if (!entries.has(id)) entries.set(id, { summary, actions: [] })
        if (label) entries.get(id).actions.push(label)
      }
      return [...entries.values()].map((e) => ({ ...e, actions: e.actions.sort() }))
    },
    async invoke(label) {
      writeFileSync(wanted, `#${label} (`)
      writeFileSync(menu, '')
      await dunstctl('context')
      await waitFor(() => readFileSync(menu, 'utf8').length > 0, { what: "dunst's context menu", timeout: 5000 })
    },
    // The target of the newest entry with this label: GLib names the action
    // "app.answer-call::…" or "app.answer-call('…')".
    async target(label) {
      writeFileSync(wanted, '')
      writeFileSync(menu, '')
      await dunstctl('context')
      await waitFor(() => readFileSync(menu, 'utf8').length > 0, { what: "dunst's context menu", timeout: 5000 })
      const line = readFileSync(menu, 'utf8').split('\n').find((l) => l.startsWith(`#${label} (`))
      const m = /(?:::([^\]]*)|\('([^']*)'\))\]$/.exec(line ?? '')
      return m ? (m[1] ?? m[2]) : null
    },
    click: () => dunstctl('action', '0'),
    async closeAll() {
      await dunstctl('close-all')
      const history = JSON.parse(await dunstctl('history')).data[0]
      return history.map((n) => ({ summary: n.summary.data, message: n.message.data }))
    },
    async stopServer() {
      if (dunst.exitCode === null && dunst.signalCode === null) dunst.kill('SIGTERM')
      await exited(dunst)
    },
    async stop() {
      await handle.stopServer()
      await bus.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
  try {
    await waitFor(async () => (await handle.displayed()) === 0, { what: 'dunst on the private bus', timeout: 15000 })
  } catch (err) {
    await handle.stop()
    throw new Error(`${err.message}\n${log}`)
  }
  return handle
}
