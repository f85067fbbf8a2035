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

// How an incoming call refused by "Do not disturb" shows in Recents.
export const DO_NOT_DISTURB_OUTCOME = 'Do not disturb'

// The entries of one header's values, split at commas that stand outside
// angle brackets and quotes (a URI may hold commas of its own).
function headerEntries(values) {
  const entries = []
  for (const value of values ?? []) {
    let depth = 0
    let quoted = false
    let start = 0
    const text = String(value ?? '')
    for (let i = 0; i <= text.length; i += 1) {
      const c = text[i]
      if (c === '"') quoted = !quoted
      else if (!quoted && c === '<') depth += 1
      else if (!quoted && c === '>') depth = Math.max(0, depth - 1)
      if (i === text.length || (c === ',' && depth === 0 && !quoted)) {
        const entry = text.slice(start, i).trim()
        if (entry) entries.push(entry)
        start = i + 1
      }
    }
  }
  return entries
}

// An entry's parameters after its URI, as lower-case name -> value ('' for a
// bare name); the URI's own parameters inside <...> are not the entry's.
function entryParams(entry) {
  const close = entry.lastIndexOf('>')
  const params = {}
  for (const part of entry.slice(close + 1).split(';').slice(entry.startsWith('<') ? 1 : 0)) {
    const [name, ...rest] = part.split('=')
    const key = name.trim().toLowerCase()
    if (key) params[key] = rest.join('=').trim().replace(/^"(.*)"$/, '$1').toLowerCase()
  }
  return params
}

// The words that intercom and paging systems put in Alert-Info, as a bare
// value or as its info parameter: "Auto Answer", "info=alert-autoanswer",
// "info=intercom".
const AUTO_ANSWER_WORDS = new Set(['autoanswer', 'alertautoanswer', 'intercom'])
const asWord = (text) => String(text ?? '').toLowerCase().replace(/[^a-z]/g, '')

/**
 * Whether an incoming INVITE asks to be answered at once, from its Call-Info
 * and Alert-Info header values (arrays of the raw values): Call-Info with
 * answer-after=0, or Alert-Info in one of the intercom forms. A delay other
 * than 0 is not "at once", and is left to the user.
 */
export function asksAutoAnswer({ callInfo = [], alertInfo = [] } = {}) {
  if (headerEntries(callInfo).some((entry) => entryParams(entry)['answer-after'] === '0')) return true
  return headerEntries(alertInfo).some((entry) => {
    const params = entryParams(entry)
    if (params['answer-after'] === '0') return true
    if (AUTO_ANSWER_WORDS.has(asWord(params.info))) return true
    return !entry.startsWith('<') && AUTO_ANSWER_WORDS.has(asWord(entry.split(';')[0]))
  })
}
