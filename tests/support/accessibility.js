// A private accessibility bus for tests: a D-Bus session bus of the test's
// own, and AT-SPI's bus launcher on it, which starts the accessibility bus
// and its registry the way a desktop session does. A program started with
// `env` registers its accessible objects there; `controls(pid)` reads the
// roles and names of its controls back as a screen reader would (through
// AT-SPI's own client library, from tests/support/atspi-names.py).
import { execFile, spawn } from 'node:child_process'
import { mkdirSync, chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { waitFor } from './display.js'
import { busConfig } from './bus.js'

const run = promisify(execFile)
const launcher = '/usr/libexec/at-spi-bus-launcher'
const probe = fileURLToPath(new URL('./atspi-names.py', import.meta.url))


function exited(proc) {
  return new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)))
}

/** Starts the buses for a program on `display`. Resolves { env, controls(pid), stop() }. */
export async function startAccessibilityBus({ display }) {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-a11y-'))
  const runtime = join(dir, 'runtime')
  mkdirSync(runtime)
  chmodSync(runtime, 0o700)
  const socket = join(dir, 'bus')
  const config = join(dir, 'bus.conf')
  writeFileSync(config, busConfig(socket))
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}` }
  const env = { ...process.env, ...busEnv, DISPLAY: display, XDG_RUNTIME_DIR: runtime }
  let log = ''
  const started = []
  // Each in a process group of its own, so the accessibility bus and the
  // registry that the launcher starts go with it.
  const start = (command, args) => {
    const proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    proc.stdout.on('data', (d) => (log = (log + d).slice(-4000)))
    proc.stderr.on('data', (d) => (log = (log + d).slice(-4000)))
    started.push(proc)
    return proc
  }
  const stop = async () => {
    for (const proc of started.reverse()) {
      try {
        process.kill(-proc.pid, 'SIGTERM')
      } catch {}
      await exited(proc)
    }
    rmSync(dir, { recursive: true, force: true })
  }
  try {
    start('dbus-daemon', ['--nofork', `--config-file=${config}`])
    await waitFor(() => run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId'], { env }).then(() => true), { what: 'the private session bus' })
    start(launcher, ['--launch-immediately', '--a11y=1'])
    await waitFor(() => run('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], { env }).then(() => true), { what: `the accessibility bus (${launcher})` })
  } catch (err) {
    await stop()
    throw new Error(`${err.message}: ${log.trim()}`)
  }
  return {
    env: busEnv,
    get log() {
      return log
    },
    /** The program's controls on the accessibility bus: [{ role, name }]. */
    async controls(pid) {
      const { stdout } = await run('/usr/bin/python3', [probe, String(pid)], { env, timeout: 30_000 })
      const answer = JSON.parse(stdout)
      if (answer.error) throw new Error(`${answer.error}: ${JSON.stringify(answer.applications)}`)
      return answer.controls
    },
    stop,
  }
}
