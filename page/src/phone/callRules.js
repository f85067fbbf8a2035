// Pure rules of the phone: number cleaning, call outcomes, missed calls,
// the negotiated codec and history entries.

export const HISTORY_LIMIT = 20

// The library's cause for a call that the caller or the user gave up on.
export const CANCELED_CAUSE = 'Canceled'

// Dialled, called-back and transferred numbers keep only what a keypad can send.
export function cleanNumber(text) {
  return String(text ?? '').replace(/[^0-9*#+]/g, '')
}

// Whole seconds from milliseconds, halves rounded up (2500 ms is 3 s, 2490 ms is 2 s).
export function roundSeconds(ms) {
  return Math.floor((ms + 500) / 1000)
}

// How a failed session is remembered in the history.
export function failureOutcome(cause) {
  if (!cause) return 'failed'
  return cause === CANCELED_CAUSE ? 'cancelled' : cause
}

// The error text for the user after a failed session; null leaves the error as it was.
export function failureError(cause) {
  return cause && cause !== CANCELED_CAUSE ? `Call failed: ${cause}` : null
}

export function historyEntry(call, outcome, now) {
  const seconds = call.state === 'active' && call.startedAt != null ? roundSeconds(now - call.startedAt) : 0
  return {
    id: now,
    direction: call.direction,
    remote: call.remote,
    outcome,
    seconds,
    at: new Date(now).toISOString(),
  }
}

// Newest first, never longer than the limit; the list is changed in place.
export function pushHistory(history, entry) {
  history.unshift(entry)
  if (history.length > HISTORY_LIMIT) history.splice(HISTORY_LIMIT)
}

// The library's cause for a call that nobody answered before its timer ran out.
export const NO_ANSWER_CAUSE = 'No Answer'

// An incoming call that failed before it was answered is missed unless the
// user here ended it (declined it, or logged out): the caller gave up, the
// call rang out, or the connection went away while it rang.
export function isMissedCall(call, { originator, cause }) {
  if (!call || call.direction !== 'in' || call.state !== 'incoming') return false
  return originator !== 'local' || cause === NO_ANSWER_CAUSE
}

// The codec that an SDP answer settles on: the first payload type of its
// first audio line, by its rtpmap name (or the static name of types 0 and 8).
// Null when the answer carries no audio line.
export function answeredCodec(sdp) {
  const lines = String(sdp ?? '').split(/\r?\n/)
  const media = lines.findIndex((l) => l.startsWith('m=audio '))
  if (media < 0) return null
  const payload = lines[media].split(' ')[3]
  if (payload === undefined) return null
  const end = lines.findIndex((l, i) => i > media && l.startsWith('m='))
  const section = lines.slice(media + 1, end < 0 ? undefined : end)
  const rtpmap = section.find((l) => l.startsWith(`a=rtpmap:${payload} `))
  if (rtpmap) return rtpmap.slice(rtpmap.indexOf(' ') + 1).split('/')[0]
  return { 0: 'PCMU', 8: 'PCMA', 9: 'G722' }[payload] ?? null
}
