// Whether a call still hears its far end. A network that goes away under a
// call, or a gateway that dropped the session, leaves the call "connected"
// with no sound at all: Chromium with JsSIP keeps such a call open for well
// over a minute, and a path cut for good never comes back. Desk softphones end
// those calls on an RTP timeout (30 s is common); the phone does the same from
// the received-packet count of the statistics it reads anyway. A cut of a few
// seconds is left to heal.

export const MEDIA_TIMEOUT_MS = 30_000
export const MEDIA_LOST = 'No audio from the other side'

/**
 * When the far end's audio last moved. `heard` is the previous result (null
 * at the start); a reading gives the packets received so far, its time in ms,
 * and whether the call is held either way, when nothing needs to arrive. A
 * count that changed, a hold, or a first reading start the clock again.
 * A reading without a count leaves the clock running: the shell's engine
 * drops the far end's stream from its statistics some seconds after its
 * packets stop, and that silence is not news from the far end.
 */
export function lastHeard(heard, { received, at, held }) {
  if (held || !heard) return { received: received ?? 0, since: at }
  if (received === null || received === undefined || received === heard.received) return { received: heard.received, since: heard.since }
  return { received, since: at }
}

/** True once the far end has been silent on the wire for the timeout. */
export function mediaLost(heard, at) {
  return Boolean(heard) && at - heard.since >= MEDIA_TIMEOUT_MS
}
