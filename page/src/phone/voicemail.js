// Voicemail waiting: the phone subscribes to its own mailbox's message
// summary (RFC 3842, event "message-summary") while it is registered, and
// shows what the PBX says there. The library renews a subscription by
// itself before it expires; one that the PBX ends, or that fails, is made
// again after RESUBSCRIBE_MS for as long as the phone stays registered.

export const MESSAGE_SUMMARY_EVENT = 'message-summary'
export const MESSAGE_SUMMARY_TYPE = 'application/simple-message-summary'
// What the phone asks for; the PBX may grant less, and the library renews
// at about half of what was granted.
export const SUBSCRIBE_EXPIRES_S = 3600
export const RESUBSCRIBE_MS = 30_000
// More than any mailbox holds: a larger count is a broken summary.
const MAX_COUNT = 99_999

function count(text) {
  if (!/^\d{1,5}$/.test(text)) return null
  const n = Number(text)
  return n <= MAX_COUNT ? n : null
}

// The dialable user part of a Message-Account URI ("sip:*97@pbx" -> "*97"),
// or null when it has none that a keypad could send.
function accountNumber(uri) {
  const match = /^(?:sips?|tel):([^@;>]+)/i.exec(uri.replace(/^<|>$/g, '').trim())
  if (!match) return null
  let user = match[1]
  try {
    user = decodeURIComponent(user)
  } catch {
    return null
  }
  return /^[0-9*#+]{1,32}$/.test(user) ? user : null
}

/**
 * The summary in a NOTIFY's body: { waiting, newMessages, oldMessages,
 * account }, the counts those of voice messages (null when the body gives
 * none) and account the number to call for the mailbox (null when none is
 * named or it is no number). Null for a body that is no message summary.
 */
export function parseMessageSummary(body) {
  if (typeof body !== 'string' || body.length > 8192) return null
  let waiting = null
  let account = null
  let newMessages = null
  let oldMessages = null
  for (const line of body.split(/\r?\n/)) {
    const colon = line.indexOf(':')
    if (colon < 0) continue
    const name = line.slice(0, colon).trim().toLowerCase()
    const value = line.slice(colon + 1).trim()
    if (name === 'messages-waiting') {
      const answer = value.toLowerCase()
      if (answer === 'yes' || answer === 'no') waiting = answer === 'yes'
    } else if (name === 'message-account') {
      account = accountNumber(value)
    } else if (name === 'voice-message') {
      const match = /^(\d+)\s*\/\s*(\d+)/.exec(value)
      if (match) {
        newMessages = count(match[1])
        oldMessages = count(match[2])
      }
    }
  }
  if (waiting === null) return null
  return { waiting, newMessages, oldMessages, account }
}

/**
 * The count the header and the tray show: the new voice messages, or 1 for a
 * mailbox that says it has new messages without counting them; 0 when none wait.
 */
export function waitingCount(summary) {
  if (!summary || !summary.waiting) return 0
  return summary.newMessages ?? 1
}

/**
 * open(handlers) starts one subscription and returns its close(); handlers
 * are { notify(body), ended() }: ended is called when the subscription ended
 * by itself (the PBX ended it, it failed or could not be renewed), never
 * after close(). onSummary(summary or null) hears every change, null once
 * the watch stops. Returns { start, stop }: start while registered (again
 * does nothing), stop when the registration goes; stop releases everything.
 */
export function VoicemailWatch({ open, onSummary }) {
  let close = null
  let retryTimer = null
  let running = false
  let serial = 0

  function clearRetry() {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
  }

  function subscribe() {
    clearRetry()
    const mine = ++serial
    const current = () => running && mine === serial
    try {
      close = open({
        notify(body) {
          if (!current()) return
          const summary = parseMessageSummary(body)
          if (summary) onSummary(summary)
          else console.warn('[SIP] Ignored a message summary that could not be read')
        },
        ended() {
          if (!current()) return
          close = null
          retryTimer = setTimeout(subscribe, RESUBSCRIBE_MS)
        },
      })
    } catch (err) {
      console.warn('[SIP] Voicemail subscription not sent:', err?.message ?? String(err))
      close = null
      retryTimer = setTimeout(subscribe, RESUBSCRIBE_MS)
    }
  }

  function start() {
    if (running) return
    running = true
    subscribe()
  }

  function stop() {
    if (!running) return
    running = false
    serial += 1
    clearRetry()
    const closing = close
    close = null
    try {
      closing?.()
    } catch (err) {
      console.warn('[SIP] Voicemail subscription not ended:', err?.message ?? String(err))
    }
    onSummary(null)
  }

  return { start, stop }
}
