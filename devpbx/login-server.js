// The provider's login endpoint, as the local development PBX offers it:
// POST /api/mobile/v1/login with {username, password} answers the SIP
// connection details of that extension. Plain node:http, JSON in and out.
//
// Settings (environment):
//   CORVANE_PBX_HOST         address to listen on and to name in ws_url (127.0.0.1)
//   CORVANE_PBX_LOGIN_PORT   port of this server (8088)
//   CORVANE_PBX_WS_PORT      Kamailio's ws port, for the default ws_url (8080)
//   CORVANE_PBX_WS_URL       the ws_url to answer, when not ws://HOST:WS_PORT
//   CORVANE_PBX_DOMAIN       SIP domain (pbx.corvane.test)
//   CORVANE_PBX_ICE_SERVERS  JSON list of ICE servers to answer ([])
//   CORVANE_PBX_USERS        the users file (devpbx/users)
import { createServer } from 'node:http'
import { createHash, timingSafeEqual, randomBytes } from 'node:crypto'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { readUsers, defaultUsersFile } from './users.js'

export const loginPath = '/api/mobile/v1/login'
const maxBodyBytes = 16 * 1024

// The shell's page, and pages served from this machine during development
// and in the browser tests.
const allowedOrigins = [/^corvane:\/\/localhost$/, /^http:\/\/(127\.0\.0\.1|localhost)(:\d{1,5})?$/]

export function isAllowedOrigin(origin) {
  return typeof origin === 'string' && allowedOrigins.some((pattern) => pattern.test(origin))
}

// Both sides are hashed first so that the comparison takes the same time
// whatever the lengths, and timingSafeEqual then hides where they differ.
const digest = (text) => createHash('sha256').update(String(text), 'utf8').digest()
function samePassword(given, expected) {
  return timingSafeEqual(digest(given), digest(expected))
}

// Unknown extensions are compared against a throw-away password, so that the
// answer takes as long as for a known extension with a wrong password.
const decoyPassword = randomBytes(18).toString('base64')

export function createLoginServer({ users, wsUrl, domain, iceServers = [], log = () => {} }) {
  const byName = new Map(users.map((u) => [u.username, u]))

  function send(req, res, status, body, extraHeaders = {}) {
    const text = body === undefined ? '' : JSON.stringify(body)
    const headers = { 'Cache-Control': 'no-store', ...corsHeaders(req), ...extraHeaders }
    if (text) {
      headers['Content-Type'] = 'application/json; charset=utf-8'
      headers['Content-Length'] = Buffer.byteLength(text)
    }
    res.writeHead(status, headers)
    res.end(text)
    log(`${req.method} ${req.url} ${status}`)
  }

  function corsHeaders(req) {
    const origin = req.headers.origin
    if (!isAllowedOrigin(origin)) return { Vary: 'Origin' }
    return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' }
  }

  function answerFor(user) {
    return {
      username: user.username,
      display_name: user.displayName,
      extension: user.extension,
      sip: { ws_url: wsUrl, domain, ice_servers: iceServers },
    }
  }

  function login(req, res, raw) {
    let body
    try {
      body = JSON.parse(raw)
    } catch (err) {
      return send(req, res, 400, { message: `The request body is not valid JSON: ${err.message}` })
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return send(req, res, 400, { message: 'The request body must be a JSON object' })
    }
    const { username, password } = body
    if (typeof username !== 'string' || typeof password !== 'string' || username === '' || password === '') {
      return send(req, res, 400, { message: 'Extension and password are required' })
    }
    const user = byName.get(username)
    const match = samePassword(password, user ? user.password : decoyPassword)
    if (!user || !match) {
      return send(req, res, 401, { message: 'Invalid extension or password' })
    }
    return send(req, res, 200, answerFor(user))
  }

  return createServer((req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname
    if (path !== loginPath) {
      return send(req, res, 404, { message: `Nothing here: ${path}` })
    }
    if (req.method === 'OPTIONS') {
      if (!isAllowedOrigin(req.headers.origin)) {
        return send(req, res, 403, { message: 'Origin not allowed' })
      }
      return send(req, res, 204, undefined, {
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type, Accept',
        'Access-Control-Max-Age': '600',
      })
    }
    if (req.method !== 'POST') {
      return send(req, res, 405, { message: 'Use POST' }, { Allow: 'POST, OPTIONS' })
    }
    const chunks = []
    let size = 0
    let tooLarge = false
    req.on('data', (chunk) => {
      size += chunk.length
      if (size > maxBodyBytes) tooLarge = true
      else chunks.push(chunk)
    })
    req.on('end', () => {
      if (tooLarge) return send(req, res, 413, { message: `The request body is larger than ${maxBodyBytes} bytes` })
      login(req, res, Buffer.concat(chunks).toString('utf8'))
    })
    req.on('error', () => res.destroy())
  })
}

function settingsFromEnv(env) {
  const host = env.CORVANE_PBX_HOST || '127.0.0.1'
  const port = Number(env.CORVANE_PBX_LOGIN_PORT || 8088)
  const wsPort = Number(env.CORVANE_PBX_WS_PORT || 8080)
  const urlHost = host.includes(':') ? `[${host}]` : host
  let iceServers = []
  if (env.CORVANE_PBX_ICE_SERVERS) {
    try {
      iceServers = JSON.parse(env.CORVANE_PBX_ICE_SERVERS)
    } catch (err) {
      throw new Error(`CORVANE_PBX_ICE_SERVERS is not valid JSON: ${err.message}`)
    }
    if (!Array.isArray(iceServers)) throw new Error('CORVANE_PBX_ICE_SERVERS must be a JSON list')
  }
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error(`bad login port: ${env.CORVANE_PBX_LOGIN_PORT}`)
  return {
    host,
    port,
    users: readUsers(env.CORVANE_PBX_USERS ? resolve(env.CORVANE_PBX_USERS) : defaultUsersFile),
    wsUrl: env.CORVANE_PBX_WS_URL || `ws://${urlHost}:${wsPort}`,
    domain: env.CORVANE_PBX_DOMAIN || 'pbx.corvane.test',
    iceServers,
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let settings
  try {
    settings = settingsFromEnv(process.env)
  } catch (err) {
    process.stderr.write(`login-server: ${err.message}\n`)
    process.exit(1)
  }
  const server = createLoginServer({ ...settings, log: (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`) })
  server.on('error', (err) => {
    process.stderr.write(`login-server: cannot listen on ${settings.host}:${settings.port}: ${err.message}\n`)
    process.exit(1)
  })
  server.listen(settings.port, settings.host, () => {
    process.stdout.write(`login-server: http://${settings.host}:${settings.port}${loginPath} (ws_url ${settings.wsUrl})\n`)
  })
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      server.close(() => process.exit(0))
      server.closeAllConnections()
    })
  }
}
