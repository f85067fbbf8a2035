// ICE servers given to the shell's native peer connection, through the page's
// own RTCPeerConnection in the real shell: real TURN servers (coturn) in the
// test network, one with fixed and one with time-limited credentials (TURN
// REST: a user name "expiry:user" and an HMAC of it as the password),
// relay-only gathering and a relay-only call to a browser with audio checked
// both ways, and gathering that ends in bounded time when a STUN or TURN
// server does not answer; and a browser that restarts ICE after a change of
// network, which the shell answers from a new transport. Runs in the test
// namespace (scripts/in-testnet), where 10.66.0.1 is the TURN servers'
// address.
import { spawn } from 'node:child_process'
import { createHmac } from 'node:crypto'
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { rms } from '../support/audio.js'
import { freePort, waitFor, waitForPort } from '../support/pbx.js'
import { browserPeer, hearBothWays, shellPeer, shellPeerScript } from '../support/peers.js'
import { addNetwork, mediaPath, udpPortsOf } from '../support/reachability.js'
import { startShellCall } from '../support/shellCall.js'

const turnHost = '10.66.0.1'
// Characters that URIs reserve, to check that credentials survive the trip.
const turnUser = 'alice@corvane'
const turnPassword = 'p@ss%w0rd/x'

// The secret that the PBX and the TURN server share; the PBX hands out
// credentials made from it that expire.
const restSecret = 'shared-s3cret'
const restCredentials = (secret = restSecret) => {
  const username = `${Math.floor(Date.now() / 1000) + 3600}:alice`
  return { username, credential: createHmac('sha1', secret).update(username).digest('base64') }
}
const shellTone = 700
const browserTone = 440

let rig, audio, shell, turnPort, restPort

// Creates a peer connection in the page of session with config, makes and
// sets an offer, and resolves when gathering completes: its time and
// candidate lines.
const gather = (config, session = shell) =>
  session.executeAsync(`const config = arguments[0]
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
  rig = await startShellCall({
    pbx: false,
    peerBrowser: { frequency: browserTone },
    async setUp({ own }) {
      turnPort = await freePort(turnHost)
      const turn = spawn('turnserver', ['-n', `--listening-ip=${turnHost}`, `--relay-ip=${turnHost}`, `--listening-port=${turnPort}`,
        '--lt-cred-mech', `--user=${turnUser}:${turnPassword}`, '--realm=corvane.test', '--no-tls', '--no-dtls', '--no-cli',
        '--min-port=49160', '--max-port=49200', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' })
      own(() => turn.kill())
      await waitForPort(turnHost, turnPort)
      // Away from the first server's ports: coturn also listens on its port + 1.
      do restPort = await freePort(turnHost); while (Math.abs(restPort - turnPort) <= 1)
      const restTurn = spawn('turnserver', ['-n', `--listening-ip=${turnHost}`, `--relay-ip=${turnHost}`, `--listening-port=${restPort}`,
        '--use-auth-secret', `--static-auth-secret=${restSecret}`, '--realm=corvane.test', '--no-tls', '--no-dtls', '--no-cli',
        '--min-port=49201', '--max-port=49240', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' })
      own(() => restTurn.kill())
      await waitForPort(turnHost, restPort)
    },
    shell: { signIn: null },
    micTone: shellTone,
  })
  ;({ audio, shell } = rig)
}, 90_000)

afterAll(() => rig?.close())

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

  it('calls a browser through a TURN server with time-limited credentials, relay only, with audio both ways', async () => {
    const page = await rig.openPeerPage()
    await shell.execute(shellPeerScript)
    await browserPeer(page, 'start', 'opus')
    await shellPeer(shell, 'start', {
      iceServers: [{ urls: [`turn:${turnHost}:${restPort}?transport=udp`], ...restCredentials() }],
      iceTransportPolicy: 'relay',
    })
    try {
      const offer = await shellPeer(shell, 'offer')
      const candidates = offer.split('\r\n').filter((l) => l.startsWith('a=candidate:'))
      expect(candidates.length).toBeGreaterThan(0)
      for (const line of candidates) expect(line).toMatch(/ typ relay/)
      await shellPeer(shell, 'accept', await browserPeer(page, 'answer', offer))
      await waitFor(() => browserPeer(page, 'connected'), { message: 'the browser connected', timeout: 15_000 })
      await hearBothWays({ audio, page, shellTone, browserTone, what: 'through the relay' })
    } finally {
      await shellPeer(shell, 'close').catch(() => {})
      await page.close()
    }
  })

  it('warns, naming the server and not the secret, when time-limited credentials are refused, and keeps the other candidates', async () => {
    const refused = restCredentials('not-the-secret')
    const result = await gather({ iceServers: [{ urls: `turn:${turnHost}:${restPort}`, ...refused }], iceTransportPolicy: 'all' })
    expect(result.error).toBeUndefined()
    expect(result.ms).toBeLessThan(6000)
    expect(result.candidates.some((l) => / typ host/.test(l))).toBe(true)
    expect(result.candidates.some((l) => / typ relay/.test(l))).toBe(false)
    await waitFor(() => shell.driverLog.includes(`no relay address from turn:${turnHost}:${restPort}`),
      { message: 'the warning naming the TURN server' })
    expect(shell.driverLog).not.toContain(refused.credential)
  })

  it('keeps the TURN password out of GStreamer\'s debug log at its most detailed level', async () => {
    // webrtcbin prints every TURN URI it is given from the DEBUG level on,
    // user information included.
    const logDir = mkdtempSync(join(tmpdir(), 'corvane-gst-log-'))
    const verbose = await rig.openShell({
      signIn: null,
      env: { GST_DEBUG: '*:9', GST_DEBUG_NO_COLOR: '1', GST_DEBUG_FILE: join(logDir, 'gst-%p.log') },
    })
    try {
      const result = await gather({
        iceServers: [{ urls: [`turn:${turnHost}:${turnPort}?transport=udp`], username: turnUser, credential: turnPassword }],
        iceTransportPolicy: 'relay',
      }, verbose)
      // The relay answered: the password was handed over and used.
      expect(result.error).toBeUndefined()
      expect(result.candidates.some((l) => / typ relay/.test(l))).toBe(true)
      const log = readdirSync(logDir).map((f) => readFileSync(join(logDir, f), 'latin1')).join('')
      expect(log).toMatch(/webrtcbin/)
      for (const secret of [turnPassword, encodeURIComponent(turnPassword)]) {
        expect(log).not.toContain(secret)
        expect(verbose.driverLog).not.toContain(secret)
      }
    } finally {
      await verbose.close()
      rmSync(logDir, { recursive: true, force: true })
    }
  })

  it('refuses an ICE server the page should never give, with an error', async () => {
    const result = await gather({ iceServers: [{ urls: 'https://example.com/' }] })
    expect(result.error).toMatch(/url scheme must be stun, stuns, turn or turns/)
  })
})

// Without a PBX between them: the local PBX's media gateway ends ICE itself,
// so a far end's restart never reaches the shell through it.
describe('a browser that restarts ICE during a call', () => {
  const media = mediaPath()
  afterAll(() => media.restore())

  const ufragOf = (sdp) => /^a=ice-ufrag:(\S+)/m.exec(sdp)?.[1]
  const candidatesOf = (sdp) => sdp.split('\r\n').filter((l) => l.startsWith('a=candidate:'))
  const portsOf = (sdp) => candidatesOf(sdp).map((l) => Number(l.split(' ')[5]))
  const shellStates = () => shell.execute('return window.peer.states')

  // Which side offered first decides the DTLS roles, which the new transport
  // must keep for the browser to go on with the call.
  it.each([
    { first: 'the shell', shellOffers: true },
    { first: 'the browser', shellOffers: false },
  ])('is answered from a new transport on the new address, with audio both ways ($first offered first)', async ({ shellOffers }) => {
    const page = await rig.openPeerPage()
    await shell.execute(shellPeerScript)
    await browserPeer(page, 'start', 'opus')
    await shellPeer(shell, 'start')
    let removeNetwork = null
    try {
      let before
      if (shellOffers) {
        before = await shellPeer(shell, 'offer')
        await shellPeer(shell, 'accept', await browserPeer(page, 'answer', before))
      } else {
        before = await shellPeer(shell, 'answer', await browserPeer(page, 'offer'))
        await browserPeer(page, 'accept', before)
      }
      await waitFor(() => browserPeer(page, 'connected'), { message: 'the browser connected', timeout: 15_000 })
      await hearBothWays({ audio, page, shellTone, browserTone, what: 'before the restart' })

      // The network the call ran on is gone and a new one has come up.
      await media.cutBetween(['10.66.0.1', '10.66.0.2'])
      await waitFor(async () => rms(await audio.speaker.listen(500)) < 0.005, { message: 'silence at the shell during the cut' })
      removeNetwork = await addNetwork('10.66.9.1/24', 'vb')
      const seen = (await shellStates()).length
      const answer = await shellPeer(shell, 'answer', await browserPeer(page, 'restartIce'))
      await browserPeer(page, 'accept', answer)

      expect(ufragOf(answer)).toBeTruthy()
      expect(ufragOf(answer)).not.toBe(ufragOf(before))
      expect(candidatesOf(answer).some((l) => l.includes(' 10.66.9.1 '))).toBe(true)
      const oldPorts = portsOf(before)
      expect(portsOf(answer).filter((p) => oldPorts.includes(p))).toEqual([])
      await waitFor(async () => (await shellStates()).slice(seen).includes('connected'),
        { message: 'the shell connected again', timeout: 15_000 })
      await waitFor(() => browserPeer(page, 'connected'), { message: 'the browser connected again', timeout: 15_000 })
      await hearBothWays({ audio, page, shellTone, browserTone, what: 'after the restart' })
      // The old transport is released, its sockets with it.
      await waitFor(() => !udpPortsOf(shell.shellPid).some((p) => oldPorts.includes(p)),
        { message: 'the old transport\'s sockets closed', timeout: 5000 })
    } finally {
      await media.restore()
      await removeNetwork?.()
      await shellPeer(shell, 'close').catch(() => {})
      await page.close()
    }
  }, 90_000)
})
