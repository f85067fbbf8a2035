// devpbx/start and devpbx/stop as a person or a test runs them: what start
// prints, running it twice, stopping, and clear failures for bad settings.
import { execFile } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { freePorts, freeUdpPorts, mediaPortRange, pbxDir, portOpen, testUsers } from '../support/pbx.js'

const run = promisify(execFile)
let runDir, env

beforeEach(async () => {
  runDir = mkdtempSync(join(tmpdir(), 'corvane-pbx-script-'))
  const [ws, wss, login] = await freePorts(3)
  const [sip, ng] = await freeUdpPorts(2)
  env = {
    ...process.env,
    CORVANE_PBX_RUN: runDir,
    CORVANE_PBX_WS_PORT: String(ws),
    CORVANE_PBX_WSS_PORT: String(wss),
    CORVANE_PBX_LOGIN_PORT: String(login),
    CORVANE_PBX_SIP_PORT: String(sip),
    CORVANE_PBX_NG_PORT: String(ng),
    CORVANE_PBX_RTP_PORTS: mediaPortRange(),
  }
})

afterEach(async () => {
  await run('bash', [join(pbxDir, 'stop')], { env }).catch(() => {})
  rmSync(runDir, { recursive: true, force: true })
})

const script = (name, args = [], extraEnv = {}) =>
  run('bash', [join(pbxDir, name), ...args], { env: { ...env, ...extraEnv }, timeout: 30_000 })

const pids = () => ['kamailio', 'login-server', 'rtpengine'].map((name) => readFileSync(join(runDir, `${name}.pid`), 'utf8').trim())
const ports = () => [env.CORVANE_PBX_WS_PORT, env.CORVANE_PBX_WSS_PORT, env.CORVANE_PBX_LOGIN_PORT].map(Number)

describe('starting and stopping', () => {
  it('start names the server address and every extension, and is safe to run twice', async () => {
    const { stdout } = await script('start')
    expect(stdout).toContain(`Server address to type in the app:  http://127.0.0.1:${env.CORVANE_PBX_LOGIN_PORT}`)
    expect(stdout).toContain('pbx.corvane.test')
    for (const user of testUsers()) {
      expect(stdout).toMatch(new RegExp(`^\\s+${user.extension}\\s+${user.password}\\s+${user.displayName}$`, 'm'))
    }
    for (const port of ports()) expect(await portOpen('127.0.0.1', port)).toBe(true)

    const before = pids()
    await script('start')
    expect(pids()).toEqual(before)
  })

  it('stop ends every part and may be run again; one part restarts alone', async () => {
    await script('start')
    const [, loginPid, rtpenginePid] = pids()
    await script('stop', ['kamailio'])
    expect(await portOpen('127.0.0.1', Number(env.CORVANE_PBX_WS_PORT))).toBe(false)
    await script('start', ['kamailio'])
    expect(await portOpen('127.0.0.1', Number(env.CORVANE_PBX_WS_PORT))).toBe(true)
    expect(pids()[1]).toBe(loginPid)

    await script('stop')
    for (const port of ports()) expect(await portOpen('127.0.0.1', port)).toBe(false)
    // Ended, or ended and not yet reaped by its new parent.
    const state = existsSync(`/proc/${rtpenginePid}/status`) ? readFileSync(`/proc/${rtpenginePid}/status`, 'utf8') : 'State: gone'
    expect(state).toMatch(/^State:\s+(gone|Z)/m)
    await script('stop')
  })
})

describe('clear failures', () => {
  it.each([
    { what: 'a port that is not a number', env: { CORVANE_PBX_WS_PORT: 'eighty' }, code: 2, message: /CORVANE_PBX_WS_PORT must be a port number/ },
    { what: 'a domain that is not a host name', env: { CORVANE_PBX_DOMAIN: 'pbx corvane;test' }, code: 2, message: /is not a host name/ },
    { what: 'an unknown part', args: ['everything'], code: 2, message: /unknown part "everything"/ },
    { what: 'a media port range the wrong way round', env: { CORVANE_PBX_RTP_PORTS: '30100-30000' }, code: 2, message: /CORVANE_PBX_RTP_PORTS must be a range/ },
    { what: 'a media address that is a name', env: { CORVANE_PBX_MEDIA_HOST: 'media.example' }, code: 2, message: /set CORVANE_PBX_MEDIA_HOST/ },
  ])('$what stops start with exit status $code', async ({ env: extra = {}, args = [], code, message }) => {
    const failure = await script('start', args, extra).then(() => null, (err) => err)
    expect(failure?.code).toBe(code)
    expect(failure.stderr).toMatch(message)
  })

  it('a users file with a malformed line names the line', async () => {
    const users = join(runDir, 'users')
    writeFileSync(users, '# test\n101 secret Ada\n102\n')
    const failure = await script('start', [], { CORVANE_PBX_USERS: users }).then(() => null, (err) => err)
    expect(failure?.code).toBe(1)
    expect(failure.stderr).toContain(`${users}, line 3`)
  })

  // The squatter answers HTTP like the real part would, so only a start that
  // checks who listens notices it.
  it.each([
    { part: 'kamailio', port: 'CORVANE_PBX_WS_PORT' },
    { part: 'login-server', port: 'CORVANE_PBX_LOGIN_PORT' },
  ])('a $part port taken by another program makes start fail with its log', async ({ part, port }) => {
    const squatter = createServer((req, res) => res.writeHead(404).end()).listen(Number(env[port]), '127.0.0.1')
    await new Promise((r) => squatter.once('listening', r))
    try {
      const failure = await script('start').then(() => null, (err) => err)
      expect(failure?.code).toBe(1)
      expect(failure.stderr).toContain(`${part} stopped while starting`)
      // Nothing of the failed start keeps running.
      expect(await portOpen('127.0.0.1', Number(env.CORVANE_PBX_WSS_PORT))).toBe(false)
    } finally {
      squatter.close()
    }
  })

})
