// The page's telephone: one JsSIP user agent registered as the user's
// extension, at most one call, and the recent-calls list, all shown through
// one reactive record that the interface copies.

import { reactive } from 'vue'
import JsSIP from 'jssip'
import { ToneGenerator } from './toneGenerator.js'
import { ConnectionKeeper } from './connectionKeeper.js'
import { callQuality, readStats } from './callQuality.js'
import { MEDIA_LOST, lastHeard, mediaLost } from './mediaWatch.js'
import { MESSAGE_SUMMARY_EVENT, MESSAGE_SUMMARY_TYPE, SUBSCRIBE_EXPIRES_S, VoicemailWatch } from './voicemail.js'
import {
  DO_NOT_DISTURB_OUTCOME, answeredCodec, asksAutoAnswer, cleanNumber, failureError, failureOutcome, historyEntry,
  isMissedCall, pushHistory,
} from './callRules.js'

export const USER_AGENT = 'Corvane Web Phone'
export const DTMF_REFUSED = 'Keypad tones cannot be sent on this call: the other side does not accept them'
export const TITLE_FLASH_MS = 900
export const DTMF_OPTIONS = Object.freeze({ transportType: 'RFC2833', duration: 160, interToneGap: 80 })
// JsSIP holds the INVITE, and the 200 OK to an incoming call, until ICE
// gathering completes, and Chromium gives up on a STUN or TURN server that
// never answers only after about 40 s of retransmissions. So each local
// description leaves at the latest this long after its first candidate, with
// the candidates gathered by then. Chromium sends its STUN requests at 0, 250
// and 750 ms, so a server that answers at all has answered within the bound;
// the relay's two round trips fit as well. An early server-reflexive
// candidate is no reason to leave sooner: relay candidates may still be on
// their way, and they are what carries a call through a strict NAT.
export const ICE_GATHERING_BOUND_MS = 1000
// How often an active call's quality is measured. The far end's reports,
// which carry the round trip, come about every 5 s.
export const QUALITY_INTERVAL_MS = 2000
// A statistics reading still out after this long is given up for a new one.
export const STATS_STALE_MS = 10_000
// A call's path refresh waits for a pending re-INVITE this often, this many times.
export const PATH_REFRESH_RETRY_MS = 1000
export const PATH_REFRESH_TRIES = 5
// An intercom call is answered this long after it arrives: time for its
// short beep to say that the line is open.
export const AUTO_ANSWER_DELAY_MS = 600
const RING_SIGN = '\u260E '

function noop() {}

function receiverTracks(pc) {
  return pc.getReceivers().map((receiver) => receiver.track).filter(Boolean)
}

// The engine may refuse playback; the call goes on without local playback then.
function startPlayback(el) {
  try {
    const played = el.play()
    if (played && typeof played.catch === 'function') played.catch(noop)
  } catch {
    // Same refusal, thrown instead of rejected by older engines.
  }
}

// microphone() gives the audio constraint of each call (the chosen
// microphone); outputFor(tone) the device each tone plays on; ringer, where
// given, plays the ring in place of the page (see ToneGenerator).
// `onCallEvent` hears what the desktop shows of an incoming call: it rings
// ({ event: 'ringing', callId, caller, number }), is answered
// ({ event: 'answered', callId }), ends ({ event: 'ended', callId }) or rang
// out unanswered ({ event: 'missed', callId, caller, number }).
// doNotDisturb() and autoAnswer() are the user's switches, read as each
// call arrives: the first refuses every incoming call at once, the second
// answers intercom calls by themselves while no call is in progress.
export function SipPhone({
  wsUrl, domain, iceServers, audioElement, microphone = () => true, outputFor = null, ringer = null,
  onCallEvent = noop, doNotDisturb = () => false, autoAnswer = () => false,
}) {
  // `missedCalls` counts the incoming calls missed since the phone was made;
  // `codec` is the one the current or last call settled on; `voicemail` what
  // the mailbox's summary says while registered (voicemail.js), else null.
  const state = reactive({
    status: 'idle', error: null, extension: null, call: null, history: [], missedCalls: 0, codec: null,
    voicemail: null,
  })
  const tones = ToneGenerator({ outputFor, ringer })
  const restingTitle = document.title
  const pcConfig = { iceServers, iceTransportPolicy: 'all' }
  const mediaConstraints = () => ({ audio: microphone(), video: false })

  let ua = null
  let uaHandlers = null
  // Checks the agent's connection and renews it; lives as long as the agent.
  let keeper = null
  // The mailbox's subscription; lives while the agent is registered.
  let voicemail = null
  let session = null
  // Whatever the current call subscribed to, undone in one place when it finishes.
  let callCleanups = []
  let earlyMedia = false
  // Why the call's audio could not go on, when that is why it ends.
  let mediaFailure = null
  // Whether this call already said that it cannot carry keypad tones.
  let dtmfRefused = false
  let detectorStarted = false
  let stopDetector = null
  let flashTimer = null
  // The bound on ICE gathering of the current call: the library's ready() of
  // the local description being built, and the timer that will call it.
  let boundedReady = null
  let gatheringTimer = null
  // The incoming call as the desktop knows it, by a number of this phone's
  // own; null for outgoing calls and between calls.
  let incoming = null
  let incomingSerial = 0

  const element = () => (typeof audioElement === 'function' ? audioElement() : null) || null

  // ---- title flashing -------------------------------------------------------

  function stopTitleFlash() {
    if (flashTimer !== null) clearInterval(flashTimer)
    flashTimer = null
    document.title = restingTitle
  }

  function startTitleFlash(text) {
    stopTitleFlash()
    let on = false
    flashTimer = setInterval(() => {
      on = !on
      document.title = on ? text : restingTitle
    }, TITLE_FLASH_MS)
  }

  // ---- the current call -----------------------------------------------------

  function stopEarlyMediaDetector() {
    if (stopDetector) stopDetector()
    stopDetector = null
  }

  function stopGatheringBound() {
    if (gatheringTimer !== null) clearTimeout(gatheringTimer)
    gatheringTimer = null
  }

  // The library raises every candidate with the ready() of the description it
  // belongs to; a new ready() means a new description, which gets its own bound.
  function boundGathering({ ready }) {
    if (typeof ready !== 'function' || ready === boundedReady) return
    stopGatheringBound()
    boundedReady = ready
    gatheringTimer = setTimeout(() => {
      gatheringTimer = null
      ready()
    }, ICE_GATHERING_BOUND_MS)
  }

  function listen(target, event, handler) {
    target.on(event, handler)
    callCleanups.push(() => target.off(event, handler))
  }

  function routeRemoteAudio(pc) {
    if (!pc) return
    const onTrack = (event) => {
      const stream = event.streams && event.streams[0]
      const el = element()
      if (stream && el) {
        el.srcObject = stream
        startPlayback(el)
      }
    }
    pc.addEventListener('track', onTrack)
    callCleanups.push(() => pc.removeEventListener('track', onTrack))
    // The desktop shell's connection reports a microphone or speaker that
    // it could not keep or open again; a browser's microphone track ends.
    const onMediaFailure = (event) => endForMedia(event.reason || 'Call audio failed')
    pc.addEventListener('mediafailure', onMediaFailure)
    callCleanups.push(() => pc.removeEventListener('mediafailure', onMediaFailure))
  }

  function watchMicrophone(pc) {
    for (const sender of pc?.getSenders?.() ?? []) {
      const track = sender.track
      if (!track || typeof track.addEventListener !== 'function') continue
      const onEnded = () => endForMedia('Microphone unavailable')
      track.addEventListener('ended', onEnded)
      callCleanups.push(() => track.removeEventListener('ended', onEnded))
    }
  }

  // A call that has no sound any more is not left "connected": it ends, the
  // far end gets its BYE (or CANCEL), and the reason shows in the error line
  // and in Recents.
  function endForMedia(reason) {
    if (!session || !state.call || mediaFailure) return
    console.error('[SIP] Call audio lost:', reason)
    mediaFailure = reason
    state.error = `Call failed: ${reason}`
    try {
      session.terminate({ cause: reason })
    } catch {
      // The call is finished below whatever the library says.
    }
    if (session) finishCall(reason)
  }

  // While the call is active its statistics are read every few seconds and
  // `call.quality` follows them; a far end that stays silent on the wire
  // ends the call (mediaWatch.js). A reading that arrives after the call has
  // changed is dropped.
  // The silence is judged on every tick, not only when a reading comes back:
  // a reading that never settles (a stalled connection) must not keep a dead
  // call open, and after STATS_STALE_MS the next one is asked for.
  function watchQuality(s) {
    let previous = null
    let heard = null
    let reading = null // the reading under way: its start
    const timer = setInterval(() => {
      const now = Date.now()
      if (mediaLost(heard, now)) return endForMedia(MEDIA_LOST)
      const pc = s.connection
      if (reading !== null && now - reading < STATS_STALE_MS) return
      if (!pc || typeof pc.getStats !== 'function') return
      const mine = now
      reading = mine
      pc.getStats().then((report) => {
        if (session !== s || !state.call || reading !== mine) return
        const sample = readStats(report)
        state.call.quality = callQuality(sample, previous) ?? state.call.quality
        previous = sample
        const holds = typeof s.isOnHold === 'function' ? s.isOnHold() : {}
        const at = Date.now()
        heard = lastHeard(heard, { received: sample.received, at, held: Boolean(holds.local || holds.remote) })
        if (mediaLost(heard, at)) endForMedia(MEDIA_LOST)
      }).catch(() => {
        // A connection that is closing has no statistics; the call's end follows.
      }).finally(() => {
        if (reading === mine) reading = null
      })
    }, QUALITY_INTERVAL_MS)
    callCleanups.push(() => clearInterval(timer))
  }

  function recordHistory(outcome) {
    if (!state.call) return
    pushHistory(state.history, historyEntry(state.call, outcome, Date.now()))
  }

  function releaseSession() {
    stopEarlyMediaDetector()
    stopGatheringBound()
    boundedReady = null
    for (const undo of callCleanups) undo()
    callCleanups = []
    session = null
  }

  // Whoever listens must not break the phone.
  function tellCallEvent(event) {
    try {
      onCallEvent(event)
    } catch (err) {
      console.warn('[SIP] Call event listener failed:', err?.message ?? String(err))
    }
  }

  function finishIncoming(missed) {
    if (!incoming) return
    const { callId, caller, number } = incoming
    incoming = null
    tellCallEvent(missed ? { event: 'missed', callId, caller, number } : { event: 'ended', callId })
  }

  function finishCall(outcome, missed = false) {
    finishIncoming(missed)
    tones.stop()
    stopTitleFlash()
    recordHistory(outcome)
    releaseSession()
    state.call = null
    const el = element()
    if (el) el.srcObject = null
  }

  // An intercom call: a short beep instead of the ring, then the answer.
  function answerByItself(s) {
    tones.play('intercom')
    const timer = setTimeout(() => {
      if (session === s && state.call?.state === 'incoming') answer()
    }, AUTO_ANSWER_DELAY_MS)
    callCleanups.push(() => clearTimeout(timer))
  }

  function adoptSession(s, direction, { answerAtOnce = false } = {}) {
    session = s
    const remote = s?.remote_identity?.uri?.user || ''
    state.call = {
      direction,
      remote,
      // The other party's display name, where its SIP identity gives one.
      name: s?.remote_identity?.display_name || '',
      state: direction === 'in' ? 'incoming' : 'calling',
      startedAt: null,
      muted: false,
      held: false,
      // { bars, label, mos, jitterMs, lossPercent, rttMs } once measured (callQuality.js).
      quality: null,
    }
    if (direction === 'in') {
      incomingSerial += 1
      incoming = { callId: String(incomingSerial), caller: s?.remote_identity?.display_name || remote || 'Unknown', number: remote }
      tellCallEvent({ event: 'ringing', ...incoming })
      if (answerAtOnce) {
        answerByItself(s)
      } else {
        tones.play('ring')
        startTitleFlash(RING_SIGN + remote)
      }
      listen(s, 'peerconnection', ({ peerconnection }) => routeRemoteAudio(peerconnection))
    } else {
      routeRemoteAudio(s.connection)
    }
    earlyMedia = false
    mediaFailure = null
    dtmfRefused = false
    detectorStarted = false
    stopDetector = null
    boundedReady = null

    listen(s, 'icecandidate', boundGathering)
    // The library raises the local 'sdp' when the description leaves, whether
    // gathering completed or the bound ran out; a bound still running has
    // nothing left to do.
    listen(s, 'sdp', ({ originator, type, sdp }) => {
      if (originator === 'local') stopGatheringBound()
      // Every answer, the first and those of re-INVITEs, settles the codec.
      if (type === 'answer') state.codec = answeredCodec(sdp) ?? state.codec
    })

    listen(s, 'progress', ({ response }) => {
      if (direction !== 'out' || !state.call) return
      state.call.state = 'ringing'
      if (!earlyMedia) tones.play('ringback')
      const pc = s.connection
      if (response && response.status_code === 183 && response.body && pc && !detectorStarted) {
        detectorStarted = true
        stopDetector = tones.onSound(new MediaStream(receiverTracks(pc)), () => {
          earlyMedia = true
          tones.stop()
        })
      }
    })

    listen(s, 'confirmed', () => {
      stopEarlyMediaDetector()
      tones.stop()
      stopTitleFlash()
      if (!state.call) return
      state.call.state = 'active'
      if (incoming) tellCallEvent({ event: 'answered', callId: incoming.callId })
      state.call.startedAt = Date.now()
      watchQuality(s)
      const pc = s.connection
      watchMicrophone(pc)
      const el = element()
      if (pc && el && !el.srcObject) {
        el.srcObject = new MediaStream(receiverTracks(pc))
        startPlayback(el)
      }
    })

    listen(s, 'ended', () => {
      stopEarlyMediaDetector()
      finishCall(mediaFailure ?? 'ended')
    })

    listen(s, 'failed', ({ originator, cause, message }) => {
      stopEarlyMediaDetector()
      const missed = isMissedCall(state.call, { originator, cause })
      if (missed) state.missedCalls += 1
      console.error('[SIP] Call failed:', cause, message)
      if (mediaFailure) return finishCall(mediaFailure, missed)
      const error = failureError(cause)
      if (error) state.error = error
      finishCall(failureOutcome(cause), missed)
    })
  }

  // ---- registration ---------------------------------------------------------

  // "Do not disturb": refused with the same answer as a declined call, with
  // no ring and nothing on the desktop, and kept in Recents as missed.
  function refuseQuietly(offered) {
    const remote = offered?.remote_identity?.uri?.user || ''
    try {
      offered.terminate()
    } catch (err) {
      console.warn('[SIP] Refusing a call failed:', err?.message ?? String(err))
    }
    pushHistory(state.history, historyEntry({ direction: 'in', remote, state: 'incoming' }, DO_NOT_DISTURB_OUTCOME, Date.now()))
    state.missedCalls += 1
  }

  // The raw values of one header of an incoming INVITE; a request that
  // cannot say reads as one without that header.
  function headerValues(request, name) {
    try {
      return request?.getHeaders?.(name) ?? []
    } catch {
      return []
    }
  }

  function onNewSession({ originator, session: offered, request }) {
    if (originator === 'local') return
    if (doNotDisturb()) {
      refuseQuietly(offered)
      return
    }
    if (session) {
      offered.terminate({ status_code: 486, reason_phrase: 'Busy Here' })
      return
    }
    const answerAtOnce = autoAnswer() && asksAutoAnswer({
      callInfo: headerValues(request, 'Call-Info'),
      alertInfo: headerValues(request, 'Alert-Info'),
    })
    adoptSession(offered, 'in', { answerAtOnce })
  }

  function connect({ username, password, displayName, extension }) {
    stopAgent()
    state.status = 'connecting'
    state.error = null
    state.extension = extension
    JsSIP.debug.disable('JsSIP:*')
    const agent = new JsSIP.UA({
      sockets: [new JsSIP.WebSocketInterface(wsUrl)],
      uri: `sip:${username}@${domain}`,
      password,
      display_name: displayName,
      register: true,
      session_timers: false,
      user_agent: USER_AGENT,
    })
    const handlers = {
      registered: () => {
        state.status = 'registered'
        voicemail?.start()
      },
      unregistered: () => voicemail?.stop(),
      registrationFailed: ({ cause }) => {
        voicemail?.stop()
        state.status = 'failed'
        state.error = cause || 'registration failed'
      },
      connected: () => keeper?.connected(),
      // A subscription made over a lost connection names an address the
      // PBX can no longer reach; the next registration makes a new one.
      disconnected: () => {
        voicemail?.stop()
        keeper?.lost()
        if (state.status === 'idle') return
        state.status = 'failed'
        state.error = 'disconnected'
      },
      newRTCSession: onNewSession,
    }
    for (const [event, handler] of Object.entries(handlers)) agent.on(event, handler)
    // Kept only once it has started: an agent the library refused is no agent.
    agent.start()
    ua = agent
    uaHandlers = handlers
    keeper = ConnectionKeeper({ link: agentLink(agent), inCall: () => Boolean(session) })
    keeper.start()
    voicemail = VoicemailWatch({
      open: (watch) => openMailbox(agent, `sip:${username}@${domain}`, watch),
      onSummary: (summary) => {
        state.voicemail = summary
      },
    })
  }

  // One subscription to the mailbox at target; the library renews it. Its
  // close ends it (a SUBSCRIBE with Expires 0) and drops its listeners.
  function openMailbox(agent, target, { notify, ended }) {
    const subscriber = agent.subscribe(target, MESSAGE_SUMMARY_EVENT, MESSAGE_SUMMARY_TYPE, {
      expires: SUBSCRIBE_EXPIRES_S,
    })
    const onNotify = (isFinal, request, body) => notify(body)
    const onTerminated = () => ended()
    subscriber.on('notify', onNotify)
    subscriber.on('terminated', onTerminated)
    subscriber.subscribe()
    return () => {
      subscriber.off('notify', onNotify)
      subscriber.off('terminated', onTerminated)
      try {
        subscriber.terminate()
      } catch {
        // A subscription that never left, or has ended, has nothing to undo.
      }
    }
  }

  // The keeper's view of one agent: whether its socket is open, a request
  // that any answer proves the path with, and a fresh socket. The transport
  // is renewed rather than the agent, so a call in progress keeps its session.
  function agentLink(agent) {
    return {
      connected: () => agent.isConnected(),
      probe(settle) {
        const eventHandlers = {
          succeeded: () => settle(true),
          // An error answer is still an answer; only the library's own
          // failures (timeout, broken transport) mean the path is gone.
          failed: ({ originator }) => settle(originator === 'remote'),
        }
        try {
          const request = agent.sendOptions(`sip:${domain}`, null, { eventHandlers })
          return () => request?.removeAllListeners?.()
        } catch (err) {
          // A request that cannot be built says nothing about the path.
          console.error('[SIP] Keep-alive not sent:', err)
          settle(true)
          return null
        }
      },
      reconnect() {
        agent.transport.disconnect()
        agent.transport.connect()
      },
      refreshCall: () => refreshCallPath(),
    }
  }

  // A call whose network changed under it: a re-INVITE with an ICE restart
  // over the connection there is now. It moves the media to the new path,
  // and its Contact tells the PBX and the far end where the dialog lives, so
  // that their BYE and re-INVITEs reach us again. A re-INVITE that is still
  // pending (a hold) is waited for.
  function refreshCallPath(tries = PATH_REFRESH_TRIES) {
    if (!session || !state.call || state.call.state !== 'active') return
    const s = session
    let sent = false
    try {
      sent = s.renegotiate({ rtcOfferConstraints: { iceRestart: true } })
    } catch (err) {
      console.warn('[SIP] Call path not refreshed:', err && err.message)
    }
    if (sent || tries <= 1) return
    const timer = setTimeout(() => {
      if (session === s) refreshCallPath(tries - 1)
    }, PATH_REFRESH_RETRY_MS)
    callCleanups.push(() => clearTimeout(timer))
  }

  // A hint from the desktop shell: "network-changed" or "resumed".
  function networkEvent(name) {
    keeper?.hint(name)
  }

  // Ends the call and the agent; the phone can connect again afterwards.
  function stopAgent() {
    if (session) {
      try {
        session.terminate()
      } catch {
        // A session the library has already closed cannot be ended twice.
      }
      // The library ends a session synchronously inside terminate; a session
      // that it refused to end must still not outlive the phone.
      if (session) finishCall('terminated')
    }
    keeper?.stop()
    keeper = null
    // Ended before the agent stops, so that its un-SUBSCRIBE still leaves.
    voicemail?.stop()
    voicemail = null
    if (ua) {
      const agent = ua
      agent.stop()
      // Answers that were still in flight belong to a stopped agent and must
      // not move the state of this phone any more.
      for (const [event, handler] of Object.entries(uaHandlers)) agent.off(event, handler)
      ua = null
      uaHandlers = null
    }
    state.status = 'idle'
    state.extension = null
  }

  // The end of this phone: its sounds' audio context goes with the agent.
  function disconnect() {
    stopAgent()
    tones.close()
  }

  // Ends the call and the registration the way disconnect does, and resolves
  // once the PBX has answered the unregistering REGISTER (Expires 0), the
  // connection has closed, or there was nothing registered to undo. The
  // caller bounds the wait: the program ends after it either way.
  function shutdown() {
    const agent = ua
    if (!agent || !agent.isRegistered()) {
      disconnect()
      return Promise.resolve()
    }
    const settled = new Promise((resolve) => {
      for (const event of ['unregistered', 'registrationFailed', 'disconnected']) agent.once(event, () => resolve())
    })
    disconnect()
    return settled
  }

  function unlockAudio() {
    tones.unlock()
  }

  // ---- call operations ------------------------------------------------------

  function call(number) {
    if (!ua || state.status !== 'registered' || session || !number) {
      console.warn('[SIP] Call aborted:', {
        hasUa: Boolean(ua),
        status: state.status,
        hasSession: Boolean(session),
        target: number,
      })
      return
    }
    state.error = null
    const target = `sip:${number}@${domain}`
    console.log(`[SIP] Placing call to: ${target}`)
    try {
      const s = ua.call(target, {
        mediaConstraints: mediaConstraints(),
        pcConfig,
        rtcOfferConstraints: { offerToReceiveAudio: true, offerToReceiveVideo: false },
      })
      adoptSession(s, 'out')
      state.call.remote = number
    } catch (err) {
      console.error('[SIP] ua.call failed:', err)
      state.error = (err && err.message) || 'Call failed'
      state.call = null
    }
  }

  function answer() {
    tones.stop()
    stopTitleFlash()
    if (session) session.answer({ mediaConstraints: mediaConstraints(), pcConfig })
  }

  // Answer and decline for the desktop's notification: they act only while
  // the call it was shown for still rings, never on a later call.
  function ringingCall(callId) {
    return Boolean(incoming && incoming.callId === callId && state.call?.state === 'incoming')
  }

  function answerIncoming(callId) {
    if (!ringingCall(callId)) return
    tones.unlock()
    answer()
  }

  function declineIncoming(callId) {
    if (ringingCall(callId)) hangup()
  }

  function hangup() {
    if (session) {
      try {
        session.terminate()
      } catch {
        // The call is finished below whatever the library says.
      }
    }
    finishCall('terminated')
  }

  // The flags report what the library really did: it refuses a hold while
  // another re-INVITE is pending, and a flag that flipped anyway would show
  // "Unhold" on a call that was never held.
  function toggleMute() {
    if (!session || !state.call) return
    const s = session
    try {
      if (state.call.muted) s.unmute({ audio: true })
      else s.mute({ audio: true })
    } finally {
      if (state.call) state.call.muted = s.isMuted().audio
    }
  }

  function toggleHold() {
    if (!session || !state.call) return
    const s = session
    if (state.call.held) s.unhold()
    else s.hold()
    if (state.call) state.call.held = s.isOnHold().local
  }

  // The audio sender's DTMF sender, where the engine has one.
  function dtmfSender() {
    const pc = session && session.connection
    const senders = pc && typeof pc.getSenders === 'function' ? pc.getSenders() : []
    const sender = senders.find((s) => s.track && s.track.kind === 'audio')
    return (sender && sender.dtmf) || null
  }

  // A digit the call cannot carry (the far end took no telephone-event) is
  // said once in the error line, never dropped without a word.
  function refuseDtmf() {
    if (dtmfRefused) return
    dtmfRefused = true
    state.error = DTMF_REFUSED
  }

  function dtmf(key) {
    tones.playDtmf(key)
    if (!session || !state.call || state.call.state !== 'active') return
    const sender = dtmfSender()
    if (sender && !sender.canInsertDTMF) return refuseDtmf()
    try {
      session.sendDTMF(key, { ...DTMF_OPTIONS })
    } catch (err) {
      console.warn('[SIP] DTMF not sent:', err && err.message)
      refuseDtmf()
    }
  }

  function transfer(target) {
    if (!session || !state.call || !target) return
    session.refer(cleanNumber(target))
  }

  return {
    state, connect, disconnect, shutdown, call, answer, hangup, answerIncoming, declineIncoming,
    toggleMute, toggleHold, transfer, dtmf, unlockAudio, networkEvent,
  }
}
