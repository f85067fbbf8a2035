// The remembered login of the real shell, with a real Secret Service (GNOME
// Keyring on a private session bus) and the local PBX: the password lives in
// the keyring, never in the files of the web engine or anywhere else under
// the app's folders.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { startDisplay, waitFor } from '../support/display.js'
import { startKeyring, APPLICATION_ID } from '../support/keyring.js'
import { startPbx } from '../support/pbx.js'
import { processTree } from '../support/reachability.js'
import { isRunning, makeHome, openShellSession } from '../support/shell.js'

const KEY = 'corvane_credentials'
// Distinctive, so that finding it in a file can only mean it was written there.
const PASSWORD = 'Kr7f3a9c-only-in-the-keyring'

let screen
let pbx
let usersDir
const cleanups = []

beforeAll(async () => {
  usersDir = mkdtempSync(join(tmpdir(), 'corvane-keyring-users-'))
  const usersFile = join(usersDir, 'users')
  writeFileSync(usersFile, `101 ${PASSWORD} Ada Park\n`)
  screen = await startDisplay()
  pbx = await startPbx({ usersFile })
})

afterAll(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {})
  await pbx?.close()
  await screen?.stop()
  if (usersDir) rmSync(usersDir, { recursive: true, force: true })
})

async function keyring(options) {
  const handle = await startKeyring(options)
  cleanups.push(() => handle.stop())
  return handle
}

function home() {
  const h = makeHome()
  cleanups.push(async () => rmSync(h.home, { recursive: true, force: true }))
  return h
}

// One run of the shell; resolves once the page is mounted (card or dialer).
async function startShell(env) {
  const session = await openShellSession({ display: screen.display, env })
  cleanups.push(() => session.close())
  await session.waitForPage('return Boolean(document.querySelector(".login-card, .dialer-view"))', { what: 'the page to mount' })
  return session
}

// Types into the card the way Vue's bindings listen (input and change
// events), then presses "Connect Extension".
async function signIn(session, { password = PASSWORD, remember = true } = {}) {
  await session.execute(
    `const [server, user, password, remember] = arguments
     const inputs = document.querySelectorAll('.form-input')
     ;[server, user, password].forEach((value, i) => {
       inputs[i].value = value
       inputs[i].dispatchEvent(new Event('input', { bubbles: true }))
     })
     const box = document.querySelector('.accent-checkbox')
     if (box.checked !== remember) box.click()
     document.querySelector('.btn-primary').click()`,
    [pbx.loginBase, '101', password, remember],
  )
}

const waitOnline = (session) =>
  session.waitForPage('return document.querySelector(".status-pill")?.textContent.trim() === "Ext 101 · Online"', {
    timeout: 20000,
    what: 'the header to read "Ext 101 · Online"',
  })

const record = async (session) => {
  const text = await session.execute('return localStorage.getItem(arguments[0])', [KEY])
  return text === null ? null : JSON.parse(text)
}

const card = (session) =>
  session.execute(`return {
    values: [...document.querySelectorAll('.form-input')].map((i) => i.value),
    button: document.querySelector('.btn-primary')?.textContent.trim(),
    dialer: Boolean(document.querySelector('.dialer-view')),
  }`)

async function disconnect(session) {
  await session.execute(`document.querySelectorAll('.nav-item')[2].click()`)
  await session.waitForPage('return Boolean(document.querySelector(".btn-disconnect"))')
  await session.execute(`document.querySelector('.btn-disconnect').click()`)
  await session.waitForPage('return Boolean(document.querySelector(".login-card"))')
}

// Files under dir holding text in UTF-8 or UTF-16 (the engine keeps local
// storage values as UTF-16 in SQLite).
function filesHolding(dir, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')]
  const found = []
  const walk = (path) => {
    let stat
    try {
      stat = statSync(path)
    } catch {
      return
    }
    if (stat.isDirectory()) for (const entry of readdirSync(path)) walk(join(path, entry))
    else if (stat.isFile()) {
      const bytes = readFileSync(path)
      if (needles.some((n) => bytes.includes(n))) found.push(relative(dir, path))
    }
  }
  walk(dir)
  return found.sort()
}

const appData = (h) => join(h.env.XDG_DATA_HOME, APPLICATION_ID)

// The engine writes local storage from its network process a moment after
// the page does; a test that restarts the shell waits until the text is on
// disk (in the database or its write-ahead log) first.
const onDisk = (h, text) =>
  waitFor(() => filesHolding(appData(h), text).length > 0, { what: `"${text}" to reach the engine's files` })

// Ends the run and waits until the shell and its engine's processes are gone,
// so the next run and the file checks see everything they wrote: the
// engine's network process, which keeps the local storage file, outlives the
// shell for a moment and may still be writing it.
async function stopShell(session) {
  const pids = processTree(session.shellPid)
  await session.close()
  await waitFor(() => !pids.some(isRunning), { what: 'the shell and its engine to exit' })
}

describe('with a Secret Service', () => {
  it('remembers the login in the keyring, signs in by itself after a restart, and forgets it on disconnect', async () => {
    const secrets = await keyring()
    const h = home()
    const env = { ...h.env, ...secrets.env }

    let shell = await startShell(env)
    await signIn(shell)
    await waitOnline(shell)
    expect(await record(shell)).toEqual({ serverUrl: pbx.loginBase, username: '101' })
    await onDisk(h, pbx.loginBase)
    expect(await secrets.items()).toEqual([
      {
        label: `Corvane Dialer password for 101 on ${pbx.loginBase}`,
        secret: PASSWORD,
        schema: APPLICATION_ID,
        attributes: { application: APPLICATION_ID, server: pbx.loginBase, user: '101' },
      },
    ])
    await stopShell(shell)

    // The engine has written the record to disk (it names the server), and
    // nothing anywhere under the home holds the password.
    expect(filesHolding(h.home, PASSWORD)).toEqual([])

    shell = await startShell(env)
    await waitOnline(shell)
    expect(filesHolding(h.home, PASSWORD)).toEqual([])

    await disconnect(shell)
    expect(await record(shell)).toBeNull()
    await waitFor(async () => (await secrets.lookup(pbx.loginBase, '101')) === null, { what: 'the secret to go' })
    expect(await secrets.items()).toEqual([])
    // A removal leaves no text to wait for on disk; give the engine's
    // write-behind of local storage (about a second) time to run.
    await new Promise((r) => setTimeout(r, 3000))
    await stopShell(shell)

    // The next start shows the empty card.
    shell = await startShell(env)
    await new Promise((r) => setTimeout(r, 1000))
    expect(await card(shell)).toMatchObject({ values: ['https://corvane.cloud', '', ''], dialer: false })
    await stopShell(shell)
  }, 180_000)

  it('writes nothing with "Remember credentials" off and keeps the earlier login', async () => {
    const secrets = await keyring()
    const h = home()
    const env = { ...h.env, ...secrets.env }
    // An earlier saved login whose password the server no longer takes.
    let shell = await startShell(env)
    await shell.execute('localStorage.setItem(arguments[0], arguments[1])', [
      KEY,
      JSON.stringify({ serverUrl: pbx.loginBase, username: '101' }),
    ])
    await onDisk(h, pbx.loginBase)
    await stopShell(shell)
    await secrets.store(pbx.loginBase, '101', 'stale-password')

    // The automatic login fails; the user signs in by hand with the box unticked.
    shell = await startShell(env)
    await shell.waitForPage('return Boolean(document.querySelector(".alert-error"))', { what: 'the stale login to fail' })
    await signIn(shell, { remember: false })
    await waitOnline(shell)
    expect(await record(shell)).toEqual({ serverUrl: pbx.loginBase, username: '101' })
    await stopShell(shell)
    expect((await secrets.items()).map((i) => i.secret)).toEqual(['stale-password'])
    expect(filesHolding(h.home, PASSWORD)).toEqual([])

    // The earlier login is what the next start uses.
    shell = await startShell(env)
    await shell.waitForPage('return Boolean(document.querySelector(".alert-error"))', { what: 'the stale login to be tried again' })
    expect((await card(shell)).values).toEqual([pbx.loginBase, '101', 'stale-password'])
    await stopShell(shell)
  }, 180_000)

  it('moves an old record with the password inside into the keyring', async () => {
    const secrets = await keyring()
    const h = home()
    const env = { ...h.env, ...secrets.env }
    let shell = await startShell(env)
    await shell.execute('localStorage.setItem(arguments[0], arguments[1])', [
      KEY,
      JSON.stringify({ serverUrl: pbx.loginBase, username: '101', password: PASSWORD }),
    ])
    // As an earlier version left it: the password in the engine's files.
    await onDisk(h, PASSWORD)
    await stopShell(shell)

    shell = await startShell(env)
    await waitOnline(shell)
    expect(await record(shell)).toEqual({ serverUrl: pbx.loginBase, username: '101' })
    expect(await secrets.lookup(pbx.loginBase, '101')).toBe(PASSWORD)
    await stopShell(shell)

    shell = await startShell(env)
    await waitOnline(shell)
    await stopShell(shell)
    // The engine rewrote the record's row in place and folded its log in at
    // exit: the old text is gone from disk too.
    expect(filesHolding(h.home, PASSWORD)).toEqual([])
  }, 180_000)
})

describe('without a Secret Service', () => {
  const setups = [
    { name: 'no session bus', start: async (h) => ({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(h.home, 'no-bus')}` }) },
    { name: 'a session bus with no keyring daemon', start: async () => (await keyring({ secretService: false })).env },
  ]

  it.each(setups)('with $name the password is kept nowhere and the next start waits for it', async ({ start }) => {
    const h = home()
    const env = { ...h.env, ...(await start(h)) }
    let shell = await startShell(env)
    await signIn(shell)
    await waitOnline(shell)
    expect(await record(shell)).toEqual({ serverUrl: pbx.loginBase, username: '101' })
    await onDisk(h, pbx.loginBase)
    await stopShell(shell)
    expect(filesHolding(h.home, PASSWORD)).toEqual([])
    // The shell says why (its output reaches the driver's log), never what.
    expect(shell.driverLog).toMatch(/secret store unavailable: /)
    expect(shell.driverLog).not.toContain(PASSWORD)

    shell = await startShell(env)
    await shell.waitForPage('return document.querySelectorAll(".form-input")[1]?.value === "101"', { what: 'the card to be filled' })
    await new Promise((r) => setTimeout(r, 1500))
    expect(await card(shell)).toEqual({ values: [pbx.loginBase, '101', ''], button: 'Connect Extension', dialer: false })
    await stopShell(shell)
  }, 180_000)

  it('signs in once with an old record that holds the password, and then keeps the password nowhere', async () => {
    const h = home()
    const env = { ...h.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(h.home, 'no-bus')}` }
    const legacy = JSON.stringify({ serverUrl: pbx.loginBase, username: '101', password: PASSWORD })
    let shell = await startShell(env)
    await shell.execute('localStorage.setItem(arguments[0], arguments[1])', [KEY, legacy])
    await onDisk(h, PASSWORD)
    await stopShell(shell)

    shell = await startShell(env)
    await waitOnline(shell)
    await shell.waitForPage(`return !localStorage.getItem(${JSON.stringify(KEY)}).includes('"password"')`, { what: 'the record without the password' })
    expect(await record(shell)).toEqual({ serverUrl: pbx.loginBase, username: '101' })
    // The engine writes the page's storage to its file in batches, a moment
    // after the change: the record without the password (it ends after the
    // user name) has reached the file before the run ends.
    await onDisk(h, '"username":"101"}')
    await stopShell(shell)
    expect(filesHolding(h.home, PASSWORD)).toEqual([])
  }, 180_000)
})
