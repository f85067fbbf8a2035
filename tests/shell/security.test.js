// The page's content security policy and the login's refusal of redirects,
// in the real shell: WebKit serves the page from the private scheme, where
// the policy must hold and must still let the page load, sign in and
// register with the local PBX.
import { readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createServer as createHttpsServer } from 'node:https'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startDisplay } from '../support/display.js'
import { loginPath, startPbx } from '../support/pbx.js'
import { makeHome, openShellSession } from '../support/shell.js'

const TEXT_REDIRECTED = "The PBX server redirected the login to another address, and it was not sent there. Enter the server's final https:// address."

let screen, pbx, shell
const servers = []

function listen(server) {
  servers.push(server)
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve(server.address().port))
  })
}

function allowPage(req, res) {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*')
  res.setHeader('Access-Control-Allow-Methods', 'POST, OPTIONS')
  res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Accept')
}

beforeAll(async () => {
  screen = await startDisplay()
  pbx = await startPbx()
  // The https endpoint below uses the PBX's self-signed certificate.
  shell = await openShellSession({
    display: screen.display,
    env: makeHome().env,
    certificates: [{ host: '127.0.0.1', certificateFile: pbx.certFile }],
  })
  await shell.waitForPage('return !!document.querySelector(".login-form")', { what: 'the login card' })
}, 120_000)

afterAll(async () => {
  for (const server of servers) server.close()
  await shell?.close()
  await pbx?.close()
  await screen?.stop()
})

async function typeLogin(server, extension = '101') {
  const user = pbx.user(extension)
  await shell.execute(
    `const [server, user, pass] = document.querySelectorAll('.login-form .form-input')
     const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
     set(server, arguments[0]); set(user, arguments[1]); set(pass, arguments[2])
     document.querySelector('.login-form button[type=submit]').click()`,
    [server, user.username, user.password],
  )
}

describe('the content security policy in the shell', () => {
  it('loads the page\'s own style sheet, fonts and image', async () => {
    expect(await shell.execute('return document.querySelector(\'meta[http-equiv="Content-Security-Policy"]\').content')).toMatch(/script-src 'self'/)
    expect(await shell.execute('return document.styleSheets.length')).toBeGreaterThan(0)
    expect(await shell.execute('return getComputedStyle(document.querySelector(".btn-primary")).borderRadius')).toBe('8px')
    expect(await shell.execute('return document.querySelector(".brand-logo-img").naturalWidth')).toBeGreaterThan(0)
    await shell.waitForPage('return [...document.fonts].some((font) => font.status === "loaded")', { what: 'a font of the page' })
  })

  it('runs no script injected into the page', async () => {
    await shell.execute(`
      window.__violations = []
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI))
      const script = document.createElement('script')
      script.textContent = 'window.__injected = "inline script"'
      document.body.append(script)
      document.body.insertAdjacentHTML('beforeend', '<img src="/no-such-image" onerror="window.__injected = \\'event handler\\'">')`)
    await shell.waitForPage('return window.__violations.length >= 2', { what: 'two refused scripts' })
    expect(await shell.execute('return typeof window.__injected')).toBe('undefined')
    expect(await shell.execute('return window.__violations.every((v) => / inline$/.test(v))')).toBe(true)
  })
})

describe('a redirect of the login in the shell', () => {
  it.each([307, 308])('from https to http (%i) is not followed', async (status) => {
    const seen = []
    const plain = createServer((req, res) => {
      seen.push(req.method)
      allowPage(req, res)
      res.writeHead(req.method === 'OPTIONS' ? 204 : 200, { 'Content-Type': 'application/json' }).end('{}')
    })
    const plainPort = await listen(plain)
    const tls = { key: readFileSync(join(pbx.runDir, 'tls', 'key.pem')), cert: readFileSync(pbx.certFile) }
    const answered = []
    const secure = createHttpsServer(tls, (req, res) => {
      answered.push(req.method)
      allowPage(req, res)
      if (req.method === 'OPTIONS') return res.writeHead(204).end()
      res.writeHead(status, { Location: `http://127.0.0.1:${plainPort}${loginPath}` }).end()
    })
    const port = await listen(secure)
    await typeLogin(`https://127.0.0.1:${port}`)
    await shell.waitForPage(`return document.querySelector(".alert-error")?.textContent.trim() === ${JSON.stringify(TEXT_REDIRECTED)}`, {
      what: 'the redirect refused on the login card',
    })
    expect(answered).toContain('POST')
    expect(seen).toEqual([])
  })

  it('signs in and registers with the local PBX under the same policy', async () => {
    await typeLogin(pbx.loginBase)
    await shell.waitForPage('return !!document.querySelector(".status-pill.registered")', { what: 'Online', timeout: 20_000 })
  })
})
