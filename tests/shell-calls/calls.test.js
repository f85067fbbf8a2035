// Calls in the real shell, through WebDriver, under Xvfb, with PulseAudio on
// null devices, against the local PBX and a phone in headless Chromium. The
// shell's web engine has no WebRTC of its own, so every call here runs on the
// shell's native peer connection (GStreamer). Audio is checked by frequency
// both ways: a 700 Hz tone goes into the shell's microphone and must arrive
// at the browser; the browser's 440 Hz fake microphone must come out of the
// shell's speaker.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { rms, recordersOf, streamRolesOf, streamsOf } from '../support/audio.js'
import { waitFor } from '../support/pbx.js'
import { addNetwork, mediaPath, udpPortsOf } from '../support/reachability.js'
import { startShellCall } from '../support/shellCall.js'
import { sleep } from '../telephony/rig.js'

const shellTone = 700
const browserTone = 440
const pipelineClient = 'Corvane call'

let rig, audio, peer, shell

// What the browser hears of the shell, and what the shell plays of the browser.
const listenBothWays = (ms) => rig.listenBothWays(ms)
const expectTwoWayAudio = () => rig.expectTwoWayAudio({ shellTone, browserTone })

const pipelineStreams = () => streamsOf(audio, pipelineClient)

beforeAll(async () => {
  rig = await startShellCall({
    phones: ['102'],
    browsers: [{ frequency: browserTone }],
    // Keep the page's peer connections within reach of the tests.
    shell: { signIn: '101', watchConnections: true },
    micTone: shellTone,
  })
  ;({ audio, peer, shell } = rig)
}, 120_000)

afterAll(() => rig?.close())

// Taking the address away is a network change too: the shell's hint settles
// and, outside a call, the phone connects again. The next case starts after.
async function settleAfterNetworkChange() {
  await sleep(1500)
  await shell.untilOnline()
}

describe('the shell calls a browser phone', () => {
  it('has no engine WebRTC, so the page gets the shell\'s peer connection', async () => {
    const shimmed = await shell.execute('return typeof window.__corvaneRtcEvent === "function" && typeof RTCDTMFSender === "function"')
    expect(shimmed).toBe(true)
    expect(await pipelineStreams()).toBe(0)
  })

  it('answers malformed messages to the native side with an error, and lives on', async () => {
    const answers = await shell.executeAsync(`const done = arguments[arguments.length - 1]
      const post = (m) => window.webkit.messageHandlers.corvaneRtc.postMessage(m).then((r) => 'ok ' + r, (e) => 'error ' + (e && e.message || e))
      Promise.all([
        post(42),
        post('not json'),
        post('[' .repeat(5000)),
        post(JSON.stringify({ op: 'exec', cmd: 'rm -rf /' })),
        post(JSON.stringify({ op: 'close', pc: 99 })),
        post(JSON.stringify({ op: 'setRemoteDescription', pc: 1, type: 'offer', sdp: 'v=0' + 'x'.repeat(70000) })),
        post(JSON.stringify({ op: 'create', iceServers: [{ urls: 'http://evil.example' }] })),
        post(JSON.stringify({ op: 'dtmf', pc: 1, tone: '5', duration: 1e9 })),
      ]).then(done)`)
    expect(answers).toEqual([
      'error message must be a JSON string',
      'error message is not JSON',
      'error message is nested too deeply',
      'error unknown op',
      'error no such peer connection',
      'error sdp is too long',
      'error url scheme must be stun, stuns, turn or turns',
      'error duration is out of range',
    ])
    expect(await shell.execute('return 1 + 1')).toBe(2)
  })

  it('connects with audio both ways, negotiating telephone-event', async () => {
    await shell.dial('102')
    await peer.callState('incoming')
    await peer.op('answer')
    await peer.callState('active')
    await shell.untilConnected()
    const invite = (await peer.wire()).find((m) => m.dir === 'in' && m.line.startsWith('INVITE '))
    expect(invite.hasSdp).toBe(true)
    expect(invite.telephoneEvent).toBe(true)
    await sleep(1000)
    await expectTwoWayAudio()
    // One capture and one playback stream of the shell's own pipeline, and
    // the microphone recorded once: by that pipeline, not also by the page.
    expect(await pipelineStreams()).toBe(2)
    expect(await recordersOf(audio)).toEqual([pipelineClient])
    // The desktop treats them as a call: a headset's microphone profile,
    // music paused or ducked.
    expect(await streamRolesOf(audio, pipelineClient)).toEqual(['playback:phone', 'capture:phone'])
  })

  it('gives the page a remote stream whose Web Audio source follows the far end\'s level', async () => {
    // What the page's early-media detector does: a media-stream source on the
    // receivers' tracks, read every 100 ms. The browser's tone is 1 s on, 1 s off.
    const seen = await shell.executeAsync(`const done = arguments[arguments.length - 1]
      const pc = window.testConnections.at(-1)
      const tracks = pc.getReceivers().map((r) => r.track).filter(Boolean)
      const context = new AudioContext()
      context.resume()
      const source = context.createMediaStreamSource(new MediaStream(tracks))
      const analyser = context.createAnalyser()
      analyser.fftSize = 1024
      source.connect(analyser)
      const samples = new Float32Array(1024)
      const readings = []
      const timer = setInterval(() => {
        analyser.getFloatTimeDomainData(samples)
        let e = 0
        for (const x of samples) e += x * x
        readings.push(Math.sqrt(e / samples.length))
        if (readings.length === 30) {
          clearInterval(timer)
          source.disconnect()
          context.close()
          const element = document.querySelector('audio')
          done({ readings, tracks: tracks.length, elementStream: Boolean(element && element.srcObject) })
        }
      }, 100)`)
    expect(seen.tracks).toBe(1)
    expect(seen.elementStream).toBe(true)
    const loud = seen.readings.filter((r) => r > 0.02).length
    const quiet = seen.readings.filter((r) => r < 0.005).length
    // Sound and silence both show, as the far end's tone comes and goes.
    expect(loud).toBeGreaterThanOrEqual(5)
    expect(quiet).toBeGreaterThanOrEqual(5)
  })

  it('mute silences what the peer receives, and unmute brings it back', async () => {
    await shell.pressTile('Mute')
    try {
      // Audio already on its way still arrives; then it must stay silent.
      await waitFor(async () => (await peer.measureRemote(500)).maxRms < 0.01, { message: 'silence at the peer', timeout: 5000 })
      const muted = await peer.measureRemote(2000)
      expect(muted.maxRms).toBeLessThan(0.01)
    } finally {
      await shell.pressTile('Unmute')
    }
    await waitFor(async () => Math.abs((await peer.measureRemote(1000)).dominantHz - shellTone) < 20,
      { message: 'the tone back at the peer', timeout: 5000 })
  })

  it('hold stops the audio both ways and resume brings it back', async () => {
    await shell.pressTile('Hold')
    try {
      await waitFor(async () => (await peer.wire()).some((m) => m.dir === 'in' && m.line.startsWith('INVITE ') && m.direction === 'sendonly'),
        { message: 'the hold re-INVITE' })
      // The re-offer still names where media goes: candidates and a real
      // address, not 0.0.0.0 (which older PBXs read as hold of its own).
      const sdp = await shell.execute('return window.testConnections.at(-1).localDescription.sdp')
      expect(sdp).toMatch(/^a=candidate:/m)
      expect(sdp).not.toMatch(/^c=IN IP4 0\.0\.0\.0/m)
      await waitFor(async () => (await peer.measureRemote(500)).maxRms < 0.01, { message: 'silence at the peer', timeout: 5000 })
      // The peer stops sending only once it has the hold answer, which a busy
      // machine can take a while to hand it.
      await waitFor(async () => rms(await audio.speaker.listen(500)) < 0.005, { message: 'silence at the shell', timeout: 5000 })
      await sleep(500)
      const held = await listenBothWays(2000)
      expect(held.atPeer.maxRms).toBeLessThan(0.01)
      expect(held.atShell.rms).toBeLessThan(0.005)
    } finally {
      await shell.pressTile('Unhold')
    }
    await waitFor(async () => (await peer.wire()).filter((m) => m.dir === 'in' && m.line.startsWith('INVITE ')).at(-1).direction === 'sendrecv',
      { message: 'the resume re-INVITE' })
    await sleep(1000)
    await expectTwoWayAudio()
  })

  it('answers the far end\'s hold and resume, keeping its DTLS role', async () => {
    // The shell offered this call, so it is the DTLS server; answering a
    // re-offer it must stay so, or the browser drops the transport.
    await peer.op('toggleHold')
    await peer.until((s) => s.call?.held === true, 'held by the far end')
    await waitFor(async () => (await peer.wire()).some((m) => m.dir === 'in' && m.line === 'SIP/2.0 200 OK' && /INVITE/.test(m.cseq) && m.direction === 'recvonly'),
      { message: 'the shell\'s recvonly answer' })
    // A holding browser drops the remote track from its stream, so there is
    // nothing to measure on its side; the shell stops sending.
    await sleep(1000)
    await peer.op('toggleHold')
    await peer.until((s) => s.call?.held === false, 'resumed by the far end')
    await sleep(1500)
    await expectTwoWayAudio()
  })

  it('keypad digits leave as RFC 4733 telephone events', async () => {
    // With the microphone quiet, what the browser plays is only the events
    // it received, rendered as DTMF tones (# is 941 + 1477 Hz).
    audio.mic.silence()
    try {
      await waitFor(async () => (await peer.measureRemote(500)).maxRms < 0.005, { message: 'the microphone quiet at the peer' })
      await shell.pressTile('Keypad')
      // Keep pressing # (each press is a 160 ms event) until the browser has
      // played the events for a while.
      await shell.execute(
        `const key = [...document.querySelectorAll('.dtmf-popup-btn')].find((b) => b.textContent.trim().startsWith('#'))
         let n = 0
         window.testKeyTimer = setInterval(() => { key.click(); if (++n === 40) clearInterval(window.testKeyTimer) }, 260)`,
      )
      const heard = await waitFor(async () => {
        const m = await peer.measureRemote(800)
        return m.maxRms > 0.02 && [941, 1477].some((hz) => Math.abs(m.dominantHz - hz) < 25) ? m : null
      }, { message: 'DTMF tones at the peer', timeout: 10_000 })
      expect(heard.maxRms).toBeGreaterThan(0.02)
      await shell.execute('clearInterval(window.testKeyTimer)')
    } finally {
      audio.mic.play(shellTone)
      await shell.pressTile('Keypad').catch(() => {})
    }
  })

  it('hanging up in the shell ends the call and releases the native pipeline', async () => {
    await shell.hangUp()
    await peer.until((s) => s.call === null, 'the call gone')
    await shell.untilIdle()
    await waitFor(async () => (await pipelineStreams()) === 0, { message: 'the pipeline released', timeout: 5000 })
  })
})

describe('a browser phone calls the shell', () => {
  it('rings, is answered with audio both ways, and the far end\'s hang-up releases the pipeline', async () => {
    await peer.op('call', '101')
    await shell.untilBadge('incoming')
    // The ring plays as an alert, the way the desktop routes event sounds.
    await waitFor(async () => (await streamRolesOf(audio, 'Corvane ring')).length > 0 || null,
      { message: 'the ring playing', timeout: 5000 })
    expect(await streamRolesOf(audio, 'Corvane ring')).toEqual(['playback:event'])
    await shell.answer()
    await shell.untilConnected()
    await peer.callState('active')
    await sleep(1000)
    await expectTwoWayAudio()
    await peer.op('hangup')
    await shell.untilIdle()
    await waitFor(async () => (await pipelineStreams()) === 0, { message: 'the pipeline released', timeout: 5000 })
  })

  it('a second call after the first works the same', async () => {
    await peer.op('call', '101')
    await shell.untilBadge('incoming')
    await shell.answer()
    await peer.callState('active')
    await sleep(1000)
    await expectTwoWayAudio()
    await shell.hangUp()
    await peer.until((s) => s.call === null, 'the call gone')
    await waitFor(async () => (await pipelineStreams()) === 0, { message: 'the pipeline released', timeout: 5000 })
  })
})

describe('a media path that dies under a call', () => {
  const media = mediaPath()
  afterAll(() => media.restore())

  // Every UDP port of the shell's process: its call's ICE sockets, whichever
  // pair was chosen (its description may not list them all).
  const shellPorts = () => udpPortsOf(shell.shellPid)

  async function connected() {
    await rig.peerCalls()
    await sleep(1000)
    await expectTwoWayAudio()
  }

  it('heals by itself after a cut of a few seconds, with audio both ways', async () => {
    await connected()
    try {
      await media.cut()
      await waitFor(async () => rms(await audio.speaker.listen(500)) < 0.005, { message: 'silence at the shell during the cut' })
      await sleep(4000)
      await media.restore()
      await waitFor(async () => {
        const { atPeer, atShell } = await listenBothWays(1500)
        return Math.abs(atPeer.dominantHz - shellTone) < 20 && atShell.rms > 0.01 && Math.abs(atShell.hz - browserTone) < 15
      }, { message: 'audio both ways after the cut', timeout: 15_000 })
    } finally {
      await media.restore()
      await shell.hangUp({ ifInCall: true })
      await peer.until((s) => s.call === null, 'the call gone')
    }
  })

  it('ends the call with its cause when the far end stays silent, and the far end gets the BYE', async () => {
    await connected()
    const started = Date.now()
    try {
      // Only the shell stops hearing: the browser phone still gets audio and
      // keeps its call, so the end is the shell's own doing. A transport the
      // call moves to meanwhile (a late word of an earlier network change)
      // has ports of its own: they are cut as they appear.
      const cut = new Set(shellPorts())
      await media.cut([...cut])
      const recut = setInterval(() => {
        const fresh = shellPorts().filter((p) => !cut.has(p))
        fresh.forEach((p) => cut.add(p))
        media.cutToo(fresh).catch(() => {})
      }, 1000)
      try {
        await shell.waitForPage('return !document.querySelector(".active-call-overlay")',
          { what: 'the call ended by the shell', timeout: 45_000 })
      } finally {
        clearInterval(recut)
      }
      expect(Date.now() - started).toBeLessThan(45_000)
      await peer.until((s) => s.call === null, 'the BYE at the far end')
      const seen = await shell.execute(`return {
        error: document.querySelector('.error-line, [role=alert]')?.textContent || '',
      }`)
      expect(seen.error).toContain('No audio from the other side')
    } finally {
      await media.restore()
      await shell.execute('document.querySelector(".btn-hangup-full")?.click()')
      await peer.until((s) => s.call === null, 'the call gone').catch(() => {})
    }
  }, 90_000)

  // The same move as with a desk phone, with the browser phone at the far end
  // of the gateway.
  it('comes back on a new address after a network change, and the far end\'s hang-up still ends it', async () => {
    await connected()
    let removeNetwork = null
    try {
      await media.cutBetween(['10.66.0.1', '10.66.0.2'])
      await waitFor(async () => rms(await audio.speaker.listen(500)) < 0.005, { message: 'silence at the shell during the cut' })
      removeNetwork = await addNetwork('10.66.9.1/24', 'vb')
      // One listening window on top of the 5 s.
      await waitFor(async () => {
        const { atPeer, atShell } = await listenBothWays(1500)
        if (Math.abs(atPeer.dominantHz - shellTone) < 20 && atShell.rms > 0.01 && Math.abs(atShell.hz - browserTone) < 15) return true
        throw new Error(`heard ${JSON.stringify({ atPeer, atShell })}`)
      }, { message: 'audio both ways on the new address', timeout: 6_500 })
      await peer.op('hangup')
      await shell.untilIdle(10_000)
    } finally {
      await media.restore()
      await removeNetwork?.()
      await settleAfterNetworkChange()
      await shell.hangUp({ ifInCall: true })
      await peer.until((s) => s.call === null, 'the call gone')
    }
  })
})

describe('reloading the page during a call', () => {
  it('releases the native pipeline', async () => {
    await peer.op('call', '101')
    await shell.untilBadge('incoming')
    await shell.answer()
    await peer.callState('active')
    await waitFor(async () => (await pipelineStreams()) === 2, { message: 'the pipeline capturing and playing' })
    await shell.execute('setTimeout(() => location.reload(), 10)')
    await waitFor(async () => (await pipelineStreams()) === 0, { message: 'the pipeline released', timeout: 5000 })
    await peer.op('hangup')
  })
})
