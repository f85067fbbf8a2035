// A private D-Bus session bus for tests, with no service files: nothing is
// started on demand, so what a test finds on it is what the test put there.
import { execFile, spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { waitFor } from './display.js'

const run = promisify(execFile)

// The configuration of a private bus listening on `socket`: anyone may own
// any name and see everything, except the names in `denyOwn`, which no client
// may own (as a locked-down session might refuse them).
export function busConfig(socket, { type = 'session', denyOwn = [] } = {}) {
  const denials = denyOwn.map((name) => `    <deny own="${name}"/>\n`).join('')
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${type}</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
${denials}  </policy>
</busconfig>
`
}

/** Starts the bus. Resolves { env, address, send(args), stop() }. */
export async function startSessionBus({ denyOwn = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-bus-'))
  const socket = join(dir, 'bus')
  const config = join(dir, 'bus.conf')
  writeFileSync(config, busConfig(socket, { denyOwn }))
  const address = `unix:path=${socket}`
  const env = { DBUS_SESSION_BUS_ADDRESS: address }
  const daemon = spawn('dbus-daemon', ['--nofork', `--config-file=${config}`], { stdio: ['ignore', 'ignore', 'pipe'] })
  let log = ''
  daemon.stderr.on('data', (d) => (log = (log + d).slice(-2000)))
  const send = (args) => run('dbus-send', ['--session', '--print-reply', ...args], { env: { ...process.env, ...env } })
  const stop = async () => {
    if (daemon.exitCode === null && daemon.signalCode === null) {
      daemon.kill('SIGTERM')
      await new Promise((r) => daemon.once('exit', r))
    }
    rmSync(dir, { recursive: true, force: true })
  }
  try {
    await waitFor(() => send(['--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId']).then(() => true), {
      what: 'the private session bus',
    })
  } catch (err) {
    await stop()
    throw new Error(`${err.message}: ${log.trim()}`)
  }
  return {
    env,
    address,
    send,
    /** The unique name owning `name` on the bus, or null. */
    async owner(name) {
      try {
        const { stdout } = await send(['--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', `string:${name}`])
        return /string "([^"]+)"/.exec(stdout)?.[1] ?? null
      } catch {
        return null
      }
    },
    stop,
  }
}
