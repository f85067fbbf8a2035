// A recording stand-in for Web Audio: every node the code creates is kept,
// with what was connected, started, stopped and scheduled, so tests can read
// back exactly what would have sounded.

class FakeParam {
  constructor(value = 0) {
    this.value = value
    this.events = []
  }
  setValueAtTime(value, time) {
    this.events.push({ type: 'set', value, time })
  }
  exponentialRampToValueAtTime(value, time) {
    this.events.push({ type: 'exp', value, time })
  }
}

class FakeNode {
  constructor(ctx, kind) {
    this.ctx = ctx
    this.kind = kind
    this.outputs = []
    this.disconnected = false
    ctx.nodes.push(this)
  }
  connect(target) {
    this.outputs.push(target)
    return target
  }
  disconnect() {
    this.disconnected = true
    this.outputs = []
  }
}

class FakeOscillator extends FakeNode {
  constructor(ctx) {
    super(ctx, 'oscillator')
    this.type = 'sine'
    this.frequency = new FakeParam(440)
    this.startedAt = null
    this.stopCalls = []
  }
  start(when = this.ctx.currentTime) {
    this.startedAt = when
  }
  stop(when) {
    // An engine may refuse to stop an oscillator a second time.
    if (this.ctx.refuseSecondStop && this.stopCalls.length > 0) throw new Error('InvalidStateError')
    this.stopCalls.push(when)
  }
}

class FakeAnalyser extends FakeNode {
  constructor(ctx) {
    super(ctx, 'analyser')
    this.fftSize = 2048
    this.readings = 0
  }
  // Fills the block with a constant level taken from the context's script.
  getFloatTimeDomainData(buffer) {
    const level = this.ctx.levels.length ? this.ctx.levels.shift() : 0
    buffer.fill(level)
    this.readings += 1
  }
}

export class FakeAudioContext {
  static instances = []
  constructor() {
    this.state = FakeAudioContext.initialState
    this.currentTime = 0
    this.nodes = []
    this.resumeCalls = 0
    this.levels = []
    this.refuseSecondStop = false
    this.destination = { kind: 'destination' }
    FakeAudioContext.instances.push(this)
  }
  resume() {
    this.resumeCalls += 1
    if (FakeAudioContext.refuseResume) return Promise.reject(new Error('not allowed'))
    this.state = 'running'
    return Promise.resolve()
  }
  suspend() {
    this.state = 'suspended'
    return Promise.resolve()
  }
  close() {
    this.state = 'closed'
    return Promise.resolve()
  }
  createGain() {
    const node = new FakeNode(this, 'gain')
    node.gain = new FakeParam(1)
    return node
  }
  createOscillator() {
    return new FakeOscillator(this)
  }
  createAnalyser() {
    return new FakeAnalyser(this)
  }
  createMediaStreamSource(stream) {
    const node = new FakeNode(this, 'source')
    node.stream = stream
    return node
  }
  oscillators() {
    return this.nodes.filter((n) => n.kind === 'oscillator')
  }
  gains() {
    return this.nodes.filter((n) => n.kind === 'gain')
  }
}
FakeAudioContext.initialState = 'running'
FakeAudioContext.refuseResume = false

export function installFakeAudio(vi) {
  FakeAudioContext.instances = []
  FakeAudioContext.initialState = 'running'
  FakeAudioContext.refuseResume = false
  vi.stubGlobal('AudioContext', FakeAudioContext)
}

export function fakeStream(audioTracks = 1) {
  const tracks = Array.from({ length: audioTracks }, (_, i) => ({ kind: 'audio', id: `a${i}` }))
  return { getAudioTracks: () => tracks }
}
