// The page-side peer connection of the shell, run against a fake shell: the
// logic that the end-to-end tests reach only indirectly (the signalling state
// machine, events that overtake a reply, DTMF timing, the enabled flag, the
// level that Web Audio sources follow). The real shell and media are in
// calls.test.js.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import vm from 'node:vm'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const shimSource = readFileSync(fileURLToPath(new URL('../../shell/webrtc/shim/rtc-shim.js', import.meta.url)), 'utf8')

class FakeTrack {
  constructor(kind = 'audio') {
    this.kind = kind
    this.on = true
  }
  get enabled() { return this.on }
  set enabled(value) { this.on = value }
  stop() {}
}

class FakeStream {
  constructor(tracks = []) { this.tracks = tracks }
  getAudioTracks() { return this.tracks.filter((t) => t.kind === 'audio') }
  getTracks() { return this.tracks }
}

class FakeAudioContext {
  constructor() { this.currentTime = 0 }
  createMediaStreamDestination() { return { stream: new FakeStream([new FakeTrack()]) } }
  createConstantSource() {
    return {
      offset: { value: 0, setValueAtTime(v) { this.value = v } },
      started: false,
      start() { this.started = true },
      stop() { this.started = false },
      connect() {},
      disconnect() {},
    }
  }
  createMediaStreamSource() { return 'engine source' }
}

// What the shell answers getStats with: one entry of each kind.
const statsEntries = ['codec', 'inbound-rtp', 'outbound-rtp', 'remote-inbound-rtp', 'remote-outbound-rtp', 'transport', 'candidate-pair']
  .map((type) => ({ id: `${type}-1`, type, timestamp: 1797179640000 }))

// A shell that records every message and answers from a table; `before`
// lets a test push events to the page ahead of a reply, as the real shell's
// separate channels may.
function fakeShell() {
  const shell = { sent: [], before: {}, fail: {} }
  const answers = {
    create: () => ({ pc: 7 }),
    createOffer: () => ({ type: 'offer', sdp: 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\n' }),
    createAnswer: () => ({ type: 'answer', sdp: 'v=0\r\nanswer\r\n' }),
    setLocalDescription: (m) => ({ type: m.type, sdp: m.sdp }),
    getStats: () => ({ stats: statsEntries }),
  }
  shell.handler = {
    postMessage(text) {
      const message = JSON.parse(text)
      shell.sent.push(message)
      if (shell.fail[message.op]) return Promise.reject(new Error(shell.fail[message.op]))
      shell.before[message.op]?.(message)
      return Promise.resolve(JSON.stringify((answers[message.op] || (() => ({})))(message)))
    },
  }
  shell.ops = () => shell.sent.map((m) => m.op)
  return shell
}

function loadShim({ shell, engine, webAudio = true } = {}) {
  // Each page gets its own AudioContext class, as the shim patches its prototype.
  const PageAudioContext = class extends FakeAudioContext {}
  const window = {
    webkit: { messageHandlers: { corvaneRtc: shell.handler } },
    RTCPeerConnection: engine,
    PageAudioContext,
  }
  const context = vm.createContext({
    window, console, EventTarget, Event, DOMException, JSON, Promise, Math, Number, String, Array, Object, Map, Set, WeakMap, Boolean,
    AudioContext: webAudio ? PageAudioContext : undefined,
    MediaStream: FakeStream,
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (...a) => clearTimeout(...a),
  })
  vm.runInContext(shimSource, context)
  return window
}

const flush = () => new Promise((r) => setImmediate(r))

describe('installation', () => {
  it('leaves an engine\'s own RTCPeerConnection alone', () => {
    const engine = class EngineConnection {}
    const window = loadShim({ shell: fakeShell(), engine })
    expect(window.RTCPeerConnection).toBe(engine)
    expect(window.__corvaneRtcEvent).toBeUndefined()
  })

  it('still gives calls without Web Audio, with a receiver that has no track', async () => {
    const shell = fakeShell()
    const window = loadShim({ shell, webAudio: false })
    const pc = new window.RTCPeerConnection()
    expect(pc.getReceivers()[0].track).toBe(null)
    await expect(pc.createOffer()).resolves.toMatchObject({ type: 'offer' })
  })

  it('stays out when the shell offers no message handler', () => {
    const window = { webkit: undefined }
    vm.runInContext(shimSource, vm.createContext({ window, AudioContext: FakeAudioContext }))
    expect(window.RTCPeerConnection).toBeUndefined()
  })
})

describe('RTCPeerConnection over the shell', () => {
  let shell, window, pc

  beforeEach(async () => {
    shell = fakeShell()
    window = loadShim({ shell })
    pc = new window.RTCPeerConnection({ iceServers: [{ urls: 'turn:t.example', username: 'u', credential: 'p' }], iceTransportPolicy: 'relay' })
    await flush()
  })

  it('creates the native side with the ICE configuration', () => {
    expect(shell.sent[0]).toEqual({ op: 'create', iceServers: [{ urls: ['turn:t.example'], username: 'u', credential: 'p' }], iceTransportPolicy: 'relay' })
  })

  it('runs offer and answer through the signalling states, with plain descriptions', async () => {
    const states = []
    pc.addEventListener('signalingstatechange', () => states.push(pc.signalingState))
    const offer = await pc.createOffer({ offerToReceiveAudio: true })
    await pc.setLocalDescription(offer)
    expect(pc.signalingState).toBe('have-local-offer')
    await pc.setRemoteDescription({ type: 'answer', sdp: 'v=0\r\nremote\r\n' })
    expect(states).toEqual(['have-local-offer', 'stable'])
    expect(pc.remoteDescription.sdp).toBe('v=0\r\nremote\r\n')
    expect(shell.ops()).toEqual(['create', 'createOffer', 'setLocalDescription', 'setRemoteDescription'])
    expect(shell.sent.slice(1).every((m) => m.pc === 7)).toBe(true)
  })

  it.each([
    { name: 'an answer in stable', run: (p) => p.setRemoteDescription({ type: 'answer', sdp: 'v=0' }), error: 'InvalidStateError' },
    { name: 'createAnswer without an offer', run: (p) => p.createAnswer(), error: 'InvalidStateError' },
    { name: 'a rollback', run: (p) => p.setLocalDescription({ type: 'rollback', sdp: '' }), error: 'InvalidAccessError' },
  ])('refuses $name', async ({ run, error }) => {
    await expect(run(pc)).rejects.toMatchObject({ name: error })
  })

  it('turns a refusal of the shell into an OperationError', async () => {
    shell.fail.setRemoteDescription = 'the peer offers no audio codec in common (Opus, PCMU or PCMA)'
    await expect(pc.setRemoteDescription({ type: 'offer', sdp: 'v=0' })).rejects.toMatchObject({
      name: 'OperationError', message: 'the peer offers no audio codec in common (Opus, PCMU or PCMA)',
    })
    expect(pc.signalingState).toBe('stable')
  })

  it('holds back candidates that overtake the local description, then ends with a null candidate', async () => {
    const full = 'v=0\r\na=mid:audio0\r\na=candidate:1 1 UDP 2015363327 10.66.0.1 40000 typ host\r\n'
    shell.before.setLocalDescription = () => {
      window.__corvaneRtcEvent(7, { type: 'gathering', state: 'gathering', sdp: 'v=0\r\n' })
      window.__corvaneRtcEvent(7, { type: 'icecandidate', candidate: 'candidate:1 1 UDP 2015363327 10.66.0.1 40000 typ host', sdpMLineIndex: 0, sdp: full })
      window.__corvaneRtcEvent(7, { type: 'gathering', state: 'complete', sdp: full })
    }
    const seen = []
    pc.onicecandidate = (e) => seen.push(e.candidate && { candidate: e.candidate.candidate, mid: e.candidate.sdpMid })
    await pc.setLocalDescription(await pc.createOffer())
    expect(pc.iceGatheringState).toBe('complete')
    expect(pc.localDescription.sdp).toBe(full)
    expect(seen).toEqual([{ candidate: 'candidate:1 1 UDP 2015363327 10.66.0.1 40000 typ host', mid: 'audio0' }, null])
  })

  it('reports ICE and connection states, and gives a track event with a stream', async () => {
    const events = []
    pc.oniceconnectionstatechange = () => events.push(`ice ${pc.iceConnectionState}`)
    pc.addEventListener('connectionstatechange', () => events.push(`pc ${pc.connectionState}`))
    pc.ontrack = (e) => events.push(`track ${e.streams.length} ${e.track.kind}`)
    window.__corvaneRtcEvent(7, { type: 'iceconnection', state: 'connected' })
    window.__corvaneRtcEvent(7, { type: 'connection', state: 'connected' })
    window.__corvaneRtcEvent(7, { type: 'track' })
    window.__corvaneRtcEvent(8, { type: 'iceconnection', state: 'failed' }) // another connection's
    expect(events).toEqual(['ice connected', 'pc connected', 'track 1 audio'])
  })

  it('makes Web Audio sources on the remote stream follow the native level, measured only while one does', async () => {
    const stream = new FakeStream(pc.getReceivers().map((r) => r.track))
    const context = new window.PageAudioContext()
    const source = context.createMediaStreamSource(stream)
    const second = context.createMediaStreamSource(stream)
    expect(source.started).toBe(true)
    window.__corvaneRtcEvent(7, { type: 'level', rms: -20 })
    expect(source.offset.value).toBeCloseTo(0.1, 6)
    window.__corvaneRtcEvent(7, { type: 'level', rms: -200 })
    expect(source.offset.value).toBe(0)
    expect(context.createMediaStreamSource(new FakeStream([new FakeTrack()]))).toBe('engine source')
    const watching = () => shell.sent.filter((m) => m.op === 'watchLevel').map((m) => m.enabled)
    source.disconnect()
    source.disconnect()
    await flush()
    expect(watching()).toEqual([true])
    second.disconnect()
    await flush()
    expect(watching()).toEqual([true, false])
  })

  it('sends the local track\'s enabled flag as the native mute', async () => {
    const track = new FakeTrack()
    pc.addTrack(track, new FakeStream([track]))
    track.enabled = false
    track.enabled = true
    await flush()
    expect(shell.sent.filter((m) => m.op === 'setSending').map((m) => m.enabled)).toEqual([false, true])
    expect(track.enabled).toBe(true)
  })

  it.each([
    { what: 'the connection', stats: (pc) => pc.getStats(), left: [] },
    { what: 'the sender', stats: (pc, sender) => sender.getStats(), left: ['inbound-rtp', 'remote-outbound-rtp'] },
    { what: 'the sent track', stats: (pc, sender) => pc.getStats(sender.track), left: ['inbound-rtp', 'remote-outbound-rtp'] },
    { what: 'the receiver', stats: (pc) => pc.getReceivers()[0].getStats(), left: ['outbound-rtp', 'remote-inbound-rtp'] },
    { what: 'the received track', stats: (pc) => pc.getStats(pc.getReceivers()[0].track), left: ['outbound-rtp', 'remote-inbound-rtp'] },
  ])('getStats of $what is a report of the shell\'s entries by id, less the other direction\'s', async ({ stats, left }) => {
    const track = new FakeTrack()
    const sender = pc.addTrack(track, new FakeStream([track]))
    const report = await stats(pc, sender)
    const types = statsEntries.map((e) => e.type).filter((t) => !left.includes(t))
    expect([...report.keys()]).toEqual(types.map((t) => `${t}-1`))
    expect(report.get('codec-1')).toEqual(statsEntries[0])
    expect(report.constructor.name).toBe('RTCStatsReport')
    expect(shell.sent.at(-1)).toEqual({ op: 'getStats', pc: 7 })
  })

  it('getStats of a closed connection is an empty report, asked of nobody', async () => {
    pc.close()
    const report = await pc.getStats()
    expect(report.size).toBe(0)
    expect(shell.ops()).not.toContain('getStats')
  })

  it('closes once, on the native side too, and refuses work afterwards', async () => {
    pc.close()
    pc.close()
    await flush()
    expect(shell.ops().filter((op) => op === 'close')).toEqual(['close'])
    expect(pc.signalingState).toBe('closed')
    await expect(pc.createOffer()).rejects.toMatchObject({ name: 'InvalidStateError' })
    window.__corvaneRtcEvent(7, { type: 'iceconnection', state: 'failed' })
    expect(pc.iceConnectionState).toBe('closed')
  })
})

// A desk phone's offer: Opus with telephone-event at 8000 Hz only.
const offerWithEvents = 'v=0\r\nm=audio 4000 RTP/AVP 107 101\r\na=rtpmap:107 opus/48000/2\r\n' +
  'a=rtpmap:101 telephone-event/8000\r\n'
const offerWithoutEvents = 'v=0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n'

describe('DTMF sender', () => {
  let shell, pc, dtmf

  let window

  async function answer(offer) {
    await pc.setRemoteDescription({ type: 'offer', sdp: offer })
    await pc.setLocalDescription(await pc.createAnswer())
    window.__corvaneRtcEvent(7, { type: 'connection', state: 'connected' })
  }

  beforeEach(async () => {
    vi.useFakeTimers()
    shell = fakeShell()
    window = loadShim({ shell })
    pc = new window.RTCPeerConnection()
    await vi.advanceTimersByTimeAsync(0)
    dtmf = pc.addTrack(new FakeTrack(), new FakeStream()).dtmf
  })

  afterEach(() => vi.useRealTimers())

  it.each([
    { when: 'before any negotiation', offer: null, can: false },
    { when: 'after an offer without telephone-event', offer: offerWithoutEvents, can: false },
    { when: 'after an offer with telephone-event at 8000 Hz only', offer: offerWithEvents, can: true },
  ])('canInsertDTMF is $can $when, as in browsers', async ({ offer, can }) => {
    if (offer) await answer(offer)
    expect(dtmf.canInsertDTMF).toBe(can)
    if (can) return
    expect(() => dtmf.insertDTMF('5')).toThrow(expect.objectContaining({ name: 'InvalidStateError' }))
    await vi.advanceTimersByTimeAsync(500)
    expect(shell.ops()).not.toContain('dtmf')
  })

  it('plays tones one by one with their gaps, pauses 2 s at a comma, and ends with an empty tone', async () => {
    await answer(offerWithEvents)
    const changes = []
    dtmf.ontonechange = (e) => changes.push([e.tone, Date.now()])
    const start = Date.now()
    dtmf.insertDTMF('1,#', 160, 80)
    expect(dtmf.toneBuffer).toBe('1,#')
    await vi.advanceTimersByTimeAsync(0)
    expect(dtmf.toneBuffer).toBe(',#')
    await vi.advanceTimersByTimeAsync(3000)
    expect(changes.map(([tone, at]) => [tone, at - start])).toEqual([['1', 0], [',', 240], ['#', 2240], ['', 2480]])
    expect(shell.sent.filter((m) => m.op === 'dtmf').map((m) => [m.tone, m.duration])).toEqual([['1', 160], ['#', 160]])
  })

  it.each([
    { duration: 10, sent: 40 },
    { duration: 10_000, sent: 6000 },
    { duration: undefined, sent: 100 },
  ])('keeps a duration of $duration ms within bounds ($sent ms)', async ({ duration, sent }) => {
    await answer(offerWithEvents)
    dtmf.insertDTMF('5', duration)
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.sent.find((m) => m.op === 'dtmf').duration).toBe(sent)
  })

  it('holds digits pressed before the media path is up, and sends them once it is', async () => {
    await pc.setRemoteDescription({ type: 'offer', sdp: offerWithEvents })
    await pc.setLocalDescription(await pc.createAnswer())
    window.__corvaneRtcEvent(7, { type: 'connection', state: 'connecting' })
    dtmf.insertDTMF('15', 160, 80)
    await vi.advanceTimersByTimeAsync(1000)
    expect(shell.ops()).not.toContain('dtmf')
    expect(dtmf.toneBuffer).toBe('15')
    window.__corvaneRtcEvent(7, { type: 'connection', state: 'connected' })
    await vi.advanceTimersByTimeAsync(1000)
    expect(shell.sent.filter((m) => m.op === 'dtmf').map((m) => m.tone)).toEqual(['1', '5'])
  })

  it('refuses characters that are not tones', async () => {
    await answer(offerWithEvents)
    expect(() => dtmf.insertDTMF('12E')).toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }))
  })

  it('a new insertDTMF replaces what is still queued', async () => {
    await answer(offerWithEvents)
    dtmf.insertDTMF('123', 100, 70)
    await vi.advanceTimersByTimeAsync(0)
    dtmf.insertDTMF('9', 100, 70)
    await vi.advanceTimersByTimeAsync(1000)
    expect(shell.sent.filter((m) => m.op === 'dtmf').map((m) => m.tone)).toEqual(['1', '9'])
  })
})
