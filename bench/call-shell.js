// Prints what a call costs in the shell against Chromium running the same
// page: CPU (per cent of one core) and memory (PSS of all the program's
// processes) during a call, and the delay both ways. Mouth to ear: from a
// tone's onset at the caller's microphone (as recorded from that microphone)
// to its onset at the far end's remote stream, taken while the far end is
// muted; beside it, the far end's jitter buffer (its average wait per sample
// and its target, from Chromium's statistics). Far mouth to ear: from a
// tone's onset at the far end's microphone, a sound-server source that the
// benchmark feeds, to its onset on the caller's speaker, taken while the
// caller is silent; beside it, the caller's own jitter buffer from its
// getStats. Several calls each, medians. Printed, not asserted.
//
// Each call ends with ten seconds on the impaired path of the quality test
// (10 % of the UDP packets lost, the rest held 200 ms each way), the far end
// speaking: printed is the share of the caller's samples concealed, from its
// own statistics (what a listener hears as gaps or their repair).
//
// Each call also measures echo cancellation on a laptop's echo path: for
// twenty seconds the speaker reaches the microphone 6 dB down (a PulseAudio
// loopback), beside the near end's 700 Hz; printed is how far below its level
// at the microphone the far end hears its own 440 Hz back (more is better),
// the worse of an early and a late window.
//
//   scripts/in-testnet node bench/call-shell.js [calls]
//
// With CORVANE_BENCH_BASELINE set to another build's corvane-dialer-test, that
// build runs first in the same run ("before"), for a change's before and
// after side by side on the same machine's load; several builds, separated
// by ":", run in that order ("before", "before2", ...).
//
// Needs a build with the test shell (CORVANE_BUILD_DIR, default build/, with
// -DCORVANE_TEST_SHELL=ON). The far end is the project's phone in headless
// Chromium, whose microphone is the sound server's "farmic" (a null sink's
// monitor that the benchmark plays 440 Hz into); both callers hear a 700 Hz
// tone on a PulseAudio null device and play the far end on another, as a
// desktop's speaker would.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { rms, startAudio, startEcho, toneLevel } from '../tests/support/audio.js'
import { chromiumArgs, chromiumPath, serveStatic } from '../tests/support/chromium.js'
import { startDisplay } from '../tests/support/display.js'
import { impairUdp } from '../tests/support/impair.js'
import { startPbx, waitFor } from '../tests/support/pbx.js'
import { buildDir, makeHome, openShellSession } from '../tests/support/shell.js'
import { sleep, startRig } from '../tests/telephony/rig.js'
import { descendants, pssMiB } from './processes.js'

const calls = Number(process.argv[2] || 3)
const onsets = 5
const cpuWindowMs = 10_000
const tone = 700
const farTone = 440
// The far end's microphone: a null sink that the benchmark plays into, and
// the source over its monitor that the far end's Chromium captures.
const farDevices = ['module-null-sink sink_name=farvoice rate=48000',
  'module-remap-source master=farvoice.monitor source_name=farmic']
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN)
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())

function chromiumChildren() {
  try {
    return execFileSync('pgrep', ['-P', String(process.pid), 'chromium']).toString().trim().split('\n').map(Number)
  } catch {
    return []
  }
}

function cpuTicks(pids) {
  let total = 0
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
      total += Number(fields[11]) + Number(fields[12]) // utime, stime
    } catch {}
  }
  return total
}

async function cpuPercent(rootPid) {
  const pids = descendants(rootPid)
  const before = cpuTicks(pids)
  await sleep(cpuWindowMs)
  return ((cpuTicks(pids) - before) / ticksPerSecond / (cpuWindowMs / 1000)) * 100
}

// The page's DOM steps, the same for the shell (WebDriver) and Chromium.
const ui = {
  signIn: `const [server, user, pass] = document.querySelectorAll('.login-form .form-input')
    const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
    set(server, arguments[0]); set(user, arguments[1]); set(pass, arguments[2])
    document.querySelector('.login-form button[type=submit]').click()`,
  online: 'return !!document.querySelector(".status-pill.registered")',
  dial: `const input = document.querySelector('.phone-input')
    input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }))
    setTimeout(() => document.querySelector('.btn-call-primary').click(), 50)`,
  connected: 'return !!document.querySelector(".status-badge.connected")',
  hangUp: 'document.querySelector(".btn-hangup-full").click()',
  idle: 'return !document.querySelector(".active-call-overlay")',
}

// Onset of sound on the far end's remote stream, in epoch milliseconds.
const onsetProbe = `window.corvaneOnset = {
  setup() {
    this.context = new AudioContext()
    this.element = document.createElement('audio')
    this.element.muted = true
    this.element.srcObject = window.corvane.audio.srcObject
    this.element.play().catch(() => {})
    const source = this.context.createMediaStreamSource(window.corvane.audio.srcObject)
    this.analyser = this.context.createAnalyser()
    this.analyser.fftSize = 256
    source.connect(this.analyser)
    this.samples = new Float32Array(256)
    return this.context.resume()
  },
  wait(timeout) {
    return new Promise((resolve) => {
      const start = performance.now()
      const timer = setInterval(() => {
        this.analyser.getFloatTimeDomainData(this.samples)
        let e = 0
        for (const s of this.samples) e += s * s
        if (Math.sqrt(e / this.samples.length) > 0.02) { clearInterval(timer); resolve(performance.timeOrigin + performance.now()) }
        else if (performance.now() - start > timeout) { clearInterval(timer); resolve(null) }
      }, 2)
    })
  },
  close() { this.element.srcObject = null; return this.context.close() },
}`

// A jitter buffer over a stretch of the call: how long each sample waited in
// it on average, and the delay it aimed at, in ms, with the samples concealed
// and received. Read from the page's statistics (the newest peer connection
// of the page): Chromium's own for the far end and the Chromium caller, the
// shell's for the shell.
const jitterProbe = `window.corvaneJitter = {
  watch() {
    if (window.corvaneJitter.connections) return
    const connections = (window.corvaneJitter.connections = [])
    const Native = window.RTCPeerConnection
    window.RTCPeerConnection = function (...args) {
      const pc = new Native(...args)
      connections.push(pc)
      return pc
    }
    window.RTCPeerConnection.prototype = Native.prototype
  },
  async read() {
    const pc = window.corvaneJitter.connections.at(-1)
    if (!pc) return null
    for (const r of (await pc.getStats()).values())
      if (r.type === 'inbound-rtp' && r.kind === 'audio')
        return { delay: r.jitterBufferDelay, target: r.jitterBufferTargetDelay, emitted: r.jitterBufferEmittedCount,
          concealed: r.concealedSamples, total: r.totalSamplesReceived }
    return null
  },
}`

function jitterBetween(a, b) {
  const concealed = a && b && b.total > a.total ? ((b.concealed - a.concealed) / (b.total - a.total)) * 100 : NaN
  if (!a || !b || !(b.emitted > a.emitted)) return { buffer: NaN, target: NaN, concealed }
  const n = b.emitted - a.emitted
  return { buffer: ((b.delay - a.delay) / n) * 1000, target: ((b.target - a.target) / n) * 1000, concealed }
}

// dB by which the far end hears its own voice below its level at the
// microphone, with the echo path on and the near end speaking: early in the
// call (6-10 s) and later (16-20 s), since a canceller that converged can
// still lose the echo again a few seconds on.
async function echoRemoved(audio, peer) {
  const path = await startEcho(audio, { gainDb: -6 })
  const removed = async () => {
    const from = Date.now()
    const atFar = await peer.recordRemote(4000)
    const atMic = audio.heardByMic.between(from, Date.now())
    return toneLevel(atMic, farTone) - toneLevel(atFar, farTone)
  }
  try {
    await sleep(6000)
    const early = await removed()
    await sleep(6000)
    return { early, late: await removed() }
  } finally {
    await path.stop()
  }
}

// The far end speaks and the caller is silent: from the onset at the far
// end's microphone to the onset on the caller's speaker, one figure per
// onset. Each tone starts once the speaker has been quiet for half a second:
// a caller whose jitter buffer has grown long (a loaded machine gave
// Chromium 1-2 s) still plays the last tone when the next one starts.
async function farMouthToEar(audio, far) {
  const delays = []
  audio.mic.silence()
  for (let i = 0; i < onsets; i++) {
    far.voice.silence()
    await sleep(1000)
    await waitFor(() => rms(audio.speaker.between(Date.now() - 500)) < 0.005, { timeout: 10_000, message: 'a quiet speaker' })
      .catch(() => {})
    const from = Date.now()
    far.voice.play(farTone)
    await sleep(1500)
    const spoken = far.mic.onsetAfter(from)
    const heard = audio.speaker.onsetAfter(from, 0.02)
    if (spoken && heard && heard > spoken) delays.push(heard - spoken)
  }
  far.voice.silence()
  return delays
}

async function measureCall({ caller, rootPid, audio, peer, far }) {
  await caller.run(ui.dial, ['102'])
  await peer.callState('incoming')
  await peer.op('answer')
  await waitFor(() => caller.run(ui.connected), { timeout: 20_000, message: 'the caller connected' })
  await peer.page.evaluate(onsetProbe)
  await peer.page.evaluate(() => window.corvaneOnset.setup())
  audio.mic.play(tone)
  far.voice.play(farTone, { on: 1000, off: 1000 })
  const echo = await echoRemoved(audio, peer)
  await sleep(2000)
  const cpu = await cpuPercent(rootPid)
  const pss = pssMiB(descendants(rootPid))
  // The far end falls silent for the delays: while its voice plays on the
  // caller's speaker, Chromium's echo suppressor holds back the start of the
  // caller's speech by a few hundred ms, which is not the time the audio
  // takes on its way. A new call starts unmuted again.
  await peer.op('toggleMute')
  far.voice.silence()
  const delays = []
  const jitterFrom = await peer.page.evaluate(() => window.corvaneJitter.read())
  for (let i = 0; i < onsets; i++) {
    audio.mic.silence()
    await sleep(2500)
    const heard = peer.page.evaluate((t) => window.corvaneOnset.wait(t), 5000)
    await sleep(200)
    const from = Date.now()
    audio.mic.play(tone)
    const at = await heard
    const spoken = audio.heardByMic.onsetAfter(from)
    if (at && spoken) delays.push(at - spoken)
  }
  const jitter = jitterBetween(jitterFrom, await peer.page.evaluate(() => window.corvaneJitter.read()))
  await peer.op('toggleMute')
  const ownFrom = await caller.jitter()
  const back = await farMouthToEar(audio, far)
  const own = jitterBetween(ownFrom, await caller.jitter())
  far.voice.play(farTone, { on: 1000, off: 1000 })
  const impairedFrom = await caller.jitter()
  const impairment = await impairUdp({ delayMs: 200, lossPercent: 10 })
  try {
    await sleep(10_000)
  } finally {
    await impairment.stop()
  }
  const impaired = jitterBetween(impairedFrom, await caller.jitter())
  far.voice.silence()
  await peer.page.evaluate(() => window.corvaneOnset.close())
  await caller.run(ui.hangUp)
  await peer.until((s) => s.call === null, 'the call gone')
  await waitFor(() => caller.run(ui.idle), { message: 'the caller idle' })
  return { cpu, pss, delay: median(delays), back: median(back), own: own.buffer, ownTarget: own.target, concealed: own.concealed, impairedConcealed: impaired.concealed, echo: Math.min(echo.early, echo.late), echoEarly: echo.early, echoLate: echo.late, jitter: jitter.buffer, target: jitter.target }
}

async function series(name, caller, rootPid, audio, peer, far) {
  const results = []
  for (let i = 0; i < calls; i++) results.push(await measureCall({ caller, rootPid, audio, peer, far }))
  const fig = (key) => median(results.map((r) => r[key]))
  console.log(`${name.padEnd(9)} CPU ${fig('cpu').toFixed(1).padStart(5)} % of one core   PSS ${fig('pss').toFixed(0).padStart(5)} MiB   mouth-to-ear ${fig('delay').toFixed(0).padStart(4)} ms   far mouth-to-ear ${fig('back').toFixed(0).padStart(4)} ms   echo removed ${fig('echo').toFixed(1).padStart(5)} dB (worse of 6-10 s and 16-20 s)   far end's jitter buffer ${fig('jitter').toFixed(0).padStart(3)} ms (target ${fig('target').toFixed(0)} ms)   own jitter buffer ${fig('own').toFixed(0).padStart(3)} ms (target ${fig('ownTarget').toFixed(0)} ms, ${fig('concealed').toFixed(2)} % concealed)   impaired path ${fig('impairedConcealed').toFixed(2)} % concealed   (${calls} calls; per call: ${results.map((r) => `${r.cpu.toFixed(1)}%/${r.pss.toFixed(0)}MiB/${r.delay.toFixed(0)}ms/${r.back.toFixed(0)}ms back/${r.echoEarly.toFixed(1)}+${r.echoLate.toFixed(1)}dB/${r.jitter.toFixed(0)}ms/${r.own.toFixed(0)}ms own/${r.impairedConcealed.toFixed(2)}% impaired`).join(', ')})`)
}

let audio, pbx, display, rig, shell, browser, server
try {
  audio = await startAudio({ modules: farDevices })
  const far = { voice: audio.tone('farvoice'), mic: await audio.recorder('farmic') }
  pbx = await startPbx()
  display = await startDisplay()
  rig = await startRig({ browsers: [{ fakeMicrophone: false, env: { ...process.env, ...audio.env, PULSE_SOURCE: 'farmic' } }] })
  const peer = rig.phones[0]
  await peer.page.evaluate(jitterProbe)
  await peer.page.evaluate(() => window.corvaneJitter.watch())
  await peer.signIn(pbx, '102')
  await peer.registered()
  const user = pbx.user('101')

  const builds = [['shell', undefined]]
  const baselines = (process.env.CORVANE_BENCH_BASELINE || '').split(':').filter(Boolean)
  builds.unshift(...baselines.map((binary, i) => [i ? `before${i + 1}` : 'before', binary]))
  for (const [name, binary] of builds) {
    shell = await openShellSession({ display: display.display, env: { ...makeHome().env, ...audio.env }, shell: binary })
    const shellCaller = {
      run: (script, args) => shell.execute(script, args),
      jitter: () => shell.executeAsync(`const done = arguments[arguments.length - 1]
        window.corvaneJitter.read().then(done, () => done(null))`),
    }
    await waitFor(() => shell.execute('return !!document.querySelector(".login-form")'), { message: 'the login card' })
    await shell.execute(jitterProbe)
    await shell.execute('window.corvaneJitter.watch()')
    await shellCaller.run(ui.signIn, [pbx.loginBase, user.username, user.password])
    await waitFor(() => shellCaller.run(ui.online), { timeout: 20_000, message: 'the shell online' })
    await series(name, shellCaller, shell.shellPid, audio, peer, far)
    await shell.close()
    shell = null
  }

  // The same page in Chromium, capturing from the same PulseAudio microphone.
  const farBrowsers = chromiumChildren()
  server = await serveStatic(join(buildDir, 'page', 'dist'))
  const args = chromiumArgs().filter((a) => a !== '--use-fake-device-for-media-stream')
  // Playwright mutes a headless browser by default: unmuted, Chromium plays
  // the far end on the same speaker as the shell does, so its figures carry
  // the same playback and its echo figure has an echo to remove.
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args, ignoreDefaultArgs: ['--mute-audio'], env: { ...process.env, ...audio.env } })
  const page = await browser.newPage()
  const chromiumCaller = {
    run: (script, args = []) => page.evaluate(({ script, args }) => new Function(script).apply(null, args), { script, args }),
    jitter: () => page.evaluate(() => window.corvaneJitter.read()),
  }
  await page.addInitScript({ content: `${jitterProbe}\nwindow.corvaneJitter.watch()` })
  await page.goto(server.url)
  await waitFor(() => page.evaluate(() => !!document.querySelector('.login-form')), { message: 'the login card in Chromium' })
  await chromiumCaller.run(ui.signIn, [pbx.loginBase, user.username, user.password])
  await waitFor(() => chromiumCaller.run(ui.online), { timeout: 20_000, message: 'Chromium online' })
  // Playwright does not expose the browser's pid: it is the Chromium child of
  // this process that was not there before (the far end's was).
  const ours = chromiumChildren().filter((pid) => !farBrowsers.includes(pid))
  await series('chromium', chromiumCaller, ours[0], audio, peer, far)
} finally {
  await shell?.close()
  await browser?.close()
  await server?.close()
  await rig?.close()
  await pbx?.close()
  await display?.stop()
  await audio?.stop()
}
