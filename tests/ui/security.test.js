// The password never crosses the network in clear, and the page runs only its
// own scripts: real Chromium against the local PBX, a second login endpoint on
// a private address of the tests' network, and small servers of the test's
// own that record every request that reaches them.
import { readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createServer as createHttpsServer } from 'node:https'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { createLoginServer } from '../../devpbx/login-server.js'
import { loginPath } from '../support/pbx.js'
import { startStack } from './appDriver.js'

// A host name that the browser resolves to this machine, so that a login the
// page wrongly sent to it would really arrive at the recorder below.
const PBX_NAME = 'pbx.corvane.example'
// The private address of the tests' network namespace (scripts/in-testnet).
const PRIVATE_ADDRESS = '10.66.0.1'

const TEXT_REDIRECTED = "The PBX server redirected the login to another address, and it was not sent there. Enter the server's final https:// address."

let stack
const servers = []

function listen(server, host) {
  servers.push(server)
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, host, () => resolve(server.address().port))
  })
}

// Lets the page's origin read any answer, so that nothing but the page's own
// choice keeps a request from going out.
function allowPage(req, res) {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
  res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Accept')
}

// Answers every request with an empty JSON object and keeps a line for it.
async function startRecorder() {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      seen.push(`${req.method} ${req.url} ${body}`.trim())
      allowPage(req, res)
      res.writeHead(req.method === 'OPTIONS' ? 204 : 200, { 'Content-Type': 'application/json' })
      res.end(req.method === 'OPTIONS' ? '' : '{}')
    })
  })
  const port = await listen(server, '127.0.0.1')
  return { seen, port }
}

// Each case works on a fresh page of its own, closed after it.
const open = () => stack.open()

beforeAll(async () => {
  stack = await startStack({
    chromiumOptions: {
      // The PBX's certificate is self-signed; the https endpoint below uses it.
      args: [`--host-resolver-rules=MAP ${PBX_NAME} 127.0.0.1`, '--ignore-certificate-errors'],
    },
  })
}, 120_000)
afterAll(async () => {
  for (const server of servers) server.close()
  await stack?.close()
})
afterEach(() => stack?.closeOpened())

describe('a login over plain http', () => {
  it('to a host name is refused before anything is sent', async () => {
    const recorder = await startRecorder()
    const server = `http://${PBX_NAME}:${recorder.port}`
    const app = await open()
    // The name does lead to the recorder: a request of the page arrives there.
    expect(await app.page.evaluate((url) => fetch(url).then((r) => r.status), `${server}/probe`)).toBe(200)
    expect(recorder.seen).toEqual(['GET /probe'])

    await app.login(101, { server })
    await app.waitText('.alert-error', `http:// would send your password unencrypted to ${PBX_NAME}:${recorder.port}. Use https://, or the server's private IP address.`)
    expect(await app.page.locator('.btn-primary').isEnabled()).toBe(true)
    expect(await app.page.locator('.form-input').first().inputValue()).toBe(server)
    expect(recorder.seen).toEqual(['GET /probe'])
    expect(await app.stored()).toBeNull()
  })

  it('to a private address signs in and registers', async () => {
    const requests = []
    const login = createLoginServer({
      users: stack.pbx.users,
      wsUrl: stack.pbx.wsUrl,
      domain: stack.pbx.domain,
      log: (line) => requests.push(line),
    })
    const port = await listen(login, PRIVATE_ADDRESS).catch((err) => {
      throw new Error(`no ${PRIVATE_ADDRESS} to listen on; run the tests through scripts/in-testnet (${err.message})`)
    })
    const app = await open()
    await app.loginOnline(102, { server: `http://${PRIVATE_ADDRESS}:${port}` })
    expect(requests).toContain(`POST ${loginPath} 200`)
    expect(JSON.parse(await app.stored()).serverUrl).toBe(`http://${PRIVATE_ADDRESS}:${port}`)
  })
})

describe('a redirect of the login', () => {
  it.each([307, 308])('from https to http (%i) is not followed, and the card says so', async (status) => {
    const recorder = await startRecorder()
    const target = `http://${PBX_NAME}:${recorder.port}${loginPath}`
    const answered = []
    const tls = { key: readFileSync(join(stack.pbx.runDir, 'tls', 'key.pem')), cert: readFileSync(stack.pbx.certFile) }
    const secure = createHttpsServer(tls, (req, res) => {
      answered.push(req.method)
      allowPage(req, res)
      if (req.method === 'OPTIONS') return res.writeHead(204).end()
      res.writeHead(status, { Location: target }).end()
    })
    const port = await listen(secure, '127.0.0.1')
    const app = await open()
    await app.login(101, { server: `https://127.0.0.1:${port}` })
    await app.waitText('.alert-error', TEXT_REDIRECTED)
    // The redirect was given, and nothing went on to where it pointed.
    expect(answered).toContain('POST')
    expect(recorder.seen).toEqual([])
    expect(await app.page.locator('.login-card').isVisible()).toBe(true)
    expect(await app.stored()).toBeNull()
  })
})

describe('the content security policy', () => {
  it('lets the page load, sign in and register with no violation, and runs no injected script', async () => {
    const app = await open()
    // Violations from the first byte on: the listener is in place before any
    // of the page's own scripts.
    await app.context.addInitScript(() => {
      window.__violations = []
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`))
    })
    await app.page.reload()
    await app.loginOnline(101)
    // The page's own style sheet and fonts are in use.
    expect(await app.page.evaluate(() => document.styleSheets.length)).toBeGreaterThan(0)
    expect(await app.page.evaluate(async () => {
      await document.fonts.ready
      return [...document.fonts].filter((font) => font.status === 'loaded').length
    })).toBeGreaterThan(0)
    expect(await app.page.evaluate(() => window.__violations)).toEqual([])

    await app.page.evaluate(() => {
      const script = document.createElement('script')
      script.textContent = 'window.__injected = "inline script"'
      document.body.append(script)
      document.body.insertAdjacentHTML('beforeend', '<img src="/no-such-image" onerror="window.__injected = \'event handler\'">')
    })
    await app.page.waitForFunction(() => window.__violations.length >= 2)
    expect((await app.page.evaluate(() => window.__violations)).sort()).toEqual(['script-src-attr inline', 'script-src-elem inline'])
    expect(await app.page.evaluate(() => window.__injected)).toBeUndefined()
  })
})
