// The Debian package as a person gets it: built by scripts/package from the
// existing build, checked by lintian and the desktop validators, installed
// with apt, started under Xvfb from /usr/bin, and purged without a trace.
import { describe, it, expect, beforeAll, afterAll } from 'vitest'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { readdirSync, readFileSync, existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startDisplay, x, findWindow, windowGeometry, capture, distinctColours, waitFor } from '../support/display.js'
import { launchShell, makeHome, buildDir } from '../support/shell.js'

const run = promisify(execFile)
const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)))
const PACKAGE = 'corvane-dialer'
const APP_ID = 'cloud.corvane.dialer'
const TITLE = 'Corvane Dialer'
const sudo = (cmd, args, opts = {}) =>
  process.getuid() === 0 ? run(cmd, args, opts) : run('sudo', [cmd, ...args], opts)
const apt = (args) =>
  sudo('apt-get', ['-y', '-q', '-o', 'DPkg::Lock::Timeout=120', ...args], {
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    maxBuffer: 16 << 20,
  })

// Where a package can leave files. Triggers of other packages rebuild the
// caches listed below whenever any desktop entry or icon comes or goes, so
// those are checked for our name instead of being compared.
const ROOTS = ['/usr', '/etc', '/opt', '/var/lib/dpkg/info', '/var/lib/dpkg/alternatives']
const CACHES = ['/usr/share/applications/mimeinfo.cache', '/usr/share/icons/hicolor/icon-theme.cache']

async function fileList() {
  const { stdout } = await run('find', [...ROOTS.filter(existsSync), '-xdev'], { maxBuffer: 256 << 20 })
  return new Set(stdout.split('\n').filter((p) => p && !CACHES.includes(p)))
}

async function installed() {
  return sudo('dpkg-query', ['-W', '-f=${Status}', PACKAGE]).then(
    ({ stdout }) => stdout.includes('install ok installed'),
    () => false,
  )
}

let deb
let before
beforeAll(async () => {
  // A package left by an interrupted run would hide what this one installs.
  if (await installed()) await apt(['purge', PACKAGE])
  await run(join(repo, 'scripts/package'), [], {
    env: { ...process.env, CORVANE_BUILD_DIR: buildDir },
    maxBuffer: 64 << 20,
  })
  const dir = join(buildDir, 'package')
  const version = /project\(corvane_dialer VERSION (\S+)/.exec(readFileSync(join(repo, 'CMakeLists.txt'), 'utf8'))[1]
  deb = join(dir, `${PACKAGE}_${version}_amd64.deb`)
  expect(readdirSync(dir)).toContain(`${PACKAGE}_${version}_amd64.deb`)
  before = await fileList()
}, 600_000)

afterAll(async () => {
  if (await installed()) await apt(['purge', PACKAGE])
}, 120_000)

describe('the Debian package', () => {
  it('holds the shipped program only, with its library and GStreamer plugin dependencies', async () => {
    const { stdout: files } = await run('dpkg-deb', ['-c', deb])
    expect(files).toMatch(/ \.\/usr\/bin\/corvane-dialer$/m)
    expect(files).not.toContain('corvane-dialer-test')
    const { stdout: depends } = await run('dpkg-deb', ['-f', deb, 'Depends'])
    const names = depends.split(',').map((d) => d.trim().split(' ')[0])
    expect(names).toEqual(
      expect.arrayContaining([
        // computed from the executable's libraries
        'libwebkit2gtk-4.1-0',
        'libgtk-3-0',
        'libgstreamer1.0-0',
        'libsecret-1-0',
        // loaded by name when a call starts
        'gstreamer1.0-plugins-base',
        'gstreamer1.0-plugins-good',
        'gstreamer1.0-plugins-bad',
        'gstreamer1.0-nice',
        'gstreamer1.0-pulseaudio',
      ]),
    )
  })

  it('passes lintian without errors or warnings', async () => {
    // Its exit status only says that something was found: the tags say what.
    const { stdout } = await run('lintian', ['--fail-on', 'error,warning', deb], { maxBuffer: 16 << 20 }).catch((e) => e)
    expect(stdout).not.toMatch(/^[EW]: /m)
  }, 180_000)
})

describe('installed with apt', () => {
  let screen
  beforeAll(async () => {
    await apt(['install', '--no-install-recommends', deb])
    screen = await startDisplay()
  }, 300_000)
  afterAll(async () => {
    await screen?.stop()
  })

  it('puts a valid desktop entry, metainfo and themed icons in place', async () => {
    const entry = `/usr/share/applications/${APP_ID}.desktop`
    const metainfo = `/usr/share/metainfo/${APP_ID}.metainfo.xml`
    await run('desktop-file-validate', [entry])
    const { stdout } = await run('appstreamcli', ['validate', '--no-net', metainfo])
    expect(stdout).not.toMatch(/^[EW]: /m)
    const desktop = readFileSync(entry, 'utf8')
    expect(desktop).toMatch(/^Exec=corvane-dialer %u$/m)
    expect(desktop).toMatch(new RegExp(`^Icon=${APP_ID.replaceAll('.', '\\.')}$`, 'm'))
    for (const size of ['16x16', '32x32', '48x48', '128x128', '256x256', '512x512']) {
      expect(existsSync(`/usr/share/icons/hicolor/${size}/apps/${APP_ID}.png`), size).toBe(true)
    }
    expect(existsSync(`/usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`)).toBe(true)
    // The desktop now offers the program for the phone links.
    expect(readFileSync('/usr/share/applications/mimeinfo.cache', 'utf8')).toMatch(
      new RegExp(`^x-scheme-handler/tel=.*${APP_ID}\\.desktop`, 'm'),
    )
  })

  it('starts from /usr/bin: its window, with the class the desktop entry names, paints the page', async () => {
    const wmClass = /^StartupWMClass=(.+)$/m.exec(readFileSync(`/usr/share/applications/${APP_ID}.desktop`, 'utf8'))[1]
    const shell = launchShell({ display: screen.display, env: makeHome().env, binary: '/usr/bin/corvane-dialer' })
    try {
      const id = await findWindow(screen.display, TITLE)
      expect(await windowGeometry(screen.display, id)).toEqual({ width: 380, height: 650 })
      const props = await x(screen.display, 'xprop', ['-id', id, 'WM_CLASS', '_NET_WM_ICON'])
      const [, instance, klass] = /WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"/.exec(props)
      expect([instance, klass]).toContain(wmClass)
      expect(props).toContain('Icon (32 x 32)')
      await waitFor(async () => distinctColours(await capture(screen.display, id)) > 20, { what: 'the page to paint' })
    } finally {
      await shell.stop()
    }
  })

  it('is purged without leaving a file behind', async () => {
    await apt(['purge', PACKAGE])
    expect(await installed()).toBe(false)
    const after = await fileList()
    expect([...after].filter((p) => !before.has(p))).toEqual([])
    expect([...before].filter((p) => !after.has(p))).toEqual([])
    for (const cache of CACHES.filter(existsSync)) {
      expect(readFileSync(cache).includes(APP_ID), cache).toBe(false)
    }
  }, 180_000)
})
