// Prints the shell's figures beside Chromium's app mode on the same page:
//   - executable size and the page's compressed bytes;
//   - start to the window mapped, for the shell, a bare WebKitGTK window
//     (bench/bare-window.c) and `chromium --app`, and for the shell's very
//     first start in a new home;
//   - start to the painted login card (its "Connect Extension" button on
//     screen), for the shell and Chromium;
//   - memory of the program with all its processes, at idle on the login card
//     and at idle signed in to the local PBX: PSS, and private dirty memory,
//     which other programs sharing the same libraries cannot make smaller;
//   - where that memory goes on the login card: each process's largest
//     mappings (libraries, heap, anonymous memory) by PSS and private dirty.
// Each program starts again and again in its own home (Chromium in its own
// profile) after one start that is not counted, as on any day but the first.
// The programs take turns run by run, so a load that comes and goes on the
// machine falls on each alike; figures are medians. Printed, not asserted.
//
//   scripts/in-testnet node bench/shell.js [runs]
//
// Needs a build with the test shell in build/ (or CORVANE_BUILD_DIR), Xvfb,
// xev, xwd, cc and the WebKitGTK development files.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { brotliCompressSync, constants } from 'node:zlib'
import { chromium } from 'playwright-core'
import { chromiumPath, serveStatic } from '../tests/support/chromium.js'
import { capture, startDisplay } from '../tests/support/display.js'
import { freePort, startPbx, waitFor } from '../tests/support/pbx.js'
import { buildDir, launchShell, makeHome, openShellSession, shellBinary } from '../tests/support/shell.js'
import { byMapping, commandOf, descendants, privateDirtyMiB, pssMiB } from './processes.js'

const runs = Number(process.argv[2] || 5)
const idleMs = 10_000
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`

function pageBytes(dir) {
  let raw = 0
  let packed = 0
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue
    const data = readFileSync(join(entry.parentPath ?? entry.path, entry.name))
    raw += data.length
    packed += brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
  }
  return { raw, packed }
}

function buildBareWindow(dir) {
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1']).toString().trim().split(/\s+/)
  const binary = join(dir, 'bare-window')
  execFileSync('cc', ['-O2', '-o', binary, new URL('./bare-window.c', import.meta.url).pathname, ...flags])
  return binary
}

// Every top-level window mapped on the display, with the time it was seen:
// xev on the root window reports each MapNotify as it happens, which is
// sharper than polling for the window.
function watchMaps(display) {
  const xev = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'substructure'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  const maps = []
  let mapNotify = false
  createInterface({ input: xev.stdout }).on('line', (line) => {
    if (line.startsWith('MapNotify')) mapNotify = true
    else if (mapNotify) {
      mapNotify = false
      const m = /window (0x[0-9a-f]+), override NO/.exec(line)
      if (m) maps.push({ at: performance.now(), id: m[1] })
    }
  })
  return {
    // The first window mapped after `since`.
    next: (since, timeout = 90_000) =>
      waitFor(() => maps.find((m) => m.at >= since), { timeout, interval: 5, message: 'a window mapped' }),
    stop: () => xev.kill(),
  }
}

// The login card is painted once its "Connect Extension" button is: enough
// pixels of the accent colour (#ea580c) on the window.
async function cardPainted(display, id) {
  for (;;) {
    const shot = await capture(display, id).catch(() => null)
    if (shot) {
      let accent = 0
      for (let y = 0; y < shot.height; y += 4) {
        for (let x = 0; x < shot.width; x += 4) {
          const [r, g, b] = shot.at(x, y)
          if (Math.abs(r - 0xea) < 12 && Math.abs(g - 0x58) < 12 && Math.abs(b - 0x0c) < 12) accent++
        }
      }
      if (accent >= 100) return performance.now()
    }
    await sleep(10)
  }
}

function stopTree(root) {
  for (const pid of descendants(root).reverse()) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {}
  }
}

// The programs under test, each started the way a person starts it, again
// and again in the same home (and Chromium in the same profile): the start of
// every day, not the very first one.
function programs({ display, bare, url, homes }) {
  const shellHome = makeHome()
  const bareHome = makeHome()
  const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'))
  homes.push(shellHome.home, bareHome.home, profile)
  return {
    shell: () => {
      const shell = launchShell({ display, env: shellHome.env })
      return { pid: shell.proc.pid, stop: () => shell.stop() }
    },
    newShell: () => {
      const home = makeHome()
      homes.push(home.home)
      const shell = launchShell({ display, env: home.env })
      return { pid: shell.proc.pid, stop: () => shell.stop() }
    },
    bare: () => {
      const proc = spawn(bare, [url], { env: { ...process.env, ...bareHome.env, DISPLAY: display }, stdio: 'ignore' })
      return { pid: proc.pid, stop: () => stopTree(proc.pid) }
    },
    chromium: () => {
      const proc = spawn(chromiumPath, [...appModeArgs(profile), `--app=${url}`], {
        env: { ...process.env, DISPLAY: display },
        stdio: 'ignore',
      })
      return { pid: proc.pid, stop: () => stopTree(proc.pid) }
    },
  }
}

// `chromium --app` with a fresh profile, in the window's size; the switches
// only keep it from phoning home and from asking about keyrings and defaults.
function appModeArgs(profile) {
  return [
    `--user-data-dir=${profile}`, '--window-size=380,650', '--no-first-run', '--no-default-browser-check',
    '--password-store=basic', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-sandbox',
  ]
}

async function startRun(program, maps, display, { paint }) {
  const started = performance.now()
  const run = program()
  try {
    const map = await maps.next(started)
    const result = { map: map.at - started }
    if (paint) {
      result.paint = (await cardPainted(display, map.id)) - started
      await sleep(idleMs)
      const pids = descendants(run.pid)
      result.pss = pssMiB(pids)
      result.dirty = privateDirtyMiB(pids)
      result.where = pids.map((pid) => ({
        command: commandOf(pid), pss: pssMiB([pid]), dirty: privateDirtyMiB([pid]), mappings: byMapping(pid),
      }))
    }
    return result
  } finally {
    await run.stop()
    await sleep(300)
  }
}

// Signed in through the page's own form, then left idle. The shell is driven
// through WebKitWebDriver, Chromium's app window through its DevTools port.
const signIn = `const [server, user, pass] = document.querySelectorAll('.login-form .form-input')
  const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
  set(server, arguments[0]); set(user, arguments[1]); set(pass, arguments[2])
  const remember = document.querySelector('.login-form .accent-checkbox')
  if (remember && remember.checked) remember.click()
  document.querySelector('.login-form button[type=submit]').click()`
const online = 'return !!document.querySelector(".status-pill.registered")'

async function signedInShell(display, pbx) {
  const home = makeHome()
  const session = await openShellSession({ display, env: home.env })
  try {
    await waitFor(() => session.execute('return !!document.querySelector(".login-form")'), { message: 'the login card' })
    const user = pbx.user('101')
    await session.execute(signIn, [pbx.loginBase, user.username, user.password])
    await waitFor(() => session.execute(online), { timeout: 60_000, message: 'the shell online' })
    await sleep(idleMs)
    const pids = descendants(session.shellPid)
    return { pss: pssMiB(pids), dirty: privateDirtyMiB(pids) }
  } finally {
    await session.close()
    rmSync(home.home, { recursive: true, force: true })
  }
}

async function signedInChromium(display, pbx, url) {
  const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'))
  const port = await freePort()
  const proc = spawn(chromiumPath, [...appModeArgs(profile), `--remote-debugging-port=${port}`, `--app=${url}`], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  })
  let browser
  try {
    browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${port}`), { timeout: 20_000, message: 'DevTools' })
    const page = await waitFor(() => browser.contexts()[0]?.pages()[0], { message: 'the app page' })
    const run = (script, args = []) => page.evaluate(({ script, args }) => new Function(script).apply(null, args), { script, args })
    await waitFor(() => run('return !!document.querySelector(".login-form")'), { message: 'the login card in Chromium' })
    const user = pbx.user('101')
    await run(signIn, [pbx.loginBase, user.username, user.password])
    await waitFor(() => run(online), { timeout: 60_000, message: 'Chromium online' })
    await sleep(idleMs)
    const pids = descendants(proc.pid)
    return { pss: pssMiB(pids), dirty: privateDirtyMiB(pids) }
  } finally {
    await browser?.close().catch(() => {})
    stopTree(proc.pid)
    rmSync(profile, { recursive: true, force: true })
  }
}

const figures = {
  shell: { map: [], firstMap: [], paint: [], pss: [], dirty: [], onlinePss: [], onlineDirty: [] },
  bare: { map: [] },
  chromium: { map: [], paint: [], pss: [], dirty: [], onlinePss: [], onlineDirty: [] },
}
const signedIn = (name, r) => {
  figures[name].onlinePss.push(r.pss)
  figures[name].onlineDirty.push(r.dirty)
}
// Per process and by mapping, from the last counted run on the login card.
const lastWhere = {}
const scratch = mkdtempSync(join(tmpdir(), 'corvane-bench-'))
const homes = [scratch]
const screen = await startDisplay()
const maps = watchMaps(screen.display)
let server, pbx
try {
  server = await serveStatic(join(buildDir, 'page', 'dist'))
  const start = programs({ display: screen.display, bare: buildBareWindow(scratch), url: server.url, homes })
  const order = ['shell', 'bare', 'chromium']
  // One start each that is not counted fills the homes and caches.
  for (const name of order) await startRun(start[name], maps, screen.display, { paint: name !== 'bare' })
  for (let i = 0; i < runs; i++) {
    for (let k = 0; k < order.length; k++) {
      const name = order[(i + k) % order.length]
      const { where, ...r } = await startRun(start[name], maps, screen.display, { paint: name !== 'bare' })
      if (where) lastWhere[name] = where
      for (const [key, value] of Object.entries(r)) figures[name][key].push(value)
    }
    // The very first start in a home, when GStreamer has no plugin registry yet.
    figures.shell.firstMap.push((await startRun(start.newShell, maps, screen.display, { paint: false })).map)
  }
  pbx = await startPbx()
  for (let i = 0; i < runs; i++) {
    const both = [
      async () => signedIn('shell', await signedInShell(screen.display, pbx)),
      async () => signedIn('chromium', await signedInChromium(screen.display, pbx, server.url)),
    ]
    if (i % 2) both.reverse()
    for (const one of both) await one()
  }
} finally {
  await pbx?.close()
  await server?.close()
  maps.stop()
  await screen.stop()
  for (const dir of homes) rmSync(dir, { recursive: true, force: true })
}

const page = pageBytes(join(buildDir, 'page', 'dist'))
const list = (xs, digits) => xs.map((v) => v.toFixed(digits)).join(', ')
const line = (label, name, key, unit, digits = 0) => {
  const xs = figures[name][key]
  console.log(`  ${label.padEnd(30)}${median(xs).toFixed(digits).padStart(7)} ${unit}   (${list(xs, digits)})`)
}
const ratio = (key) => (median(figures.shell[key]) / median(figures.chromium[key])).toFixed(2)
console.log(`executable            ${kib(statSync(shellBinary).size)}`)
console.log(`page files            ${kib(page.raw)} raw, ${kib(page.packed)} Brotli-compressed`)
console.log(`Start, medians of ${runs} runs taken in turn (each program in the same home every time, after one start not counted)`)
line('window mapped: shell', 'shell', 'map', 'ms')
line('window mapped: bare WebKit', 'bare', 'map', 'ms')
line('window mapped: Chromium', 'chromium', 'map', 'ms')
line('window mapped: shell, new home', 'shell', 'firstMap', 'ms')
line('login card painted: shell', 'shell', 'paint', 'ms')
line('login card painted: Chromium', 'chromium', 'paint', 'ms')
console.log(`  shell / Chromium              ${ratio('paint')}`)
console.log(`Memory at idle, ${idleMs / 1000} s after the state is reached: PSS and private dirty of all the program's processes`)
line('login card: shell PSS', 'shell', 'pss', 'MiB', 1)
line('login card: Chromium PSS', 'chromium', 'pss', 'MiB', 1)
console.log(`  shell / Chromium              ${ratio('pss')}`)
line('login card: shell dirty', 'shell', 'dirty', 'MiB', 1)
line('login card: Chromium dirty', 'chromium', 'dirty', 'MiB', 1)
console.log(`  shell / Chromium              ${ratio('dirty')}`)
line('signed in: shell PSS', 'shell', 'onlinePss', 'MiB', 1)
line('signed in: Chromium PSS', 'chromium', 'onlinePss', 'MiB', 1)
console.log(`  shell / Chromium              ${ratio('onlinePss')}`)
line('signed in: shell dirty', 'shell', 'onlineDirty', 'MiB', 1)
line('signed in: Chromium dirty', 'chromium', 'onlineDirty', 'MiB', 1)
console.log(`  shell / Chromium              ${ratio('onlineDirty')}`)
console.log('Where the memory goes on the login card, last run: per process PSS / private dirty, largest mappings')
for (const name of ['shell', 'chromium']) {
  for (const proc of lastWhere[name] ?? []) {
    if (proc.pss < 1) continue
    console.log(`  ${name}: ${proc.command.padEnd(28)}${proc.pss.toFixed(1).padStart(7)} / ${proc.dirty.toFixed(1)} MiB`)
    for (const m of proc.mappings.slice(0, 6)) {
      console.log(`      ${(m.pss / 1024).toFixed(1).padStart(6)} / ${(m.dirty / 1024).toFixed(1).padStart(5)} MiB  ${m.name.split('/').pop()}`)
    }
  }
}
