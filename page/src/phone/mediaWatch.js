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
 * count that grew, a hold, or a first reading start the clock again.
 */
export function lastHeard(heard, { received, at, held }) {
  const count = received ?? 0
  if (held || !heard || count !== heard.received) return { received: count, since: at }
  return { received: count, since: heard.since }
}

/** True once the far end has been silent on the wire for the timeout. */
export function mediaLost(heard, at) {
  return Boolean(heard) && at - heard.since >= MEDIA_TIMEOUT_MS
}
