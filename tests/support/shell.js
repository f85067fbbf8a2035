// Starting the real shell in tests: directly, or through WebKitWebDriver with
// the test build that hands its web view to the automation session.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { waitFor } from './display.js'
import { freePort } from './pbx.js'

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)))
export const buildDir = process.env.CORVANE_BUILD_DIR || join(repo, 'build')
export const shellBinary = join(buildDir, 'shell', 'corvane-dialer')
export const testShellBinary = join(buildDir, 'shell', 'corvane-dialer-test')

// Whether a process of ours still runs (signal 0 only asks). One that has
// ended and only waits to be reaped (the engine's processes, once the shell
// that started them is gone) does not.
export function isRunning(pid) {
  try {
    process.kill(pid, 0)
  } catch {
    return false
  }
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] !== 'Z'
  } catch {
    return false
  }
}

// A fresh home for one shell: its own XDG folders, so the saved login and the
// engine's storage of one test never leak into another.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'corvane-home-'))
  const runtime = join(home, 'runtime')
  mkdirSync(runtime)
  chmodSync(runtime, 0o700)
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: runtime,
    },
  }
}

export function launchShell({ display, env = {}, binary = shellBinary, args = [] }) {
  const childEnv = { ...process.env, ...env }
  if (display === null) delete childEnv.DISPLAY
  else childEnv.DISPLAY = display
  delete childEnv.WAYLAND_DISPLAY
  const proc = spawn(binary, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  let stdout = ''
  proc.stderr.on('data', (d) => (stderr += d))
  proc.stdout.on('data', (d) => (stdout += d))
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })))
  return {
    proc,
    exited,
    get stderr() {
      return stderr
    },
    get stdout() {
      return stdout
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM')
      return exited
    },
  }
}

// A WebDriver command that gets no answer fails after `timeout` with its name,
// instead of leaving the test waiting on it until the test's own time runs out.
async function call(base, method, path, body, { timeout = 60000 } = {}) {
  let res
  try {
    res = await fetch(base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeout),
    })
  } catch (err) {
    if (err.name === 'TimeoutError') throw new Error(`WebDriver ${method} ${path}: no answer within ${timeout} ms`)
    throw err
  }
  const json = await res.json().catch(() => ({}))
  if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`)
  return json.value
}

// Opens the test shell through WebKitWebDriver. `certificates` is a list of
// {host, certificateFile} the session trusts (for wss to a local PBX).
//
// With `statusFile`, the shell runs under a small wrapper that writes its exit
// status there, since WebKitWebDriver keeps the status to itself. `shell` runs
// another build of the test shell (a benchmark's baseline).
export async function openShellSession(options = {}) {
  try {
    return await startShellSession(options)
  } catch (err) {
    if (!err.noAnswer) throw err
    // Now and then WebKitWebDriver never answers a new session although the
    // shell was started; a fresh driver and shell get one.
    console.warn(`${err.message}; starting the driver and the shell again`)
    return startShellSession(options)
  }
}

async function startShellSession({ display, env = {}, certificates, statusFile, args = [], shell = testShellBinary } = {}) {
  const port = await freePort()
  const driverEnv = { ...process.env, ...env, DISPLAY: display }
  delete driverEnv.WAYLAND_DISPLAY
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: driverEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let driverLog = ''
  driver.stdout.on('data', (d) => (driverLog += d))
  driver.stderr.on('data', (d) => (driverLog += d))
  const base = `http://127.0.0.1:${port}`
  await waitFor(() => fetch(base + '/status', { signal: AbortSignal.timeout(5000) }).then((r) => r.ok), { what: 'WebKitWebDriver' })
  let binary = shell
  if (statusFile) {
    binary = join(mkdtempSync(join(tmpdir(), 'corvane-wrap-')), 'corvane-dialer-test')
    writeFileSync(binary, `#!/bin/sh\n'${shell}' "$@"\necho $? > '${statusFile}'\n`)
    chmodSync(binary, 0o755)
  }
  const browserOptions = { binary, args }
  if (certificates) browserOptions.certificates = certificates
  let session
  try {
    session = await call(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': browserOptions } },
    }, { timeout: 45000 })
  } catch (err) {
    // Leave nothing of this attempt running: the shell and its helpers, then the driver.
    try {
      execFileSync('pkill', ['-KILL', '-P', String(driver.pid)])
    } catch {}
    driver.kill('SIGKILL')
    if (/no answer/.test(err.message)) err.noAnswer = true
    throw err
  }
  const id = session.sessionId
  const childOf = (parent, name) =>
    Number(execFileSync('pgrep', ['-P', String(parent), '-f', name]).toString().trim().split('\n')[0])
  const shellPid = statusFile ? childOf(childOf(driver.pid, binary), shell) : childOf(driver.pid, shell)
  const s = `/session/${id}`
  return {
    id,
    shellPid,
    get driverLog() {
      return driverLog
    },
    title: () => call(base, 'GET', `${s}/title`),
    url: () => call(base, 'GET', `${s}/url`),
    // Runs a function body in the page; `arguments` holds args.
    execute: (script, args = []) => call(base, 'POST', `${s}/execute/sync`, { script, args }),
    // The body gets a callback as its last argument and must call it.
    executeAsync: (script, args = []) => call(base, 'POST', `${s}/execute/async`, { script, args }),
    async waitForPage(check, opts) {
      return waitFor(() => this.execute(check), opts)
    },
    // Signs in on the login card as one of the PBX's users, the way a person
    // types it, and waits for "Online" unless `online` is false (a test that
    // watches the registration its own way).
    async signIn(pbx, extension = '101', { online = true, timeout = 20_000 } = {}) {
      const user = pbx.user(extension)
      await this.waitForPage('return !!document.querySelector(".login-form")', { what: 'the login card' })
      await this.execute(
        `const [server, user, pass] = document.querySelectorAll('.login-form .form-input')
         const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
         set(server, arguments[0]); set(user, arguments[1]); set(pass, arguments[2])
         document.querySelector('.login-form button[type=submit]').click()`,
        [pbx.loginBase, user.username, user.password],
      )
      if (online) await this.waitForPage('return !!document.querySelector(".status-pill.registered")', { what: 'Online', timeout })
    },
    async close() {
      await call(base, 'DELETE', s, undefined, { timeout: 15000 }).catch((err) => {
        // Its usual answer is "no such window", the window having gone with the
        // session; only a driver that does not answer is worth a line.
        if (/no answer/.test(err.message)) console.warn(err.message)
      })
      driver.kill()
      // One WebKit helper process may outlive the session: stop it by pid.
      try {
        process.kill(shellPid, 'SIGTERM')
      } catch {}
    },
  }
}
