// The login endpoint of the local PBX, over real HTTP: the answer the page
// builds its phone from, CORS for the page's origins, and the refusals.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { postLogin, startPbx, testUsers } from '../support/pbx.js'

const iceServers = [{ urls: 'stun:127.0.0.1:3478' }]
let pbx

beforeAll(async () => {
  pbx = await startPbx({ iceServers })
})

afterAll(async () => {
  await pbx?.close()
})

function preflight(origin) {
  return fetch(pbx.loginUrl, {
    method: 'OPTIONS',
    headers: {
      Origin: origin,
      'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type,accept',
    },
  })
}

describe('a correct login', () => {
  it.each(testUsers())('extension $extension gets its SIP details', async (user) => {
    const answer = await postLogin(pbx, { username: user.username, password: user.password })
    expect(answer.status).toBe(200)
    expect(answer.headers.get('content-type')).toMatch(/^application\/json/)
    expect(answer.body).toEqual({
      username: user.username,
      display_name: user.displayName,
      extension: user.extension,
      sip: { ws_url: pbx.wsUrl, domain: pbx.domain, ice_servers: iceServers },
    })
  })
})

describe('CORS', () => {
  it.each(['corvane://localhost', 'http://127.0.0.1:5173', 'http://localhost:4173', 'http://localhost'])(
    'the page at %s may post logins and read the answer',
    async (origin) => {
      const pre = await preflight(origin)
      expect(pre.status).toBe(204)
      expect(pre.headers.get('access-control-allow-origin')).toBe(origin)
      expect(pre.headers.get('access-control-allow-methods')).toContain('POST')
      expect(pre.headers.get('access-control-allow-headers')).toMatch(/content-type/i)
      expect(pre.headers.get('access-control-allow-headers')).toMatch(/accept/i)

      const user = pbx.user('101')
      const answer = await postLogin(pbx, { username: user.username, password: user.password }, { origin })
      expect(answer.headers.get('access-control-allow-origin')).toBe(origin)
    },
  )

  it.each(['https://corvane.example', 'http://127.0.0.1.evil.test', 'http://192.168.1.5:8080', 'corvane://other', 'null'])(
    'a page at %s is not allowed',
    async (origin) => {
      const pre = await preflight(origin)
      expect(pre.status).toBe(403)
      expect(pre.headers.get('access-control-allow-origin')).toBeNull()

      const user = pbx.user('101')
      const answer = await postLogin(pbx, { username: user.username, password: user.password }, { origin })
      expect(answer.headers.get('access-control-allow-origin')).toBeNull()
    },
  )
})

describe('refusals', () => {
  const { password: password101 } = testUsers().find((u) => u.extension === '101')
  const { password: password102 } = testUsers().find((u) => u.extension === '102')

  it.each([
    { what: 'a wrong password', body: { username: '101', password: 'wrong' }, status: 401, message: 'Invalid extension or password' },
    { what: "another extension's password", body: { username: '101', password: password102 }, status: 401, message: 'Invalid extension or password' },
    { what: 'an unknown extension', body: { username: '999', password: password101 }, status: 401, message: 'Invalid extension or password' },
    { what: 'a user name with spaces around it', body: { username: ' 101', password: password101 }, status: 401, message: 'Invalid extension or password' },
    { what: 'malformed JSON', body: '{"username": "101",', status: 400, message: /^The request body is not valid JSON: / },
    { what: 'an empty body', body: '', status: 400, message: /^The request body is not valid JSON: / },
    { what: 'a JSON list', body: '["101"]', status: 400, message: 'The request body must be a JSON object' },
    { what: 'a missing password', body: { username: '101' }, status: 400, message: 'Extension and password are required' },
    { what: 'a password that is a number', body: { username: '101', password: 101 }, status: 400, message: 'Extension and password are required' },
  ])('$what gets $status with a message the page can read', async ({ body, status, message }) => {
    const answer = await postLogin(pbx, body)
    expect(answer.status).toBe(status)
    expect(answer.body.message).toMatch(message instanceof RegExp ? message : new RegExp(`^${message}$`))
    expect(answer.body.sip).toBeUndefined()
    expect(answer.headers.get('access-control-allow-origin')).toBe('corvane://localhost')
  })

  it.each([
    { what: 'GET on the login address', method: 'GET', path: '/api/mobile/v1/login', status: 405 },
    { what: 'another address', method: 'POST', path: '/api/mobile/v1/other', status: 404 },
  ])('$what gets $status', async ({ method, path, status }) => {
    const response = await fetch(new URL(path, pbx.loginBase), { method })
    expect(response.status).toBe(status)
    expect((await response.json()).message).toBeTruthy()
  })

  it('a body of more than 16 KB is refused with 413 and the server stays up', async () => {
    const answer = await postLogin(pbx, { username: '101', password: 'x'.repeat(20_000) })
    expect(answer.status).toBe(413)
    const user = pbx.user('101')
    expect((await postLogin(pbx, { username: user.username, password: user.password })).status).toBe(200)
  })
})
