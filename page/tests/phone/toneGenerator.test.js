import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ToneGenerator, isLoud, rms } from '../../src/phone/toneGenerator.js'
import { FakeAudioContext, fakeStream, installFakeAudio } from './fakeAudio.js'

beforeEach(() => {
  vi.useFakeTimers()
  installFakeAudio(vi)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

function unlocked() {
  const tones = ToneGenerator()
  tones.unlock()
  return { tones, ctx: FakeAudioContext.instances[0] }
}

// Bursts as the code built them: gain node, its frequencies and the page-clock
// time (ms) at which they started.
function bursts(ctx) {
  return ctx.gains().map((gain) => {
    const oscs = ctx.oscillators().filter((o) => o.outputs.includes(gain))
    return { gain, oscs, freqs: oscs.map((o) => o.frequency.value), at: gain.createdAtMs }
  })
}

// Stamp each node with the fake clock so burst start times can be read back.
function stampCreation(ctx) {
  const original = ctx.createGain.bind(ctx)
  ctx.createGain = () => {
    const node = original()
    node.createdAtMs = Date.now() - t0
    ctx.currentTime = (Date.now() - t0) / 1000
    return node
  }
}
let t0 = 0

describe('cadence tones', () => {
  it.each([
    { name: 'ring', freqs: [400, 450], gain: 0.18, starts: [0, 600, 3000, 3600, 6000], lengths: [0.4, 0.4, 0.4, 0.4, 0.4] },
    { name: 'ringback', freqs: [425], gain: 0.12, starts: [0, 5000, 10000], lengths: [1, 1, 1] },
  ])('$name bursts start at $starts ms', ({ name, freqs, gain, starts, lengths }) => {
    const { tones, ctx } = unlocked()
    t0 = Date.now()
    stampCreation(ctx)
    tones.play(name)
    vi.advanceTimersByTime(starts.at(-1) + 1)
    const seen = bursts(ctx)
    expect(seen.map((b) => b.at)).toEqual(starts)
    for (const [i, b] of seen.entries()) {
      expect(b.gain.gain.value).toBe(gain)
      expect(b.gain.outputs).toEqual([ctx.destination])
      expect(b.freqs).toEqual(freqs)
      for (const osc of b.oscs) {
        expect(osc.type).toBe('sine')
        expect(osc.stopCalls[0]).toBeCloseTo(starts[i] / 1000 + lengths[i], 6)
      }
    }
  })

  it('playing the same tone again keeps the cadence where it is', () => {
    const { tones, ctx } = unlocked()
    tones.play('ringback')
    vi.advanceTimersByTime(2500)
    tones.play('ringback')
    vi.advanceTimersByTime(2499)
    expect(ctx.gains()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(ctx.gains()).toHaveLength(2)
  })

  it('the other tone cuts the sounding burst and starts from its first step', () => {
    const { tones, ctx } = unlocked()
    tones.play('ringback')
    vi.advanceTimersByTime(300)
    const [ringback] = bursts(ctx)
    tones.play('ring')
    expect(ringback.oscs[0].stopCalls).toHaveLength(2)
    expect(ringback.gain.disconnected).toBe(true)
    const ring = bursts(ctx).slice(1)
    expect(ring).toHaveLength(1)
    expect(ring[0].freqs).toEqual([400, 450])
    // The ringback's own timer is gone: at 5 s only ring bursts have been added.
    vi.advanceTimersByTime(4700)
    expect(bursts(ctx).slice(1).every((b) => b.freqs.length === 2)).toBe(true)
  })

  it('stop silences every burst of the playback, swallows refusals and ends the timer', () => {
    const { tones, ctx } = unlocked()
    ctx.refuseSecondStop = true
    tones.play('ring')
    vi.advanceTimersByTime(3100)
    expect(ctx.gains()).toHaveLength(3)
    expect(() => tones.stop()).not.toThrow()
    expect(ctx.gains().every((g) => g.disconnected)).toBe(true)
    vi.advanceTimersByTime(10_000)
    expect(ctx.gains()).toHaveLength(3)
    expect(vi.getTimerCount()).toBe(0)
    expect(() => tones.stop()).not.toThrow()
  })

  it('play before unlock is dropped, not deferred', () => {
    const tones = ToneGenerator()
    tones.play('ring')
    tones.unlock()
    vi.advanceTimersByTime(5000)
    expect(FakeAudioContext.instances[0].nodes).toHaveLength(0)
  })

  it.each([
    { op: 'unlock', run: (t) => t.unlock() },
    { op: 'play', run: (t) => t.play('ring') },
    { op: 'playDtmf', run: (t) => t.playDtmf('5') },
  ])('$op resumes a suspended context, and a refused resumption stays quiet', async ({ run }) => {
    FakeAudioContext.initialState = 'suspended'
    FakeAudioContext.refuseResume = true
    const tones = ToneGenerator()
    tones.unlock()
    const ctx = FakeAudioContext.instances[0]
    expect(ctx.resumeCalls).toBe(1)
    run(tones)
    expect(ctx.resumeCalls).toBe(2)
    // A rejected resume must not surface as an unhandled rejection.
    await Promise.resolve()
  })

  it('unlock keeps one context for the life of the generator', () => {
    const tones = ToneGenerator()
    tones.unlock()
    tones.unlock()
    tones.playDtmf('1')
    expect(FakeAudioContext.instances).toHaveLength(1)
  })

  it('close ends the context and the sound playing; a later sound opens a new context', () => {
    const tones = ToneGenerator()
    tones.unlock()
    tones.play('ring')
    const first = FakeAudioContext.instances[0]
    tones.close()
    expect(first.state).toBe('closed')
    expect(vi.getTimerCount()).toBe(0)
    expect(first.gains().every((g) => g.disconnected)).toBe(true)
    tones.close()
    tones.playDtmf('1')
    expect(FakeAudioContext.instances).toHaveLength(2)
    expect(FakeAudioContext.instances[1].state).toBe('running')
  })
})

describe('the ring played elsewhere (the shell\'s ringer)', () => {
  // `refuse` makes the ringer's play() reject, as a shell without GStreamer does.
  function withRinger({ refuse = false } = {}) {
    const ringer = {
      play: vi.fn(() => (refuse ? Promise.reject(new Error('the ring cannot play')) : Promise.resolve())),
      stop: vi.fn(),
    }
    const tones = ToneGenerator({ ringer })
    tones.unlock()
    return { tones, ringer, ctx: FakeAudioContext.instances[0] }
  }

  it.each([
    { name: 'rings there, not in the page', refuse: false, run: (t) => t.play('ring'), plays: 1, stops: 0, ringBursts: 0 },
    { name: 'ringing again keeps the one ring', refuse: false, run: (t) => { t.play('ring'); t.play('ring') }, plays: 1, stops: 0, ringBursts: 0 },
    { name: 'stop ends it there', refuse: false, run: (t) => { t.play('ring'); t.stop(); t.stop() }, plays: 1, stops: 1, ringBursts: 0 },
    { name: 'the other tone ends it there', refuse: false, run: (t) => { t.play('ring'); t.play('ringback') }, plays: 1, stops: 1, ringBursts: 0 },
    { name: 'close ends it there', refuse: false, run: (t) => { t.play('ring'); t.close() }, plays: 1, stops: 1, ringBursts: 0 },
    { name: 'a refused ring plays in the page', refuse: true, run: (t) => t.play('ring'), plays: 1, stops: 0, ringBursts: 1 },
    { name: 'a refusal after the stop plays nothing', refuse: true, run: (t) => { t.play('ring'); t.stop() }, plays: 1, stops: 1, ringBursts: 0 },
  ])('$name', async ({ refuse, run, plays, stops, ringBursts }) => {
    const { tones, ringer, ctx } = withRinger({ refuse })
    run(tones)
    await vi.advanceTimersByTimeAsync(100)
    expect(ringer.play).toHaveBeenCalledTimes(plays)
    expect(ringer.stop).toHaveBeenCalledTimes(stops)
    const live = bursts(ctx).filter((b) => !b.gain.disconnected && b.freqs.length === 2)
    expect(live).toHaveLength(ringBursts)
  })

  it('asks for the ring at once, so that a stop right after reaches the ringer second', () => {
    const { tones, ringer } = withRinger()
    const order = []
    ringer.play.mockImplementation(() => { order.push('play'); return Promise.resolve() })
    ringer.stop.mockImplementation(() => order.push('stop'))
    tones.play('ring')
    tones.stop()
    expect(order).toEqual(['play', 'stop'])
  })

  it('leaves the ringback and key beeps to the page', () => {
    const { tones, ringer, ctx } = withRinger()
    tones.play('ringback')
    tones.playDtmf('5')
    expect(ringer.play).not.toHaveBeenCalled()
    expect(ctx.gains()).toHaveLength(2)
  })
})

describe('key beeps', () => {
  it.each([
    { key: '1', low: 697, high: 1209 },
    { key: '2', low: 697, high: 1336 },
    { key: '3', low: 697, high: 1477 },
    { key: '4', low: 770, high: 1209 },
    { key: '5', low: 770, high: 1336 },
    { key: '6', low: 770, high: 1477 },
    { key: '7', low: 852, high: 1209 },
    { key: '8', low: 852, high: 1336 },
    { key: '9', low: 852, high: 1477 },
    { key: '*', low: 941, high: 1209 },
    { key: '0', low: 941, high: 1336 },
    { key: '#', low: 941, high: 1477 },
  ])('key $key sounds $low + $high Hz for 140 ms', ({ key, low, high }) => {
    // No unlock first: the beep creates the context itself.
    const tones = ToneGenerator()
    const ctx = () => FakeAudioContext.instances[0]
    tones.playDtmf(key)
    expect(FakeAudioContext.instances).toHaveLength(1)
    ctx().currentTime = 0
    const [gain] = ctx().gains()
    expect(gain.gain.events).toEqual([
      { type: 'set', value: 0.12, time: 0 },
      { type: 'exp', value: 0.001, time: 0.14 },
    ])
    expect(gain.outputs).toEqual([ctx().destination])
    const oscs = ctx().oscillators()
    expect(oscs.map((o) => o.frequency.events[0].value)).toEqual([low, high])
    for (const osc of oscs) {
      expect(osc.type).toBe('sine')
      expect(osc.outputs).toEqual([gain])
      expect(osc.startedAt).toBe(0)
      expect(osc.stopCalls).toEqual([0.14])
    }
  })

  it.each(['A', 'D', '', '12', 'toString', undefined])('key %j makes no sound and no error', (key) => {
    const tones = ToneGenerator()
    expect(() => tones.playDtmf(key)).not.toThrow()
    expect(FakeAudioContext.instances[0].nodes).toHaveLength(0)
  })

  it('a beep sounds over a cadence and leaves it running', () => {
    const { tones, ctx } = unlocked()
    tones.play('ringback')
    tones.playDtmf('#')
    tones.stop()
    const beep = ctx.gains()[1]
    expect(beep.disconnected).toBe(false)
  })
})

describe('sound detector', () => {
  it.each([
    { levels: [0.5, 0.5, 0.5], firesAt: 3 },
    { levels: [0.5, 0.5, 0, 0.5, 0.5, 0.5], firesAt: 6 },
    { levels: [0.03, 0.03, 0.01, 0.03, 0.03, 0.01, 0.03, 0.03, 0.03], firesAt: 9 },
    { levels: [Math.fround(0.02), Math.fround(0.02), Math.fround(0.02), Math.fround(0.02)], firesAt: null },
    { levels: [0, 0, 0, 0, 0, 0], firesAt: null },
  ])('readings $levels fire at reading $firesAt', ({ levels, firesAt }) => {
    const { tones, ctx } = unlocked()
    ctx.levels = [...levels]
    const heard = vi.fn()
    tones.onSound(fakeStream(), heard)
    const analyser = ctx.nodes.find((n) => n.kind === 'analyser')
    const source = ctx.nodes.find((n) => n.kind === 'source')
    expect(analyser.fftSize).toBe(1024)
    expect(source.outputs).toEqual([analyser])
    expect(analyser.outputs).toEqual([])
    for (let reading = 1; reading <= levels.length; reading += 1) {
      vi.advanceTimersByTime(100)
      expect(heard).toHaveBeenCalledTimes(firesAt !== null && reading >= firesAt ? 1 : 0)
    }
    if (firesAt !== null) {
      // Fired once, then stopped by itself.
      expect(source.disconnected).toBe(true)
      vi.advanceTimersByTime(1000)
      expect(analyser.readings).toBe(firesAt)
      expect(heard).toHaveBeenCalledTimes(1)
    }
  })

  it.each([
    { level: 0.02, loud: false },
    { level: 0.0200001, loud: true },
    { level: 0.0199999, loud: false },
  ])('a reading of RMS $level is loud: $loud', ({ level, loud }) => {
    expect(isLoud(level)).toBe(loud)
  })

  it('measures RMS over the whole block', () => {
    expect(rms(Float32Array.from([0.5, -0.5, 0.5, -0.5]))).toBeCloseTo(0.5, 7)
    expect(rms(Float32Array.from([1, 0, 0, 0]))).toBeCloseTo(0.5, 7)
  })

  it('the stop function ends the readings and may be called again', () => {
    const { tones, ctx } = unlocked()
    ctx.levels = [1, 1, 1, 1]
    const heard = vi.fn()
    const stop = tones.onSound(fakeStream(), heard)
    vi.advanceTimersByTime(200)
    stop()
    stop()
    vi.advanceTimersByTime(1000)
    expect(heard).not.toHaveBeenCalled()
    expect(ctx.nodes.find((n) => n.kind === 'source').disconnected).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    { why: 'no context yet', unlock: false, stream: fakeStream() },
    { why: 'no stream', unlock: true, stream: null },
    { why: 'a stream without audio', unlock: true, stream: fakeStream(0) },
  ])('with $why it never fires and its stop function is harmless', ({ unlock, stream }) => {
    const tones = ToneGenerator()
    if (unlock) tones.unlock()
    const heard = vi.fn()
    const stop = tones.onSound(stream, heard)
    vi.advanceTimersByTime(2000)
    expect(heard).not.toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
    expect(() => stop()).not.toThrow()
  })

  it('does not resume a suspended context', () => {
    FakeAudioContext.initialState = 'suspended'
    const tones = ToneGenerator()
    tones.unlock()
    const ctx = FakeAudioContext.instances[0]
    const calls = ctx.resumeCalls
    tones.onSound(fakeStream(), () => {})
    expect(ctx.resumeCalls).toBe(calls)
  })
})

describe('a context that sleeps while nothing sounds', () => {
  const beepEnds = (ctx) => ctx.oscillators().forEach((o) => o.onended?.())
  it.each([
    { what: 'unlocked, nothing playing', run: () => {}, state: 'suspended' },
    { what: 'a cadence playing', run: (t) => t.play('ringback'), state: 'running' },
    { what: 'a cadence stopped', run: (t) => { t.play('ring'); t.stop() }, state: 'suspended' },
    { what: 'a cadence replaced by the other', run: (t) => { t.play('ring'); t.play('ringback') }, state: 'running' },
    { what: 'a beep sounding', run: (t) => t.playDtmf('5'), state: 'running' },
    { what: 'a beep ended', run: (t, ctx) => { t.playDtmf('5'); beepEnds(ctx) }, state: 'suspended' },
    { what: 'a beep ended over a cadence', run: (t, ctx) => { t.play('ring'); t.playDtmf('5'); beepEnds(ctx) }, state: 'running' },
    { what: 'a cadence stopped under a beep', run: (t) => { t.play('ring'); t.playDtmf('5'); t.stop() }, state: 'running' },
    { what: 'a detector listening', run: (t) => { t.play('ringback'); t.onSound(fakeStream(), () => {}); t.stop() }, state: 'running' },
    { what: 'a detector stopped', run: (t) => { t.play('ringback'); t.onSound(fakeStream(), () => {})(); t.stop() }, state: 'suspended' },
    { what: 'the ring played elsewhere, a beep ended over it', elsewhere: true, run: (t, ctx) => { t.play('ring'); t.playDtmf('5'); beepEnds(ctx) }, state: 'suspended' },
  ])('$what: $state', ({ run, state, elsewhere = false }) => {
    const tones = ToneGenerator(elsewhere ? { ringer: { play: () => Promise.resolve(), stop() {} } } : {})
    tones.unlock()
    const ctx = FakeAudioContext.instances[0]
    run(tones, ctx)
    expect(ctx.state).toBe(state)
  })

  it('a sound asked for right after a stop resumes the context, whatever its state says yet', () => {
    const { tones, ctx } = unlocked()
    ctx.suspend = () => Promise.resolve() // the state changes later, as in a browser
    tones.play('ring')
    tones.stop()
    const calls = ctx.resumeCalls
    tones.play('ringback')
    expect(ctx.resumeCalls).toBe(calls + 1)
  })
})

describe('without Web Audio', () => {
  it('every operation does nothing, silently', () => {
    vi.stubGlobal('AudioContext', undefined)
    const tones = ToneGenerator()
    const heard = vi.fn()
    expect(() => {
      tones.unlock()
      tones.play('ring')
      tones.playDtmf('5')
      tones.stop()
      tones.onSound(fakeStream(), heard)()
    }).not.toThrow()
    vi.advanceTimersByTime(5000)
    expect(heard).not.toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
  })
})
