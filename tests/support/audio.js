// A private PulseAudio server on null devices for tests of the shell's calls:
// a known tone goes into the shell's "microphone" (a remap of a null sink's
// monitor, since monitors themselves are not offered as capture devices), and
// everything the shell plays is recorded from the speaker sink's monitor for
// the whole test (an idle null sink delivers in 2 s blocks, so a recorder
// started on demand would miss the start). Plus frequency analysis.
import { spawn, execFile } from 'node:child_process'
import { mkdtempSync, chmodSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Readable } from 'node:stream'
import { promisify } from 'node:util'

const run = promisify(execFile)
export const sampleRate = 48_000

async function waitUntil(check, what, timeout = 10_000) {
  const end = Date.now() + timeout
  while (Date.now() < end) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`timed out waiting for ${what}`)
}

function stopChild(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
    child.once('exit', () => { clearTimeout(timer); resolve() })
    child.kill(signal)
  })
}

/**
 * Starts PulseAudio with a speaker sink "spk", a tone sink "tone" and the
 * microphone "mic" (a remap of tone's monitor), both the defaults; `modules`
 * adds more devices (module arguments, loaded at start and again after a
 * restart). Resolves { env, mic, speaker, pactl(), restart(), kill(), stop() }:
 * env points a program at this server (PULSE_SERVER); mic.play() /
 * mic.silence() choose what the microphone hears; speaker holds the recording
 * of everything played; tone(sink) and recorder(source) feed and record other
 * devices.
 */
export async function startAudio({ modules = [] } = {}) {
  const runtime = mkdtempSync(join(tmpdir(), 'corvane-pulse-'))
  chmodSync(runtime, 0o700)
  const socket = join(runtime, 'pulse', 'native')
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: join(runtime, 'pulse'),
    PULSE_SERVER: `unix:${socket}`, PULSE_STATE_PATH: join(runtime, 'state') }
  let log = ''
  let daemon = null
  const pactl = async (...args) => (await run('pactl', args, { env })).stdout
  const launch = async () => {
    daemon = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--disallow-exit',
      '--use-pid-file=no', '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=spk rate=48000',
      '--load=module-null-sink sink_name=tone rate=48000',
      '--load=module-remap-source master=tone.monitor source_name=mic',
      '--load=module-always-sink', ...modules.map((m) => `--load=${m}`)], { env, stdio: ['ignore', 'ignore', 'pipe'] })
    daemon.stderr.on('data', (d) => { log = (log + d).slice(-4000) })
    await waitUntil(async () => existsSync(socket) && (await pactl('info').then(() => true, () => false)), 'PulseAudio')
    await pactl('set-default-sink', 'spk')
    await pactl('set-default-source', 'mic')
  }
  try {
    await launch()
  } catch (err) {
    await stopChild(daemon)
    rmSync(runtime, { recursive: true, force: true })
    throw new Error(`${err.message}\n${log}`)
  }
  // What plays and records goes with the server: after a restart it is
  // started again, the tones where they were.
  let mic, speaker, heardByMic
  const extras = []
  const startStreams = async () => {
    const before = mic
    mic = startTone(env)
    if (before?.frequency) mic.play(before.frequency, before.pattern)
    speaker = startRecorder(env, 'spk.monitor')
    // What the microphone really hears, and when: the tone's own way into the
    // microphone has buffers of its own, so delays are measured from here.
    heardByMic = startRecorder(env, 'mic')
    await waitUntil(() => speaker.samplesSoFar() > 0, 'the speaker recording', 10_000)
  }
  const stopStreams = async () => {
    for (const s of [mic, speaker, heardByMic, ...extras.splice(0)]) await s?.stop()
  }
  await startStreams()
  return {
    env: { PULSE_SERVER: env.PULSE_SERVER },
    get mic() { return mic },
    get speaker() { return speaker },
    get heardByMic() { return heardByMic },
    pactl,
    get log() { return log },
    /** A tone player on another sink, stopped with the server. */
    tone(sink) {
      const t = startTone(env, sink)
      extras.push(t)
      return t
    },
    /** A recording of another source (a sink's monitor), stopped with the server. */
    async recorder(source) {
      const r = startRecorder(env, source)
      extras.push(r)
      await waitUntil(() => r.samplesSoFar() > 0, `the recording of ${source}`, 10_000)
      return r
    },
    /** Ends the server (as a crash would) and leaves it ended. */
    async kill() {
      await stopStreams()
      await stopChild(daemon, 'SIGKILL')
    },
    /** Ends the server and starts it again with the same devices. */
    async restart() {
      await this.kill()
      await launch()
      await startStreams()
    },
    async stop() {
      await stopStreams()
      await stopChild(daemon)
      rmSync(runtime, { recursive: true, force: true })
    },
  }
}

// Feeds the tone sink in 10 ms chunks at real time (pacat's pace), so that a
// change of tone takes effect within a few tens of milliseconds.
function startTone(env, device = 'tone') {
  let frequency = 0
  let onMs = Infinity
  let offMs = 0
  let phase = 0
  let position = 0 // samples since the current pattern began
  let startedAt = null
  const chunk = sampleRate / 100
  const source = new Readable({
    read() {
      const buf = Buffer.alloc(chunk * 2)
      for (let i = 0; i < chunk; i++) {
        const t = (position++ / sampleRate) * 1000
        const period = onMs + offMs
        const sounding = frequency > 0 && (period === Infinity || t % period < onMs)
        phase += (2 * Math.PI * frequency) / sampleRate
        buf.writeInt16LE(sounding ? Math.round(0.5 * 32767 * Math.sin(phase)) : 0, i * 2)
      }
      this.push(buf)
    },
  })
  const player = spawn('pacat', ['--playback', `--device=${device}`, '--raw', '--format=s16le', `--rate=${sampleRate}`,
    '--channels=1', '--latency-msec=30'], { env, stdio: ['pipe', 'ignore', 'ignore'] })
  source.pipe(player.stdin)
  player.stdin.on('error', () => {})
  return {
    /** A sine of frequency Hz, continuous or onMs on / offMs off. */
    play(f, { on = Infinity, off = 0 } = {}) {
      frequency = f
      onMs = on
      offMs = off
      position = 0
      startedAt = Date.now()
    },
    silence() {
      frequency = 0
      startedAt = Date.now()
    },
    get frequency() { return frequency },
    get pattern() { return { on: onMs, off: offMs } },
    get changedAt() { return startedAt },
    async stop() {
      source.unpipe()
      await stopChild(player)
    },
  }
}

function startRecorder(env, device) {
  const chunks = [] // { at: arrival time in ms, samples: Int16Array }
  let total = 0
  const recorder = spawn('parec', [`--device=${device}`, '--raw', '--format=s16le', `--rate=${sampleRate}`,
    '--channels=1', '--latency-msec=20'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  let carry = Buffer.alloc(0)
  recorder.stdout.on('data', (data) => {
    const buf = carry.length ? Buffer.concat([carry, data]) : data
    const whole = buf.length - (buf.length % 2)
    carry = buf.subarray(whole)
    const samples = new Int16Array(whole / 2)
    for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(i * 2)
    chunks.push({ at: Date.now(), samples })
    total += samples.length
    // Keep about ten minutes at most.
    while (chunks.length > 30_000) total -= chunks.shift().samples.length
  })
  return {
    samplesSoFar: () => total,
    /** The samples that arrived between from and to (Date.now() times), as floats. */
    between(from, to = Date.now()) {
      const picked = chunks.filter((c) => c.at >= from && c.at <= to)
      const out = new Float32Array(picked.reduce((n, c) => n + c.samples.length, 0))
      let o = 0
      for (const c of picked) for (const s of c.samples) out[o++] = s / 32768
      return out
    },
    /**
     * When sound above level (0..1) first began after from (Date.now()
     * times), estimated from the arrival of the chunk that holds it; null
     * when none has yet.
     */
    onsetAfter(from, level = 0.05) {
      for (const c of chunks) {
        if (c.at < from) continue
        const i = c.samples.findIndex((x) => Math.abs(x) > level * 32768)
        if (i >= 0) return c.at - ((c.samples.length - i) * 1000) / sampleRate
      }
      return null
    },
    /** Waits ms and returns what arrived meanwhile. */
    async listen(ms) {
      const from = Date.now()
      await new Promise((r) => setTimeout(r, ms))
      return this.between(from)
    },
    stop: () => stopChild(recorder),
  }
}

export function rms(samples) {
  let sum = 0
  for (const s of samples) sum += s * s
  return samples.length ? Math.sqrt(sum / samples.length) : 0
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1
    for (; j & bit; bit >>= 1) j ^= bit
    j ^= bit
    if (i < j) {
      ;[re[i], re[j]] = [re[j], re[i]]
      ;[im[i], im[j]] = [im[j], im[i]]
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len
    const wr = Math.cos(angle)
    const wi = Math.sin(angle)
    for (let i = 0; i < n; i += len) {
      let cr = 1
      let ci = 0
      for (let k = 0; k < len / 2; k++) {
        const a = i + k
        const b = a + len / 2
        const tr = re[b] * cr - im[b] * ci
        const ti = re[b] * ci + im[b] * cr
        re[b] = re[a] - tr
        im[b] = im[a] - ti
        re[a] += tr
        im[a] += ti
        const next = cr * wr - ci * wi
        ci = cr * wi + ci * wr
        cr = next
      }
    }
  }
}

/**
 * The power spectrum of samples averaged over Hann-windowed frames of size
 * (a power of two), as { power: Float64Array, binHz }.
 */
export function spectrum(samples, size = 8192) {
  const power = new Float64Array(size / 2)
  let frames = 0
  for (let start = 0; start + size <= samples.length; start += size / 2) {
    const re = new Float64Array(size)
    const im = new Float64Array(size)
    for (let i = 0; i < size; i++) re[i] = samples[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (size - 1)))
    fft(re, im)
    for (let i = 0; i < size / 2; i++) power[i] += re[i] * re[i] + im[i] * im[i]
    frames += 1
  }
  if (frames) for (let i = 0; i < power.length; i++) power[i] /= frames
  return { power, binHz: sampleRate / size }
}

/** The strongest frequency (Hz) between lo and hi, and its share of the power there. */
export function dominantFrequency(samples, { lo = 100, hi = 4000 } = {}) {
  const { power, binHz } = spectrum(samples)
  let best = -1
  let total = 0
  for (let i = Math.ceil(lo / binHz); i <= Math.floor(hi / binHz) && i < power.length; i++) {
    total += power[i]
    if (best < 0 || power[i] > power[best]) best = i
  }
  if (best < 0 || total === 0) return { hz: 0, share: 0 }
  // The tone's power spreads over a few bins under the window.
  const near = power[best] + (power[best - 1] || 0) + (power[best + 1] || 0)
  return { hz: best * binHz, share: near / total }
}

/** True when samples carry a tone of hz (±tolerance) above the level floor. */
export function hasTone(samples, hz, { tolerance = 15, floor = 0.003 } = {}) {
  if (rms(samples) < floor) return false
  const { hz: found, share } = dominantFrequency(samples)
  return Math.abs(found - hz) <= tolerance && share > 0.3
}

/**
 * The power of samples at hz, in dB relative to a full-scale sine: the
 * spectrum's bins within 10 Hz of hz, scaled by the Hann window's gain. Far
 * below a tone's own level when it is absent (the floor is the signal's other
 * content leaking into those bins), so two such figures of one tone, taken at
 * two places of its way, say how much of it was lost in between.
 */
export function toneLevel(samples, hz) {
  const size = 8192
  const { power, binHz } = spectrum(samples, size)
  let sum = 0
  for (let i = Math.max(1, Math.floor((hz - 10) / binHz)); i <= Math.ceil((hz + 10) / binHz) && i < power.length; i++) sum += power[i]
  // A full-scale sine peaks at size/2 · 1/2 under a Hann window (coherent
  // gain 1/2), and the window spreads that power over 1.5 bins.
  const fullScale = (size / 4) ** 2 * 1.5
  return 10 * Math.log10(Math.max(sum, 1e-20) / fullScale)
}

/**
 * The echo of a laptop: whatever the speaker sink "spk" plays also reaches the
 * microphone, gainDb down, after the sound server's own loopback delay, mixed
 * with whatever the microphone hears already (the near end's voice). Resolves
 * { stop() }, which takes the path away again.
 */
export async function startEcho(audio, { gainDb = -6, latencyMs = 40 } = {}) {
  const module = (await audio.pactl('load-module', 'module-loopback', 'source=spk.monitor', 'sink=tone',
    `latency_msec=${latencyMs}`, 'source_dont_move=true', 'sink_dont_move=true', 'remix=false')).trim()
  // The loopback makes its stream once the source has started.
  let input
  await waitUntil(async () => {
    const blocks = (await audio.pactl('list', 'sink-inputs')).split(/\n(?=\S)/)
    input = blocks.find((b) => new RegExp(`Owner Module: ${module}\\b`).test(b))?.match(/#(\d+)/)?.[1]
    return Boolean(input)
  }, 'the echo loopback\'s stream')
  // As a linear factor: a leading minus would read as a change to the current volume.
  await audio.pactl('set-sink-input-volume', input, (10 ** (gainDb / 20)).toFixed(4))
  return { stop: () => audio.pactl('unload-module', module) }
}

/**
 * How many playback and capture streams the server has from clients whose
 * application name is name (the shell's call pipelines call themselves
 * "Corvane call").
 */
export async function streamsOf(audio, name) {
  let count = 0
  for (const kind of ['sink-inputs', 'source-outputs']) {
    const text = await audio.pactl('list', kind)
    count += text.split(/\n(?=\S)/).filter((block) => block.includes(`application.name = "${name}"`)).length
  }
  return count
}

/**
 * The `media.role` of each stream of the client named name, playback streams
 * first ("playback:phone", "capture:phone"; "playback:" when it has none).
 */
export async function streamRolesOf(audio, name) {
  const roles = []
  for (const [kind, label] of [['sink-inputs', 'playback'], ['source-outputs', 'capture']]) {
    const text = await audio.pactl('list', kind)
    for (const block of text.split(/\n(?=\S)/)) {
      if (!block.includes(`application.name = "${name}"`)) continue
      roles.push(`${label}:${(/media\.role = "([^"]*)"/.exec(block) || [])[1] ?? ''}`)
    }
  }
  return roles
}

// The programs recording from the sound server (its source outputs), by
// application name. Left out: this harness's own recorders ("parec") and the
// remapped microphone's reading of its tone sink, which has no application.
export async function recordersOf(audio) {
  const text = await audio.pactl('list', 'source-outputs')
  return text.split(/\n(?=\S)/)
    .map((block) => (/application\.name = "([^"]*)"/.exec(block) || [])[1])
    .filter((name) => name && name !== 'parec')
}
