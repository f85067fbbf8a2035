// A private desktop secret store for tests: a D-Bus session bus of the test's
// own and GNOME Keyring's Secret Service on it, unlocked with a test
// password, in folders of their own. secret-tool reads and writes it as the
// user would.
import { execFile, spawn } from 'node:child_process'
import { mkdirSync, chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { waitFor } from './display.js'
import { busConfig } from './bus.js'

const run = promisify(execFile)

export const APPLICATION_ID = 'cloud.corvane.dialer'


function exited(proc) {
  return new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)))
}

/**
 * Starts a private session bus and, unless `secretService` is false, GNOME
 * Keyring's Secret Service on it with a login keyring unlocked by
 * `unlockPassword`. Resolves a handle whose `env` (DBUS_SESSION_BUS_ADDRESS)
 * points a program at the bus.
 */
export async function startKeyring({ secretService = true, unlockPassword = 'keyring-test-unlock' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-keyring-'))
  const runtime = join(dir, 'runtime')
  mkdirSync(runtime)
  chmodSync(runtime, 0o700)
  const socket = join(dir, 'bus')
  const config = join(dir, 'bus.conf')
  writeFileSync(config, busConfig(socket))
  const address = `unix:path=${socket}`
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: address,
  }
  delete env.DISPLAY
  const processes = []
  let log = ''
  const keep = (proc) => {
    processes.push(proc)
    proc.stdout?.on('data', (d) => (log += d))
    proc.stderr?.on('data', (d) => (log += d))
    return proc
  }

  const handle = {
    dir,
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    get log() {
      return log
    },
    /** The password stored for server and user, or null. */
    async lookup(server, user) {
      try {
        const { stdout } = await run('secret-tool', ['lookup', 'application', APPLICATION_ID, 'server', server, 'user', user], { env })
        return stdout
      } catch (err) {
        if (err.code === 1 && !err.stderr) return null
        throw err
      }
    },
    /** Stores a password for server and user as the shell would (same attributes). */
    async store(server, user, password) {
      // The shell's schema name travels as the xdg:schema attribute; its
      // lookups match on it.
      const args = ['store', `--label=Corvane Dialer password for ${user} on ${server}`, 'xdg:schema', APPLICATION_ID,
        'application', APPLICATION_ID, 'server', server, 'user', user]
      await new Promise((resolve, reject) => {
        const proc = spawn('secret-tool', args, { env, stdio: ['pipe', 'ignore', 'pipe'] })
        let err = ''
        proc.stderr.on('data', (d) => (err += d))
        proc.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`secret-tool store: ${err}`))))
        proc.stdin.end(password)
      })
    },
    /** Every item of the app: [{ label, secret, attributes }]. */
    async items() {
      let stdout
      let stderr
      try {
        ;({ stdout, stderr } = await run('secret-tool', ['search', '--all', '--unlock', 'application', APPLICATION_ID], { env }))
      } catch (err) {
        // Exit status 1 with nothing printed: no item matches.
        if (err.code !== 1) throw err
        stdout = err.stdout ?? ''
        stderr = err.stderr ?? ''
      }
      // secret-tool prints label and secret to stdout and the attributes to
      // stderr, one block per item in the same order.
      const fields = (text) => text.split('\n').map((line) => /^(\S+) = (.*)$/.exec(line)).filter(Boolean)
      const items = []
      for (const [, key, value] of fields(stdout)) {
        if (key === 'label') items.push({ label: value, attributes: {} })
        else if (key === 'schema' && items.length) items.at(-1).schema = value
        else if (key === 'secret' && items.length) items.at(-1).secret = value
      }
      const blocks = []
      for (const [, key, value] of fields(stderr)) {
        if (!key.startsWith('attribute.')) continue
        const name = key.slice('attribute.'.length)
        if (!blocks.length || name in blocks.at(-1)) blocks.push({})
        blocks.at(-1)[name] = value
      }
      items.forEach((item, i) => (item.attributes = blocks[i] ?? {}))
      return items
    },
    async stop() {
      for (const proc of processes.slice().reverse()) {
        if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM')
        await exited(proc)
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }

  try {
    keep(spawn('dbus-daemon', ['--nofork', `--config-file=${config}`], { env, stdio: ['ignore', 'pipe', 'pipe'] }))
    await waitFor(() => run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId'], { env }).then(() => true), { what: 'the private session bus' })
    if (secretService) {
      const daemon = keep(spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'pipe', 'pipe'] }))
      daemon.stdin.end(unlockPassword)
      // The login keyring exists and takes items once a probe round-trips.
      await waitFor(async () => {
        const probe = ['probe', 'corvane-keyring-test']
        await run('bash', ['-c', 'printf probe | secret-tool store --label=probe "$@"', 'store', ...probe], { env })
        await run('secret-tool', ['clear', ...probe], { env })
        return true
      }, { what: 'the Secret Service', timeout: 15000 })
    }
  } catch (err) {
    await handle.stop()
    throw new Error(`${err.message}\n${log}`)
  }
  return handle
}
