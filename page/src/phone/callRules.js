// Pure rules of the phone: number cleaning, call outcomes and history entries.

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
