// A bare page around the project's own SipPhone, for tests and benchmarks in
// real Chromium. It records what crosses the SIP WebSocket and what reaches
// the DTMF sender, which the phone itself does not expose.
import { SipPhone } from '../../../page/src/phone/sipPhone.js'

const wire = []
const dtmf = { inserted: [], tones: [] }

function firstLine(data) {
  const text = typeof data === 'string' ? data : ''
  return text.slice(0, text.indexOf('\r\n') >>> 0)
}

function header(data, name) {
  if (typeof data !== 'string') return null
  const match = data.match(new RegExp(`^(?:${name}):\\s*(.*)$`, 'im'))
  return match ? match[1].trim() : null
}

function note(dir, data) {
  wire.push({
    dir,
    t: performance.now(),
    line: firstLine(data),
    cseq: header(data, 'CSeq'),
    referTo: header(data, 'Refer-To|r'),
    userAgent: header(data, 'User-Agent'),
    hasSdp: typeof data === 'string' && /\r\n\r\nv=0/.test(data),
    telephoneEvent: typeof data === 'string' && /a=rtpmap:\d+ telephone-event\//i.test(data),
    direction: typeof data === 'string' ? (data.match(/^a=(sendrecv|sendonly|recvonly|inactive)\r?$/m) || [])[1] || null : null,
    candidates: typeof data === 'string' ? [...data.matchAll(/^a=candidate:.* typ (\w+)/gm)].map((m) => m[1]) : [],
  })
}

// Headers the test wants on this phone's INVITEs (an intercom call's
// Call-Info, say), written in after the request line as a PBX's paging
// feature would add them.
function withInviteHeaders(data) {
  const extra = window.corvane?.inviteHeaders ?? []
  if (typeof data !== 'string' || !data.startsWith('INVITE ') || extra.length === 0) return data
  const end = data.indexOf('\r\n')
  return `${data.slice(0, end + 2)}${extra.map((h) => `${h}\r\n`).join('')}${data.slice(end + 2)}`
}

// The library opens its socket with the global constructor, so a subclass
// sees every message in both directions.
const NativeWebSocket = window.WebSocket
window.WebSocket = class RecordingWebSocket extends NativeWebSocket {
  constructor(...args) {
    super(...args)
    this.addEventListener('message', (event) => note('in', event.data))
  }
  send(data) {
    data = withInviteHeaders(data)
    note('out', data)
    super.send(data)
    const hook = window.corvane.afterSend
    if (hook && firstLine(data).startsWith(hook.prefix)) {
      window.corvane.afterSend = null
      // Run once the library has finished sending, still before any answer.
      setTimeout(() => {
        hook.result = hook.run()
      }, 0)
    }
  }
}

const nativeInsert = RTCDTMFSender.prototype.insertDTMF
RTCDTMFSender.prototype.insertDTMF = function (tones, duration, gap) {
  dtmf.inserted.push({ tones, duration, gap })
  if (!this.corvaneWatched) {
    this.corvaneWatched = true
    this.addEventListener('tonechange', (event) => dtmf.tones.push({ tone: event.tone, t: performance.now() }))
  }
  return nativeInsert.call(this, tones, duration, gap)
}

const audio = document.getElementById('remote')
let phone = null

async function login(url, username, password) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password }),
  })
  const body = await response.json()
  if (!response.ok) throw new Error(body.message || `login answered ${response.status}`)
  return body
}

window.corvane = {
  wire,
  dtmf,
  audio,
  get phone() {
    return phone
  },
  // The same steps as the interface's login: ask the endpoint, make the
  // phone from its answer, unlock audio and connect.
  async signIn({ loginUrl, username, password, sipPassword = password }) {
    const answer = await login(loginUrl, username, password)
    window.corvane.start({
      wsUrl: answer.sip.ws_url,
      domain: answer.sip.domain,
      iceServers: answer.sip.ice_servers,
      username: answer.username,
      password: sipPassword,
      displayName: answer.display_name || answer.extension,
      extension: answer.extension,
    })
    return answer
  },
  start({ wsUrl, domain, iceServers = [], username, password, displayName, extension }) {
    if (phone) phone.disconnect()
    const switches = window.corvane.switches
    phone = SipPhone({
      wsUrl, domain, iceServers, audioElement: () => audio,
      doNotDisturb: () => switches.doNotDisturb, autoAnswer: () => switches.autoAnswer,
    })
    phone.unlockAudio()
    phone.connect({ username, password, displayName, extension })
  },
  state() {
    return phone ? JSON.parse(JSON.stringify(phone.state)) : null
  },
  // Runs run() right after the next message starting with prefix has left,
  // keeping what it returns in window.corvane.hooked.
  runAfterSend(prefix, run) {
    const hook = { prefix, run, result: undefined }
    window.corvane.afterSend = hook
    window.corvane.hooked = hook
  },
  afterSend: null,
  hooked: null,
  // The user's switches as the phone reads them, and headers for its INVITEs.
  switches: { doNotDisturb: false, autoAnswer: false },
  inviteHeaders: [],
}

