// A bare peer connection on each side of a call, without SIP: the page's own
// RTCPeerConnection in the real shell and a browser's in headless Chromium,
// driven step by step from a test that carries the descriptions across.
import { dominantFrequency, rms } from './audio.js'
import { waitFor } from './pbx.js'

// In the browser: a peer connection whose audio codecs are cut to `codec`
// (and telephone-event at that codec's rate, or at `eventRate`); `codec` can
// change mid-call.
export const browserPeerScript = `window.peer = {
  async start(codec) {
    this.pc = new RTCPeerConnection()
    this.pc.ontrack = (e) => { this.remote = e.streams[0] }
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true })
    // addTrack, so that a remote offer's m-line takes this transceiver.
    this.pc.addTrack(mic.getAudioTracks()[0], mic)
    this.codec = codec
  },
  restrict() {
    // Desk phones and PBXs take telephone-event at 8000 Hz beside Opus too.
    const rate = this.eventRate || (this.codec === 'opus' ? 48000 : 8000)
    const wanted = RTCRtpReceiver.getCapabilities('audio').codecs.filter((c) =>
      c.mimeType === 'audio/' + this.codec || (c.mimeType === 'audio/telephone-event' && c.clockRate === rate))
    for (const t of this.pc.getTransceivers()) t.setCodecPreferences(wanted)
  },
  gathered() {
    return new Promise((resolve) => {
      if (this.pc.iceGatheringState === 'complete') return resolve(this.pc.localDescription.sdp)
      this.pc.addEventListener('icegatheringstatechange', () => {
        if (this.pc.iceGatheringState === 'complete') resolve(this.pc.localDescription.sdp)
      })
    })
  },
  async offer() { this.restrict(); await this.pc.setLocalDescription(await this.pc.createOffer()); return this.gathered() },
  // Restarts ICE, as a browser phone does after a change of network: an
  // offer with new credentials, once its new candidates are all gathered.
  // The state may still read "complete" from before when the offer is set.
  async restartIce() {
    const regathered = new Promise((resolve) => {
      const done = () => {
        if (this.pc.iceGatheringState !== 'complete') return
        this.pc.removeEventListener('icegatheringstatechange', done)
        resolve(this.pc.localDescription.sdp)
      }
      this.pc.addEventListener('icegatheringstatechange', done)
    })
    this.pc.restartIce()
    await this.pc.setLocalDescription(await this.pc.createOffer())
    return regathered
  },
  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: 'offer', sdp })
    this.restrict()
    await this.pc.setLocalDescription(await this.pc.createAnswer())
    return this.gathered()
  },
  accept(sdp) { return this.pc.setRemoteDescription({ type: 'answer', sdp }) },
  connected() { return this.pc.connectionState === 'connected' && Boolean(this.remote) },
  setCodec(codec) { this.codec = codec },
  setEventRate(rate) { this.eventRate = rate },
  // Sends keys as RFC 4733 events, as a browser phone does.
  sendDigits(tones) { this.pc.getSenders()[0].dtmf.insertDTMF(tones, 160, 80) },
  // The codecs of the audio that goes out and comes in, as RTP carries them.
  async codecs() {
    const stats = [...(await this.pc.getStats()).values()]
    const of = (type) => {
      const rtp = stats.find((s) => s.type === type && s.kind === 'audio' && s.codecId)
      const codec = rtp && stats.find((s) => s.id === rtp.codecId)
      return codec ? codec.mimeType.replace('audio/', '').toUpperCase() : null
    }
    return { sent: of('outbound-rtp'), received: of('inbound-rtp') }
  },
  close() { this.pc.close() },
}`

// The same steps in the shell's page, on the shell's own RTCPeerConnection.
export const shellPeerScript = `window.peer = {
  async start(config) {
    this.pc = new RTCPeerConnection(config)
    // Every connection state the page was told, in order.
    this.states = []
    this.pc.addEventListener('connectionstatechange', () => this.states.push(this.pc.connectionState))
    // What the shell gave up on: a failed receive path ends up here.
    this.failures = []
    this.pc.addEventListener('mediafailure', (e) => this.failures.push(e.reason || e.message || 'media failed'))
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false })
    this.sender = this.pc.addTrack(mic.getAudioTracks()[0], mic)
  },
  gathered() {
    return new Promise((resolve) => {
      if (this.pc.iceGatheringState === 'complete') return resolve(this.pc.localDescription.sdp)
      this.pc.addEventListener('icegatheringstatechange', () => {
        if (this.pc.iceGatheringState === 'complete') resolve(this.pc.localDescription.sdp)
      })
    })
  },
  async offer() { await this.pc.setLocalDescription(await this.pc.createOffer()); return this.gathered() },
  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: 'offer', sdp })
    await this.pc.setLocalDescription(await this.pc.createAnswer())
    return this.gathered()
  },
  accept(sdp) { return this.pc.setRemoteDescription({ type: 'answer', sdp }) },
  close() { this.pc.close() },
}`

// Runs window.peer.<op>(arg) in the shell and resolves its result.
export const shellPeer = (shell, op, arg) =>
  shell.executeAsync(`const [op, arg] = arguments; const done = arguments[arguments.length - 1]
    Promise.resolve().then(() => window.peer[op](arg)).then((v) => done({ v }), (e) => done({ error: String(e && e.message || e) }))`,
  [op, arg]).then((r) => {
    if (r.error) throw new Error(`shell ${op}: ${r.error}`)
    return r.v
  })
// Runs window.peer.<op>(arg) in a browser page.
export const browserPeer = (page, op, arg) => page.evaluate(([op, arg]) => window.peer[op](arg), [op, arg])

// Both directions at once, judged by frequency: the shell's tone at the
// browser and the browser's at the shell's speaker.
export const hearBothWays = ({ audio, page, shellTone, browserTone, what }) => Promise.all([
  waitFor(async () => {
    const m = await page.evaluate(() => window.corvaneAudio.measure(window.peer.remote, { ms: 1000 }))
    return Math.abs(m.dominantHz - shellTone) < 20 && m.maxRms > 0.02 ? m : null
  }, { message: `${shellTone} Hz at the browser ${what}`, timeout: 10_000 }),
  waitFor(async () => {
    const s = await audio.speaker.listen(1000)
    const f = dominantFrequency(s)
    return rms(s) > 0.01 && Math.abs(f.hz - browserTone) < 15 && f.share > 0.3 ? f : null
  }, { message: `${browserTone} Hz from the shell's speaker ${what}`, timeout: 10_000 }),
])

