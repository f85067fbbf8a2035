// ICE servers given to the shell's native peer connection, through the page's
// own RTCPeerConnection in the real shell: a real TURN server (coturn) in the
// test network, relay-only gathering, and gathering that ends in bounded time
// when a STUN or TURN server does not answer. Runs in the test namespace
// (scripts/in-testnet), where 10.66.0.1 is the TURN server's address.
import { spawn } from 'node:child_process'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startAudio } from '../support/audio.js'
import { startDisplay } from '../support/display.js'
import { freePort, waitForPort } from '../support/pbx.js'
import { makeHome, openShellSession } from '../support/shell.js'

const turnHost = '10.66.0.1'
// Characters that URIs reserve, to check that credentials survive the trip.
const turnUser = 'alice@corvane'
const turnPassword = 'p@ss%w0rd/x'

let audio, display, shell, turn, turnPort

// Creates a peer connection in the page with config, makes and sets an offer,
// and resolves when gathering completes: its time and candidate lines.
const gather = (config) =>
  shell.executeAsync(`const config = arguments[0]
    const done = arguments[arguments.length - 1]
    const started = performance.now()
    const pc = new RTCPeerConnection(config)
    const guard = setTimeout(() => { pc.close(); done({ error: 'gathering did not complete in 15 s' }) }, 15000)
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer))
      .then(() => new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve()
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve() })
      }))
      .then(() => {
        clearTimeout(guard)
        const candidates = pc.localDescription.sdp.split('\\r\\n').filter((l) => l.startsWith('a=candidate:'))
        pc.close()
        done({ ms: performance.now() - started, candidates })
      }, (e) => { clearTimeout(guard); pc.close(); done({ error: String(e && e.message || e) }) })`,
  [config])

beforeAll(async () => {
  audio = await startAudio()
  display = await startDisplay()
  turnPort = await freePort(turnHost)
  turn = spawn('turnserver', ['-n', `--listening-ip=${turnHost}`, `--relay-ip=${turnHost}`, `--listening-port=${turnPort}`,
    '--lt-cred-mech', `--user=${turnUser}:${turnPassword}`, '--realm=corvane.test', '--no-tls', '--no-dtls', '--no-cli',
    '--min-port=49160', '--max-port=49200', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' })
  await waitForPort(turnHost, turnPort)
  shell = await openShellSession({ display: display.display, env: { ...makeHome().env, ...audio.env } })
  await shell.waitForPage('return typeof RTCPeerConnection === "function"', { what: 'the page' })
}, 90_000)

afterAll(async () => {
  await shell?.close()
  turn?.kill()
  await display?.stop()
  await audio?.stop()
})

describe('ICE servers of the native peer connection', () => {
  it('gathers only relay candidates from the TURN server when the policy is relay', async () => {
    const result = await gather({
      iceServers: [{ urls: [`turn:${turnHost}:${turnPort}?transport=udp`], username: turnUser, credential: turnPassword }],
      iceTransportPolicy: 'relay',
    })
    expect(result.error).toBeUndefined()
    expect(result.candidates.length).toBeGreaterThan(0)
    for (const line of result.candidates) expect(line).toMatch(new RegExp(` ${turnHost.replaceAll('.', '\\.')} \\d+ typ relay`))
  })

  it.each([
    { name: 'a STUN server that does not answer', iceServers: () => [{ urls: `stun:${turnHost}:9` }], policy: 'all', hostCandidates: true },
    { name: 'a TURN server refusing the password, relay only', policy: 'relay', hostCandidates: false,
      iceServers: () => [{ urls: `turn:${turnHost}:${turnPort}`, username: turnUser, credential: 'wrong' }] },
  ])('completes gathering within seconds with $name', async ({ iceServers, policy, hostCandidates }) => {
    const result = await gather({ iceServers: iceServers(), iceTransportPolicy: policy })
    expect(result.error).toBeUndefined()
    expect(result.ms).toBeLessThan(6000)
    expect(result.candidates.some((l) => / typ host/.test(l))).toBe(hostCandidates)
    expect(result.candidates.some((l) => / typ relay/.test(l))).toBe(false)
  })

  it('refuses an ICE server the page should never give, with an error', async () => {
    const result = await gather({ iceServers: [{ urls: 'https://example.com/' }] })
    expect(result.error).toMatch(/url scheme must be stun, stuns, turn or turns/)
  })
})
