// Local sounds of the page: call-progress cadences, key beeps and a detector
// that notices when a media stream starts to carry sound. Everything is
// synthesised with Web Audio; without it every operation quietly does nothing.

export const TONES = {
  ring: {
    freqs: [400, 450],
    gain: 0.18,
    steps: [
      [0.4, true],
      [0.2, false],
      [0.4, true],
      [2, false],
    ],
  },
  // The one short beep before an intercom call is answered by itself.
  intercom: {
    freqs: [880],
    gain: 0.15,
    steps: [
      [0.2, true],
      [30, false],
    ],
  },
  ringback: {
    freqs: [425],
    gain: 0.12,
    steps: [
      [1, true],
      [4, false],
    ],
  },
}

// The twelve-key keypad of ITU-T Q.23: [low group, high group] in Hz.
export const DTMF_FREQS = {
  1: [697, 1209],
  2: [697, 1336],
  3: [697, 1477],
  4: [770, 1209],
  5: [770, 1336],
  6: [770, 1477],
  7: [852, 1209],
  8: [852, 1336],
  9: [852, 1477],
  '*': [941, 1209],
  0: [941, 1336],
  '#': [941, 1477],
}

export const DETECTOR_INTERVAL_MS = 100
export const DETECTOR_THRESHOLD = 0.02
export const DETECTOR_READINGS = 3
const DETECTOR_FFT_SIZE = 1024
const BEEP_GAIN = 0.12
// An exponential ramp cannot reach zero, so the beep fades to this instead.
const BEEP_FLOOR = 0.001

// Root mean square of one block of time-domain samples.
export function rms(samples) {
  let sum = 0
  for (const s of samples) sum += s * s
  return Math.sqrt(sum / samples.length)
}

// A reading at exactly the threshold still counts as quiet.
export function isLoud(level) {
  return level > DETECTOR_THRESHOLD
}

function noop() {}

// outputFor(name), when given, names the output device a cadence plays on
// ('' for the default, null to leave the context as it is): the ring may go
// to other speakers than the call. ringer, when given, plays the ring instead
// of Web Audio ({ play() -> Promise, stop() }); when its play() fails, the
// ring falls back to Web Audio.
export function ToneGenerator({ outputFor = null, ringer = null } = {}) {
  let ctx = null
  let current = null
  // Beeps still sounding and detectors still listening: while any is, the
  // context must keep running.
  let beeps = 0
  let detectors = 0
  let asleep = false

  function routeTo(name) {
    const id = outputFor ? outputFor(name) : null
    if (id === null || id === undefined || typeof ctx.setSinkId !== 'function' || ctx.sinkId === id) return
    Promise.resolve(ctx.setSinkId(id)).catch(noop)
  }

  // A refused resumption is not worth reporting: the next sound asks again.
  // A suspension asked for may not show in `state` yet.
  function resumeIfSuspended() {
    if (ctx.state === 'suspended' || asleep) {
      asleep = false
      Promise.resolve(ctx.resume()).catch(noop)
    }
  }

  // A running context renders silence through the whole call and holds an
  // audio thread and a stream at the sound server; suspended, it costs
  // nothing, and the next sound resumes it. The browser runs the two requests
  // in order, so a resumption asked for after this one wins.
  function suspendWhenQuiet() {
    const sounding = current && !current.elsewhere
    if (!ctx || sounding || beeps > 0 || detectors > 0 || typeof ctx.suspend !== 'function') return
    asleep = true
    Promise.resolve(ctx.suspend()).catch(noop)
  }

  // Resumed here, inside the user's gesture, the context is allowed to sound
  // later without one.
  function unlock() {
    if (!awake()) return
    suspendWhenQuiet()
  }

  function awake() {
    const Ctor = globalThis.AudioContext || globalThis.webkitAudioContext
    if (!Ctor) return false
    if (!ctx) ctx = new Ctor()
    resumeIfSuspended()
    return true
  }

  function startBurst(tone, seconds) {
    const out = ctx.createGain()
    out.gain.value = tone.gain
    out.connect(ctx.destination)
    const oscillators = tone.freqs.map((freq) => {
      const osc = ctx.createOscillator()
      osc.type = 'sine'
      osc.frequency.value = freq
      osc.connect(out)
      osc.start()
      osc.stop(ctx.currentTime + seconds)
      return osc
    })
    return { out, oscillators }
  }

  function playElsewhere(name) {
    const playback = { name, elsewhere: true }
    current = playback
    // Asked at once, never later: a stop sent right after must reach the
    // ringer after this start, not before it.
    let started
    try {
      started = Promise.resolve(ringer.play())
    } catch (err) {
      started = Promise.reject(err)
    }
    started.catch((err) => {
      console.warn('Ring plays in the page instead:', err?.message ?? String(err))
      if (current !== playback) return
      current = null
      playHere(name)
    })
  }

  function play(name) {
    if (current && current.name === name) return
    if (name === 'ring' && ringer) {
      stop()
      playElsewhere(name)
      return
    }
    playHere(name)
  }

  function playHere(name) {
    if (!ctx) return
    if (current && current.name === name) return
    silence()
    resumeIfSuspended()
    const tone = TONES[name]
    if (!tone) return
    routeTo(name)
    const playback = { name, timer: null, nodes: [], step: 0 }
    current = playback
    const runStep = () => {
      const [seconds, sounding] = tone.steps[playback.step % tone.steps.length]
      if (sounding) playback.nodes.push(startBurst(tone, seconds))
      playback.step += 1
      playback.timer = setTimeout(runStep, seconds * 1000)
    }
    runStep()
  }

  function stop() {
    silence()
    suspendWhenQuiet()
  }

  function silence() {
    if (!current) return
    if (current.elsewhere) {
      current = null
      ringer.stop()
      return
    }
    clearTimeout(current.timer)
    for (const burst of current.nodes) {
      for (const osc of burst.oscillators) {
        try {
          osc.stop()
        } catch {
          // Some engines refuse to stop an oscillator that has already ended.
        }
      }
      burst.out.disconnect()
    }
    current = null
  }

  function playDtmf(key, duration = 0.14) {
    // A key press is a gesture: it unlocks the context even for a key
    // without a tone.
    if (!awake()) return
    if (!Object.hasOwn(DTMF_FREQS, key)) return suspendWhenQuiet()
    const now = ctx.currentTime
    const out = ctx.createGain()
    out.gain.setValueAtTime(BEEP_GAIN, now)
    out.gain.exponentialRampToValueAtTime(BEEP_FLOOR, now + duration)
    out.connect(ctx.destination)
    const context = ctx
    const freqs = DTMF_FREQS[key]
    freqs.forEach((freq, i) => {
      const osc = ctx.createOscillator()
      osc.type = 'sine'
      osc.frequency.setValueAtTime(freq, now)
      osc.connect(out)
      osc.start(now)
      osc.stop(now + duration)
      if (i > 0) return
      beeps += 1
      osc.onended = () => {
        if (context !== ctx) return // closed since: the count went with it
        beeps -= 1
        suspendWhenQuiet()
      }
    })
  }

  function onSound(stream, callback) {
    if (!ctx || !stream || stream.getAudioTracks().length === 0) return noop
    const source = ctx.createMediaStreamSource(stream)
    const analyser = ctx.createAnalyser()
    analyser.fftSize = DETECTOR_FFT_SIZE
    // Not connected to the output: listening must not make a sound.
    source.connect(analyser)
    const buffer = new Float32Array(DETECTOR_FFT_SIZE)
    const context = ctx
    let loud = 0
    let timer = null
    detectors += 1
    const stopDetector = () => {
      if (timer === null) return
      clearInterval(timer)
      timer = null
      source.disconnect()
      if (context !== ctx) return
      detectors -= 1
      suspendWhenQuiet()
    }
    timer = setInterval(() => {
      analyser.getFloatTimeDomainData(buffer)
      loud = isLoud(rms(buffer)) ? loud + 1 : 0
      if (loud >= DETECTOR_READINGS) {
        stopDetector()
        callback()
      }
    }, DETECTOR_INTERVAL_MS)
    return stopDetector
  }

  // Every context holds an output stream at the sound server until it is
  // closed, so the owner closes it when its sounds are no longer wanted. A
  // later sound opens a new one.
  function close() {
    silence()
    if (!ctx) return
    const old = ctx
    ctx = null
    beeps = 0
    detectors = 0
    asleep = false
    Promise.resolve(old.close?.()).catch(noop)
  }

  return { unlock, play, stop, playDtmf, onSound, close }
}
