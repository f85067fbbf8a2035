// Keeps the phone's SIP connection honest. A WebSocket whose path died
// without a FIN or RST looks open for as long as nobody writes to it, and the
// library reconnects only when the socket reports its end, so the phone
// would stay "Online" while the PBX can no longer reach it. The keeper asks
// the registrar every KEEPALIVE_INTERVAL_MS and reconnects when no answer
// comes within KEEPALIVE_DEADLINE_MS; it reconnects at once when told the
// network changed or the machine woke up, or when its own clock jumped.
// A connection attempt the network swallows (SYNs dropped) would otherwise
// hang for minutes, so an attempt that has not connected after RETRY_MS is
// replaced by a fresh one until one connects.

// Worst case from a silent drop to a failed keep-alive: one interval plus
// the deadline, 35 s.
export const KEEPALIVE_INTERVAL_MS = 25_000
export const KEEPALIVE_DEADLINE_MS = 10_000
// TCP sends its SYN again after 1 s, so with a fresh attempt every 3 s no
// gap between SYNs is longer than 2 s: a path that returns is used at once.
export const RETRY_MS = 3_000
// The heartbeat that notices a sleep or a frozen process: its timer fires
// late by the time the program did not run. Hidden web views may delay
// timers by many seconds, so only a gap well beyond that counts.
export const HEARTBEAT_MS = 5_000
export const CLOCK_JUMP_MS = 60_000

// What the keeper does with a hint from the desktop. Outside a call the
// connection is renewed at once: an old socket bound to a vanished address
// or route only times out. In a call the dialog's far end knows us by the
// connection we have, so it is only checked at once, and renewed if it fails.
export function hintAction(hint, { inCall }) {
  if (hint !== 'network-changed' && hint !== 'resumed') return null
  return inCall ? 'probe' : 'reconnect'
}

/**
 * link: { connected() -> bool, probe(settle) -> cancel, reconnect(), refreshCall() }
 *   probe sends one request over the connection and calls settle(true) on
 *   any answer, settle(false) when the connection failed to carry it. Only
 *   the first word about a probe counts, and none after it was cancelled.
 *   refreshCall renegotiates the call in progress over the connection there
 *   is now: called when a call's connection was renewed, and when the
 *   desktop said the network changed and the connection proved good. The
 *   call's media may have lost its path either way, and the far end must
 *   learn where the dialog lives now.
 * inCall() -> bool; now() -> ms of the wall clock.
 * Returns { start, stop, hint(name), connected(), lost() }.
 */
export function ConnectionKeeper({ link, inCall = () => false, now = () => Date.now() }) {
  let heartbeat = null
  let lastBeat = 0
  let sinceProbe = 0
  // The probe in flight: its cancel function and its answer deadline.
  let cancelProbe = null
  let probeDeadline = null
  // Names the probe in flight. A probe that was cancelled or answered is no
  // longer current: the link may still report on it (the old socket's end
  // comes after the renewal that cancelled its probe), and that report must
  // not end the next probe or renew the new connection.
  let currentProbe = null
  let retryTimer = null
  let running = false
  // A hint came in a call: the probe's answer also refreshes the call.
  let refreshOnAnswer = false

  function endProbe() {
    currentProbe = null
    if (probeDeadline !== null) clearTimeout(probeDeadline)
    probeDeadline = null
    const cancel = cancelProbe
    cancelProbe = null
    if (cancel) cancel()
  }

  function stopRetry() {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
  }

  function reconnect(reason) {
    endProbe()
    stopRetry()
    console.warn('[SIP] Reconnecting:', reason)
    link.reconnect()
    watchAttempt()
  }

  // The attempt under way gets RETRY_MS to connect; then a fresh one starts.
  function watchAttempt() {
    stopRetry()
    retryTimer = setTimeout(() => {
      retryTimer = null
      if (!running || link.connected()) return
      reconnect('no connection yet')
    }, RETRY_MS)
  }

  function probe() {
    if (currentProbe || !link.connected()) return
    sinceProbe = 0
    const mine = {}
    currentProbe = mine
    const settle = (answered) => {
      if (currentProbe !== mine || !running) return
      currentProbe = null
      cancelProbe = null
      if (probeDeadline !== null) clearTimeout(probeDeadline)
      probeDeadline = null
      if (!answered) return reconnect('the keep-alive was not carried')
      if (refreshOnAnswer) refreshCall()
    }
    probeDeadline = setTimeout(() => {
      probeDeadline = null
      if (currentProbe !== mine) return
      endProbe()
      reconnect('no answer to the keep-alive')
    }, KEEPALIVE_DEADLINE_MS)
    const cancel = link.probe(settle) || (() => {})
    // A link may settle the probe before it returns.
    if (currentProbe === mine) cancelProbe = cancel
  }

  function beat() {
    const t = now()
    const late = t - lastBeat - HEARTBEAT_MS
    lastBeat = t
    heartbeat = setTimeout(beat, HEARTBEAT_MS)
    if (late > CLOCK_JUMP_MS) {
      reconnect(`the program did not run for ${Math.round((late + HEARTBEAT_MS) / 1000)} s`)
      return
    }
    sinceProbe += HEARTBEAT_MS
    if (sinceProbe >= KEEPALIVE_INTERVAL_MS && retryTimer === null) probe()
  }

  function start() {
    if (running) return
    running = true
    lastBeat = now()
    sinceProbe = 0
    heartbeat = setTimeout(beat, HEARTBEAT_MS)
  }

  function refreshCall() {
    refreshOnAnswer = false
    if (inCall() && link.refreshCall) link.refreshCall()
  }

  function stop() {
    running = false
    refreshOnAnswer = false
    if (heartbeat !== null) clearTimeout(heartbeat)
    heartbeat = null
    endProbe()
    stopRetry()
  }

  function hint(name) {
    if (!running) return
    const action = hintAction(name, { inCall: inCall() })
    if (action === 'reconnect') reconnect(`the desktop said ${name}`)
    else if (action === 'probe') {
      refreshOnAnswer = true
      probe()
    }
  }

  // The library connected: the attempt being watched is over. In a call
  // this is a renewed connection (a phone connects before it can call).
  function connected() {
    stopRetry()
    sinceProbe = 0
    if (running) refreshCall()
  }

  // The connection ended by itself. The library tries again after a wait
  // that grows to 30 s; an attempt of its own follows if none has connected
  // within RETRY_MS.
  function lost() {
    if (running && retryTimer === null) watchAttempt()
  }

  return { start, stop, hint, connected, lost }
}
