// Text forms of durations and times shown by the panels and the call screen.

const pad2 = (n) => String(n).padStart(2, '0')

/** A finished call's length for the recents list: "42s", "1m 15s", "60m 0s". */
export function formatDuration(seconds) {
  if (!(seconds > 0)) return '0s'
  const minutes = Math.floor(seconds / 60)
  const rest = seconds % 60
  return minutes > 0 ? `${minutes}m ${rest}s` : `${rest}s`
}

/** Hour and minute of a timestamp in the user's locale, or "" when there is none. */
export function formatTime(at) {
  if (!at) return ''
  try {
    const date = new Date(at)
    // An unreadable timestamp gives an invalid date, which would print as
    // "Invalid Date"; that counts as a failed formatting.
    if (Number.isNaN(date.getTime())) return ''
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
  } catch {
    return ''
  }
}

/** The running call's mm:ss, minutes unbounded; "00:00" until it is active. */
export function formatCallTimer(call, now = Date.now()) {
  if (!call || call.state !== 'active' || !call.startedAt) return '00:00'
  const elapsed = Math.max(0, Math.floor((now - call.startedAt) / 1000))
  return `${pad2(Math.floor(elapsed / 60))}:${pad2(elapsed % 60)}`
}
