// Test helpers for the local development PBX (devpbx/): start and stop
// Kamailio and the login endpoint through the project's own scripts, with
// ports and a runtime folder of the test's own, and wait for things to happen.
import { execFile } from 'node:child_process'
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs'
import { createSocket } from 'node:dgram'
import { createServer, connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { readUsers } from '../../devpbx/users.js'

const run = promisify(execFile)

export const repoRoot = fileURLToPath(new URL('../../', import.meta.url))
export const pbxDir = join(repoRoot, 'devpbx')
export const loginPath = '/api/mobile/v1/login'

/** The extensions of devpbx/users: [{ username, password, displayName, extension }]. */
export function testUsers(file) {
  return readUsers(file)
}

// The OS may hand out a port it just took back, so ports picked one after
// the other can come out the same (a PBX's WebSocket and TLS ports did). The
// sockets of one pick are all held until the last is bound, which makes its
// ports distinct.
async function pickPorts(count, open) {
  const held = []
  try {
    for (let i = 0; i < count; i++) held.push(await open())
    return held.map((h) => h.port)
  } finally {
    await Promise.all(held.map((h) => h.close()))
  }
}

function openTcp(host) {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, host, () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => server.close(() => done())),
    }))
  })
}

function openUdp(host) {
  return new Promise((resolve, reject) => {
    const socket = createSocket(host.includes(':') ? 'udp6' : 'udp4')
    socket.unref()
    socket.on('error', reject)
    socket.bind(0, host, () => resolve({
      port: socket.address().port,
      close: () => new Promise((done) => socket.close(() => done())),
    }))
  })
}

/** count distinct TCP ports that are free right now on host (the OS picks them). */
export function freePorts(count, host = '127.0.0.1') {
  return pickPorts(count, () => openTcp(host))
}

/** count distinct UDP ports that are free right now on host. */
export function freeUdpPorts(count, host = '127.0.0.1') {
  return pickPorts(count, () => openUdp(host))
}

/** A TCP port that is free right now on host. */
export async function freePort(host = '127.0.0.1') {
  return (await freePorts(1, host))[0]
}

/** A UDP port that is free right now on host. */
export async function freeUdpPort(host = '127.0.0.1') {
  return (await freeUdpPorts(1, host))[0]
}

/**
 * A range of 200 media ports for one PBX's rtpengine, picked at random in
 * 20000-29999, below the ports the OS hands out and away from the default
 * range, so PBXs of tests that run side by side rarely share one (and when
 * they do, rtpengine takes another port of its range).
 */
export function mediaPortRange() {
  const low = 20_000 + 200 * Math.floor(Math.random() * 50)
  return `${low}-${low + 199}`
}

/**
 * Polls check() until it returns a truthy value, which is returned. Fails
 * with message (and the last error check threw) after timeout ms, so a test
 * never hangs on a condition that does not come.
 */
export async function waitFor(check, { timeout = 10_000, interval = 50, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  let lastError
  for (;;) {
    try {
      const value = await check()
      if (value) return value
    } catch (err) {
      lastError = err
    }
    if (Date.now() >= deadline) {
      const reason = lastError ? ` (last error: ${lastError.message})` : ''
      throw new Error(`timed out after ${timeout} ms waiting for ${message}${reason}`)
    }
    await new Promise((r) => setTimeout(r, interval))
  }
}

/** True when something accepts TCP connections on host:port. */
export function portOpen(host, port) {
  return new Promise((resolve) => {
    const socket = connect({ host, port })
    socket.setTimeout(1000)
    socket.once('connect', () => { socket.destroy(); resolve(true) })
    socket.once('timeout', () => { socket.destroy(); resolve(false) })
    socket.once('error', () => resolve(false))
  })
}

export function waitForPort(host, port, { open = true, timeout = 10_000 } = {}) {
  return waitFor(async () => (await portOpen(host, port)) === open, {
    timeout,
    message: `${host}:${port} to ${open ? 'open' : 'close'}`,
  })
}

/**
 * Starts Kamailio and the login endpoint with devpbx/start and returns a
 * handle. Options (all optional): host, wsPort, wssPort, loginPort, sipPort
 * (UDP), ngPort (rtpengine's control, UDP) (free ports when not given),
 * rtpPorts (rtpengine's media range "LOW-HIGH"; a random one when not given),
 * mediaHost (rtpengine's media address; devpbx's choice when not given),
 * domain, runDir
 * (a new temporary folder when not given; removed by stop()), iceServers
 * (what the login answers), wsUrl (the ws_url the login answers), usersFile.
 */
export async function startPbx(options = {}) {
  const host = options.host ?? '127.0.0.1'
  const urlHost = host.includes(':') ? `[${host}]` : host
  const tcp = await freePorts(3, host)
  const wsPort = options.wsPort ?? tcp[0]
  const wssPort = options.wssPort ?? tcp[1]
  const loginPort = options.loginPort ?? tcp[2]
  // Both on loopback when host is: rtpengine's control listens there.
  const udp = host === '127.0.0.1' ? await freeUdpPorts(2, host) : [await freeUdpPort(host), await freeUdpPort()]
  const sipPort = options.sipPort ?? udp[0]
  const ngPort = options.ngPort ?? udp[1]
  const rtpPorts = options.rtpPorts ?? mediaPortRange()
  const domain = options.domain ?? 'pbx.corvane.test'
  const ownRunDir = !options.runDir
  const runDir = options.runDir ?? mkdtempSync(join(tmpdir(), 'corvane-pbx-test-'))
  const usersFile = options.usersFile ?? join(pbxDir, 'users')

  const env = {
    ...process.env,
    CORVANE_PBX_HOST: host,
    CORVANE_PBX_WS_PORT: String(wsPort),
    CORVANE_PBX_WSS_PORT: String(wssPort),
    CORVANE_PBX_LOGIN_PORT: String(loginPort),
    CORVANE_PBX_SIP_PORT: String(sipPort),
    CORVANE_PBX_NG_PORT: String(ngPort),
    CORVANE_PBX_RTP_PORTS: rtpPorts,
    CORVANE_PBX_DOMAIN: domain,
    CORVANE_PBX_RUN: runDir,
    CORVANE_PBX_USERS: usersFile,
    CORVANE_PBX_QUIET: '1',
  }
  // devpbx relays media on the namespace's first address that is not
  // loopback (see devpbx/settings.sh) unless told otherwise.
  if (options.mediaHost) env.CORVANE_PBX_MEDIA_HOST = options.mediaHost
  if (options.iceServers) env.CORVANE_PBX_ICE_SERVERS = JSON.stringify(options.iceServers)
  if (options.wsUrl) env.CORVANE_PBX_WS_URL = options.wsUrl

  async function script(name, part = 'all') {
    try {
      await run('bash', [join(pbxDir, name), part], { env, timeout: 30_000 })
    } catch (err) {
      throw new Error(`devpbx/${name} ${part} failed: ${(err.stderr || err.message).trim()}`)
    }
  }

  const users = testUsers(usersFile)
  const pbx = {
    host,
    domain,
    wsPort,
    wssPort,
    loginPort,
    sipPort,
    ngPort,
    rtpPorts,
    runDir,
    env,
    users,
    wsUrl: `ws://${urlHost}:${wsPort}`,
    wssUrl: `wss://${urlHost}:${wssPort}`,
    /** The server address a user types in the app. */
    loginBase: `http://${urlHost}:${loginPort}`,
    loginUrl: `http://${urlHost}:${loginPort}${loginPath}`,
    certFile: join(runDir, 'tls', 'cert.pem'),

    /** The user with this extension (a text or number); throws for an unknown one. */
    user(extension) {
      const found = users.find((u) => u.extension === String(extension))
      if (!found) throw new Error(`no extension ${extension} in ${usersFile}`)
      return found
    },
    /** "sip:EXT@domain" */
    uri(extension) {
      return `sip:${extension}@${domain}`
    },
    start: (part = 'all') => script('start', part),
    stop: (part = 'all') => script('stop', part),
    startKamailio: () => script('start', 'kamailio'),
    stopKamailio: () => script('stop', 'kamailio'),
    async restartKamailio() {
      await script('stop', 'kamailio')
      await script('start', 'kamailio')
    },
    /** Kamailio's log so far, for failure messages. */
    kamailioLog() {
      const file = join(runDir, 'kamailio.log')
      return existsSync(file) ? readFileSync(file, 'utf8') : ''
    },
    rtpengineLog() {
      const file = join(runDir, 'rtpengine.log')
      return existsSync(file) ? readFileSync(file, 'utf8') : ''
    },
    loginLog() {
      const file = join(runDir, 'login-server.log')
      return existsSync(file) ? readFileSync(file, 'utf8') : ''
    },
    /** Stops every part; removes the runtime folder when startPbx made it. */
    async close({ keepFiles = Boolean(process.env.CORVANE_KEEP_PBX_FILES) } = {}) {
      await script('stop', 'all')
      if (ownRunDir && !keepFiles) rmSync(runDir, { recursive: true, force: true })
    },
  }

  try {
    await script('start', 'all')
  } catch (err) {
    await pbx.close({ keepFiles: true }).catch(() => {})
    throw new Error(`${err.message}\n(runtime folder kept: ${runDir})`)
  }
  return pbx
}

/** POSTs a login to the PBX's endpoint as the page does; resolves { status, headers, body, text }. */
export async function postLogin(pbx, body, { origin = 'corvane://localhost', headers = {} } = {}) {
  const response = await fetch(pbx.loginUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json', Origin: origin, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  })
  const text = await response.text()
  let json
  try {
    json = JSON.parse(text)
  } catch {
    json = undefined
  }
  return { status: response.status, headers: response.headers, body: json, text }
}
