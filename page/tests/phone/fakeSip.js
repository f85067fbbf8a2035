// In-process stand-ins for the JsSIP user agent and session. They follow the
// library's own rules where the phone relies on them: a session's end is
// raised synchronously inside terminate, hold and unhold return false while a
// re-INVITE is pending, answer and refer refuse what the library refuses, and
// a local description leaves once, when gathering completes or when a
// candidate's ready() is called, whichever comes first.

import { EventEmitter } from 'events'

export class FakePeerConnection extends EventTarget {
  constructor() {
    super()
    this.receivers = []
    // The audio sender and its DTMF sender, when a test gives one.
    this.senders = []
    this.listeners = 0
    // What getStats() answers with, and how often it was asked.
    this.stats = new Map()
    this.statsReads = 0
  }
  getStats() {
    this.statsReads += 1
    return Promise.resolve(this.stats)
  }
  addEventListener(type, fn) {
    if (type === 'track') this.listeners += 1
    super.addEventListener(type, fn)
  }
  removeEventListener(type, fn) {
    if (type === 'track') this.listeners -= 1
    super.removeEventListener(type, fn)
  }
  getReceivers() {
    return this.receivers
  }
  getSenders() {
    return this.senders
  }
  // A remote track arrives, as the engine reports it.
  addRemoteTrack(stream, track = { kind: 'audio' }) {
    this.receivers.push({ track })
    const event = new Event('track')
    event.streams = stream ? [stream] : []
    event.track = track
    this.dispatchEvent(event)
  }
}

export class FakeSession extends EventEmitter {
  constructor({ direction, user = '101', identity, connection = null }) {
    super()
    this.direction = direction
    this.remote_identity = identity ?? { uri: { user } }
    this.connection = connection
    this.status = direction === 'outgoing' ? 'invite_sent' : 'waiting_for_answer'
    this.calls = []
    this.reinvitePending = false
    this.localHold = false
    this.audioMuted = false
    // Every local description built, in order: { type, candidates, sentBy, readyCalls }.
    this.descriptions = []
  }
  record(name, ...args) {
    this.calls.push([name, ...args])
  }
  answer(options) {
    this.record('answer', options)
    if (this.direction !== 'incoming' || this.status !== 'waiting_for_answer') {
      throw new Error('Invalid status: ' + this.status)
    }
    this.status = 'answered'
    this.connection = new FakePeerConnection()
    this.emit('peerconnection', { peerconnection: this.connection })
  }
  terminate(options) {
    this.record('terminate', options)
    if (this.status === 'terminated') throw new Error('Invalid status: terminated')
    const was = this.status
    this.status = 'terminated'
    if (was === 'invite_sent' || was === '1xx') this.emit('failed', { originator: 'local', cause: 'Canceled', message: null })
    else if (was === 'waiting_for_answer' || was === 'answered') {
      this.replied = options?.status_code ?? 480
      this.emit('failed', { originator: 'local', cause: 'Rejected', message: null })
    } else this.emit('ended', { originator: 'local', cause: 'Terminated', message: null })
  }
  mute(options) {
    this.record('mute', options)
    if (this.failMute) throw new TypeError("Cannot read properties of null (reading 'getSenders')")
    this.audioMuted = true
  }
  unmute(options) {
    this.record('unmute', options)
    this.audioMuted = false
  }
  isMuted() {
    return { audio: this.audioMuted, video: false }
  }
  hold() {
    this.record('hold')
    if (this.status !== 'confirmed' || this.localHold || this.reinvitePending) return false
    this.localHold = true
    return true
  }
  unhold() {
    this.record('unhold')
    if (this.status !== 'confirmed' || !this.localHold || this.reinvitePending) return false
    this.localHold = false
    return true
  }
  renegotiate(options) {
    this.record('renegotiate', options)
    return this.status === 'confirmed' && !this.reinvitePending
  }
  isOnHold() {
    return { local: this.localHold, remote: false }
  }
  sendDTMF(tone, options) {
    this.record('sendDTMF', tone, options)
  }
  refer(target) {
    this.record('refer', target)
    if (!target) throw new TypeError(`Invalid target: ${target}`)
  }
  // Local ICE gathering, as the library reports it. The first candidate opens
  // a description (the offer of an outgoing call, the answer of an incoming
  // one) unless one is still gathering; the handler's ready() sends it, as
  // does the end of gathering, and only the first of them counts.
  openDescription() {
    const d = { type: this.direction === 'outgoing' ? 'offer' : 'answer', candidates: [], sentBy: null, readyCalls: 0 }
    d.send = (by) => {
      if (d.sentBy) return
      d.sentBy = by
      this.emit('sdp', { originator: 'local', type: d.type, sdp: `v=0\r\n${d.candidates.map((c) => `a=candidate:${c}\r\n`).join('')}` })
    }
    d.ready = () => {
      d.readyCalls += 1
      d.send('ready')
    }
    this.descriptions.push(d)
    return d
  }
  gatherCandidate(type = 'host') {
    let d = this.descriptions.at(-1)
    if (!d || d.sentBy) d = this.openDescription()
    d.candidates.push(type)
    this.emit('icecandidate', { candidate: { type, candidate: `candidate:1 1 udp 1 10.66.0.1 5000 typ ${type}` }, ready: d.ready })
  }
  completeGathering() {
    let d = this.descriptions.at(-1)
    if (!d || d.sentBy) d = this.openDescription()
    d.send('gathering')
  }
  // Remote-side happenings, as the library reports them.
  progress(status_code = 180, body = null) {
    this.status = '1xx'
    this.emit('progress', { originator: 'remote', response: { status_code, body } })
  }
  confirm() {
    this.status = 'confirmed'
    this.emit('confirmed', { originator: 'remote' })
  }
  endRemotely() {
    this.status = 'terminated'
    this.emit('ended', { originator: 'remote', cause: 'BYE', message: null })
  }
  failRemotely(cause, message = null) {
    this.status = 'terminated'
    this.emit('failed', { originator: 'remote', cause, message })
  }
}

// A subscription as the library's Subscriber runs it: the test plays the
// PBX's NOTIFYs and its end.
export class FakeSubscriber extends EventEmitter {
  constructor(target, event, accept, options) {
    super()
    Object.assign(this, { target, event, accept, options })
    this.sent = []
  }
  subscribe() {
    this.sent.push('subscribe')
  }
  terminate() {
    this.sent.push('unsubscribe')
  }
  notify(body, { final = false } = {}) {
    this.emit('notify', final, {}, body, 'application/simple-message-summary')
    if (final) this.emit('terminated', 6)
  }
}

export class FakeUA extends EventEmitter {
  static instances = []
  constructor(config) {
    super()
    this.config = config
    this.started = false
    this.stopped = false
    this.calls = []
    this.throwOnCall = null
    this.disconnectOnStop = false
    // The socket, as the library's transport keeps it: open once started,
    // closed (with a "disconnected") when the phone renews it, and open
    // again when the test says so.
    this.socketOpen = false
    this.renewals = []
    this.optionsSent = []
    const ua = this
    this.transport = {
      disconnect() {
        ua.renewals.push('disconnect')
        ua.socketOpen = false
        ua.emit('disconnected', { error: false })
      },
      connect() {
        ua.renewals.push('connect')
      },
    }
    FakeUA.instances.push(this)
  }
  start() {
    this.started = true
    this.socketOpen = true
  }
  isConnected() {
    return this.socketOpen
  }
  // The renewed socket opens and the library registers again.
  reopen() {
    this.socketOpen = true
    this.emit('connected', {})
    this.emit('registered', {})
  }
  // An OPTIONS goes out; the test answers it through the returned emitter.
  sendOptions(target, body, options = {}) {
    const request = new EventEmitter()
    for (const [event, handler] of Object.entries(options.eventHandlers ?? {})) request.on(event, handler)
    this.optionsSent.push({ target, body, request })
    return request
  }
  // Registered from a "registered" event until an "unregistered" or a failed one, as the library keeps it.
  emit(event, ...args) {
    if (event === 'registered') this.registered = true
    if (event === 'unregistered' || event === 'registrationFailed') this.registered = false
    return super.emit(event, ...args)
  }
  isRegistered() {
    return this.registered === true
  }
  subscribe(target, event, accept, options) {
    const subscriber = new FakeSubscriber(target, event, accept, options)
    this.subscribers = [...(this.subscribers ?? []), subscriber]
    return subscriber
  }
  stop() {
    this.stopped = true
    if (this.disconnectOnStop) this.emit('disconnected', {})
  }
  call(target, options) {
    this.calls.push({ target, options })
    if (this.throwOnCall) throw this.throwOnCall
    const session = new FakeSession({ direction: 'outgoing', user: target.slice(4).split('@')[0], connection: new FakePeerConnection() })
    this.emit('newRTCSession', { originator: 'local', session })
    this.lastSession = session
    return session
  }
  // An INVITE from elsewhere; headers maps a header's name to its values.
  offer(user = '101', identity, headers = {}) {
    const session = new FakeSession({ direction: 'incoming', user, identity })
    const request = { getHeaders: (name) => headers[name] ?? [] }
    this.emit('newRTCSession', { originator: 'remote', session, request })
    return session
  }
}

export class FakeWebSocketInterface {
  constructor(url) {
    this.url = url
  }
}

export class FakeMediaStream {
  constructor(tracks = []) {
    this.tracks = tracks
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio')
  }
}
