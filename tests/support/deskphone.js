// Plain SIP desk phones as far ends of the tests: Debian's baresip on UDP,
// registered at the local PBX behind its media gateway. Each phone has a
// config folder of its own, plays a tone file as its microphone (the aufile
// module) and plays what it hears into a null sink of its own on the test's
// sound server, where the test records it. baresip's own dump of received
// audio stops for good at the first hold re-INVITE, so its real player is
// what the tests hear.
//
// The test drives it over the ctrl_tcp module (JSON in netstrings: commands
// from the menu module, and every call event). For DTMF it receives, its log
// is not enough: baresip reports a digit only from a telephone-event packet
// without the end bit, so the phone also counts the telephone-event packets
// that reach its RTP ports, with nftables counters in the test's namespace.
import { spawn, execFile } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { dominantFrequency, rms } from './audio.js'
import { freePort, freeUdpPort, freeUdpPorts, waitFor } from './pbx.js'

const run = promisify(execFile)

// What the phones offer and accept, in baresip's names. telephone-event/8000
// comes with every codec list: baresip always offers it.
export const codecSets = {
  all: ['opus/48000/2', 'PCMU/8000/1', 'PCMA/8000/1'],
  pcmu: ['PCMU/8000/1'],
  pcma: ['PCMA/8000/1'],
}

// The tone file's rate; baresip resamples between it and each codec.
const sourceRate = 8000

// A WAV of a sine that sounds 1 s and pauses 1 s, for minutes: aufile plays
// it once per call and then falls silent, and a paused tone lets a test hear
// both directions of one call (echo suppression ducks a steady far end).
function writeTone(file, frequency, seconds = 240) {
  const samples = sourceRate * seconds
  const data = Buffer.alloc(samples * 2)
  const fade = sourceRate * 0.005
  for (let i = 0; i < samples; i++) {
    const t = i % (2 * sourceRate)
    if (t >= sourceRate) continue
    const envelope = Math.min(1, t / fade, (sourceRate - 1 - t) / fade)
    data.writeInt16LE(Math.round(0.5 * envelope * 32767 * Math.sin((2 * Math.PI * frequency * i) / sourceRate)), i * 2)
  }
  const header = Buffer.alloc(44)
  header.write('RIFF', 0)
  header.writeUInt32LE(36 + data.length, 4)
  header.write('WAVEfmt ', 8)
  header.writeUInt32LE(16, 16)
  header.writeUInt16LE(1, 20)
  header.writeUInt16LE(1, 22)
  header.writeUInt32LE(sourceRate, 24)
  header.writeUInt32LE(sourceRate * 2, 28)
  header.writeUInt16LE(2, 32)
  header.writeUInt16LE(16, 34)
  header.write('data', 36)
  header.writeUInt32LE(data.length, 40)
  writeFileSync(file, Buffer.concat([header, data]))
}

/** Reads netstrings ("LEN:DATA,") from a stream and hands each parsed JSON object to onMessage. */
function netstringReader(onMessage) {
  let buffer = Buffer.alloc(0)
  return (chunk) => {
    buffer = Buffer.concat([buffer, chunk])
    for (;;) {
      const colon = buffer.indexOf(':')
      if (colon < 0) return
      const length = Number(buffer.subarray(0, colon).toString())
      if (buffer.length < colon + 1 + length + 1) return
      const text = buffer.subarray(colon + 1, colon + 1 + length).toString()
      buffer = buffer.subarray(colon + 2 + length)
      try {
        onMessage(JSON.parse(text))
      } catch {}
    }
  }
}

/**
 * The SDP bodies in baresip's SIP trace (-s), each as { from, to (addresses),
 * first (the message's first line), sdp }.
 */
function sdpBodies(log) {
  const out = []
  // Each traced message starts with "UDP a:p -> b:p" on a line of its own.
  for (const block of log.split(/\n(?=UDP \S+ -> \S+\r?\n)/)) {
    const head = /^UDP (\S+) -> (\S+)\r?\n([^\r\n]*)/.exec(block)
    if (!head) continue
    const body = block.indexOf('\nv=0')
    if (body < 0) continue
    out.push({ from: head[1], to: head[2], first: head[3], sdp: block.slice(body + 1) })
  }
  return out
}

/** The payload types of an SDP's audio by encoding name, upper case: { OPUS: 96, PCMU: 0, 'TELEPHONE-EVENT': 101 }. */
export function payloadTypes(sdp) {
  const types = {}
  for (const [, pt, name] of sdp.matchAll(/^a=rtpmap:(\d+) ([^/\s]+)\//gm)) types[name.toUpperCase()] ??= Number(pt)
  const m = /^m=audio \d+ \S+ ([\d ]+)/m.exec(sdp)
  // Static types need no rtpmap line.
  for (const pt of m ? m[1].trim().split(' ').map(Number) : []) {
    if (pt === 0) types.PCMU ??= 0
    if (pt === 8) types.PCMA ??= 8
  }
  return types
}

/**
 * Starts a desk phone as extension (a user of pbx's users file) and resolves
 * it once registered. Options: audio (the test's sound server, startAudio),
 * codecs (a list of baresip codec names; codecSets), frequency (Hz of its
 * microphone tone), host (its own SIP and RTP address; the PBX's when not
 * given), answerMode ('manual' or 'auto'), voice (true: its microphone is a
 * sound-server source that phone.voice plays into and phone.mouth records,
 * for onsets known to the millisecond, instead of the tone file).
 */
export async function startDeskPhone({ pbx, audio, extension, codecs = codecSets.all, frequency = 600, host = pbx.host, answerMode = 'manual', voice = false }) {
  const user = pbx.user(extension)
  const dir = mkdtempSync(join(tmpdir(), `corvane-desk-${extension}-`))
  const sink = `desk${extension}`
  const sipPort = await freeUdpPort(host)
  const controlPort = await freePort()
  // RTP and RTCP ports of its own, so packets to it can be counted.
  const rtpLow = 40_000 + 20 * Math.floor(Math.random() * 1000)
  const rtpPorts = `${rtpLow}-${rtpLow + 19}`
  const tone = join(dir, 'tone.wav')
  writeTone(tone, frequency)
  writeFileSync(join(dir, 'config'), [
    'poll_method epoll',
    `sip_listen ${host}:${sipPort}`,
    `net_interface ${host}`,
    'call_local_timeout 120',
    'call_max_calls 4',
    `audio_player pulse,${sink}`,
    `audio_alert pulse,${sink}`,
    voice ? `audio_source pulse,${sink}mic` : `audio_source aufile,${tone}`,
    `ausrc_srate ${sourceRate}`,
    'ausrc_channels 1',
    'auplay_srate 48000',
    'auplay_channels 1',
    `rtp_ports ${rtpPorts}`,
    'rtcp_mux no',
    'jitter_buffer_delay 1-10',
    'module_path /usr/lib/baresip/modules',
    'module g711.so',
    'module opus.so',
    'module aufile.so',
    'module pulse.so',
    'module_tmp account.so',
    'module_app menu.so',
    'module_app ctrl_tcp.so',
    `ctrl_tcp_listen 127.0.0.1:${controlPort}`,
    'ringback_disabled yes',
    // No call-status line on every tick of the log.
    'statmode_default off',
    '',
  ].join('\n'))
  const urlHost = pbx.host.includes(':') ? `[${pbx.host}]` : pbx.host
  writeFileSync(join(dir, 'accounts'),
    `<sip:${user.username}@${pbx.domain}>;auth_pass=${user.password};outbound="sip:${urlHost}:${pbx.sipPort}";` +
    `regint=600;audio_codecs=${codecs.join(',')};answermode=${answerMode}\n`)
  writeFileSync(join(dir, 'contacts'), '')

  const moduleIds = [(await audio.pactl('load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000')).trim()]
  const heard = await audio.recorder(`${sink}.monitor`)
  let mouth = null
  if (voice) {
    moduleIds.push((await audio.pactl('load-module', 'module-null-sink', `sink_name=${sink}voice`, 'rate=48000')).trim())
    moduleIds.push((await audio.pactl('load-module', 'module-remap-source', `master=${sink}voice.monitor`, `source_name=${sink}mic`)).trim())
    mouth = await audio.recorder(`${sink}mic`)
  }

  let log = ''
  const events = []
  const child = spawn('baresip', ['-f', dir, '-s'], {
    env: { ...process.env, ...audio.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  // The trace colours its lines; keep plain text.
  const keep = (d) => { log += d.toString().replace(/\x1b\[[0-9;]*m/g, '') }
  child.stdout.on('data', keep)
  child.stderr.on('data', keep)
  const exited = new Promise((resolve) => child.on('exit', resolve))

  let socket
  const pending = new Map()
  let token = 0
  const nftTable = `corvane_desk_${extension}`
  let counting = null

  const phone = {
    extension,
    uri: `sip:${user.username}@${pbx.domain}`,
    rtpPorts,
    heard,
    // With voice: what it says (a tone player) and its microphone's recording.
    voice: voice ? audio.tone(`${sink}voice`) : null,
    mouth,
    events,
    get log() { return log },

    /** Runs a baresip command (dial, accept, hangup, hold, resume, sndcode, ...) and resolves its answer's text. */
    command(name, params = '') {
      const id = String(++token)
      const message = Buffer.from(JSON.stringify({ command: name, params, token: id }))
      socket.write(Buffer.concat([Buffer.from(`${message.length}:`), message, Buffer.from(',')]))
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { pending.delete(id); reject(new Error(`desk phone ${extension}: no answer to ${name}`)) }, 5000)
        pending.set(id, (answer) => {
          clearTimeout(timer)
          if (answer.ok === false) reject(new Error(`desk phone ${extension}: ${name} ${params} failed: ${answer.data}`))
          else resolve(answer.data)
        })
      })
    },
    dial: (target) => phone.command('dial', target),
    answer: () => phone.command('accept'),
    hangUp: () => phone.command('hangup'),
    hold: () => phone.command('hold'),
    resume: () => phone.command('resume'),
    /** Sends digits as RFC 4733 events, one after the other. */
    async sendDigits(digits, gapMs = 250) {
      for (const digit of digits) {
        await phone.command('sndcode', digit)
        await new Promise((r) => setTimeout(r, gapMs))
      }
    },

    /** Resolves the first event of type (CALL_INCOMING, CALL_RINGING, CALL_ESTABLISHED, CALL_CLOSED...) after index from. */
    event(type, { from = 0, timeout = 20_000 } = {}) {
      return waitFor(() => events.slice(from).find((e) => e.type === type), {
        timeout,
        message: `desk phone ${extension}: ${type}`,
      })
    },
    /**
     * The digits whose telephone events baresip took in, in order: a digit
     * counts once from its first event packet to its end packet, or until
     * another digit starts (a call hung up just after a digit leaves it
     * without its end packets). (Its own "received DTMF" report needs a
     * packet without the end bit, which it often drops.)
     */
    digitsReceived() {
      let digits = ''
      let open = null
      for (const [, digit, end] of log.matchAll(/received event: '(.)' \(end=(\d)\)/g)) {
        if (open !== digit) digits += digit
        open = end === '0' ? digit : null
      }
      return digits
    },
    /** The SDP bodies it sent and received so far (from its SIP trace). */
    sdps() {
      return sdpBodies(log).map((b) => ({ ...b, sent: b.from === `${host}:${sipPort}` }))
    },
    /** The payload types of the last SDP it sent: what it receives in. */
    ownPayloadTypes() {
      const own = phone.sdps().filter((b) => b.sent).at(-1)
      return own ? payloadTypes(own.sdp) : {}
    },

    /**
     * Starts counting telephone-event packets that reach its RTP ports, with
     * the payload type of its own last SDP: all of them, those that start an
     * event (marker bit) and the end packets (E bit).
     */
    async countDtmf() {
      const pt = phone.ownPayloadTypes()['TELEPHONE-EVENT']
      if (pt === undefined) throw new Error(`desk phone ${extension}: its SDP has no telephone-event`)
      await phone.stopCountingDtmf()
      const nft = (...args) => run('nft', args)
      await nft('add', 'table', 'inet', nftTable)
      await nft('add', 'chain', 'inet', nftTable, 'input', '{ type filter hook input priority -5 ; policy accept ; }')
      // The RTP header follows the 8-byte UDP header: its second byte is the
      // marker bit and the payload type; the event's end bit is the first
      // bit of the payload's second byte.
      const match = ['udp', 'dport', rtpPorts, '@th,73,7', String(pt)]
      await nft('add', 'rule', 'inet', nftTable, 'input', ...match, 'counter', 'comment', '"all"')
      await nft('add', 'rule', 'inet', nftTable, 'input', ...match, '@th,72,1', '1', 'counter', 'comment', '"start"')
      await nft('add', 'rule', 'inet', nftTable, 'input', ...match, '@th,168,1', '1', 'counter', 'comment', '"end"')
      counting = pt
    },
    /** { all, start, end } since countDtmf(). */
    async dtmfPackets() {
      const { stdout } = await run('nft', ['list', 'table', 'inet', nftTable])
      const count = (name) => Number((new RegExp(`packets (\\d+) bytes \\d+ comment "${name}"`).exec(stdout) || [])[1] ?? 0)
      return { pt: counting, all: count('all'), start: count('start'), end: count('end') }
    },
    async stopCountingDtmf() {
      counting = null
      await run('nft', ['delete', 'table', 'inet', nftTable]).catch(() => {})
    },

    /** What it played for ms, judged: { rms, hz, share }. */
    async listen(ms = 2000) {
      const samples = await heard.listen(ms)
      return { rms: rms(samples), ...dominantFrequency(samples) }
    },

    async close() {
      await phone.stopCountingDtmf()
      socket?.destroy()
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
        await exited
        clearTimeout(timer)
      }
      phone.voice?.silence()
      await heard.stop()
      await mouth?.stop()
      for (const id of moduleIds.reverse()) await audio.pactl('unload-module', id).catch(() => {})
      rmSync(dir, { recursive: true, force: true })
    },
  }

  try {
    await waitFor(() => log.includes('baresip is ready') || child.exitCode !== null, { timeout: 15_000, message: `baresip ${extension} to start` })
    if (child.exitCode !== null) throw new Error(`baresip ${extension} ended at start`)
    socket = await waitFor(() => new Promise((resolve) => {
      const s = connect({ host: '127.0.0.1', port: controlPort })
      s.once('connect', () => resolve(s))
      s.once('error', () => resolve(null))
    }), { message: `baresip ${extension}'s control port` })
    socket.on('data', netstringReader((message) => {
      if (message.response) pending.get(message.token)?.(message)
      else if (message.event) events.push({ ...message, at: Date.now() })
    }))
    socket.on('error', () => {})
    await waitFor(() => /\b200 OK\b[\s\S]*CSeq: \d+ REGISTER/.test(log) || events.some((e) => e.type === 'REGISTER_OK'),
      { timeout: 15_000, message: `desk phone ${extension} registered` })
  } catch (err) {
    await phone.close()
    throw new Error(`${err.message}\n${log.slice(-3000)}`)
  }
  return phone
}

// A tone of frequency Hz, 1 s on and 1 s off, as μ-law bytes in a WAV file:
// sipp sends a file's data as it is, so it must already be PCMU.
function writeMulawTone(file, frequency, seconds = 60) {
  const rate = 8000
  const data = Buffer.alloc(rate * seconds)
  for (let i = 0; i < data.length; i++) {
    const sounding = i % (2 * rate) < rate
    const sample = sounding ? Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * frequency * i) / rate)) : 0
    data[i] = mulaw(sample)
  }
  const header = Buffer.alloc(44)
  header.write('RIFF', 0)
  header.writeUInt32LE(36 + data.length, 4)
  header.write('WAVEfmt ', 8)
  header.writeUInt32LE(16, 16)
  header.writeUInt16LE(7, 20) // μ-law
  header.writeUInt16LE(1, 22)
  header.writeUInt32LE(rate, 24)
  header.writeUInt32LE(rate, 28)
  header.writeUInt16LE(1, 32)
  header.writeUInt16LE(8, 34)
  header.write('data', 36)
  header.writeUInt32LE(data.length, 40)
  writeFileSync(file, Buffer.concat([header, data]))
}

// G.711 μ-law of one 16-bit sample.
function mulaw(sample) {
  const sign = sample < 0 ? 0x80 : 0
  let magnitude = Math.min(Math.abs(sample), 32635) + 0x84
  let exponent = 7
  for (let mask = 0x4000; (magnitude & mask) === 0 && exponent > 0; mask >>= 1) exponent -= 1
  const mantissa = (magnitude >> (exponent + 3)) & 0x0f
  return ~(sign | (exponent << 4) | mantissa) & 0xff
}

const sdpBody = `v=0
o=- 1 1 IN IP4 [media_ip]
s=-
c=IN IP4 [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-15
a=sendrecv
`

// Registers extension's contact at the far end's own port, then is done.
const registerScenario = (user, domain, contactPort) => `<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register">
  <send retrans="500"><![CDATA[
REGISTER sip:${domain} SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch];rport
From: <sip:${user.username}@${domain}>;tag=[call_number]r
To: <sip:${user.username}@${domain}>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:${user.username}@[local_ip]:${contactPort}>
Expires: 600
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="401" auth="true"/>
  <send retrans="500"><![CDATA[
REGISTER sip:${domain} SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch];rport
From: <sip:${user.username}@${domain}>;tag=[call_number]r
To: <sip:${user.username}@${domain}>
Call-ID: [call_id]
CSeq: 2 REGISTER
Contact: <sip:${user.username}@[local_ip]:${contactPort}>
[authentication username=${user.username} password=${user.password}]
Expires: 600
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
`

// Rings with a 183 that carries SDP and plays its own ringback (the tone)
// for answerAfterMs, then answers with 200 and talks until the BYE.
const earlyMediaScenario = (answerAfterMs, tone) => `<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="early media">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 183 Session Progress
[last_Via:]
[last_From:]
[last_To:];tag=[pid]early[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Record-Route:]
Contact: <sip:[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

${sdpBody}]]></send>
  <nop><action><exec rtp_stream="${tone},-1,0"/></action></nop>
  <pause milliseconds="${answerAfterMs}"/>
  <send retrans="500"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]early[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Record-Route:]
Contact: <sip:[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

${sdpBody}]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
`

/**
 * A far end that answers a call with early media: a 183 with SDP and its own
 * ringback (a tone of frequency Hz, PCMU) for answerAfterMs, then 200. It is
 * sipp with canned messages, registered as extension. Resolves
 * { extension, log(), close() }; one call, then it is done.
 */
export async function startEarlyMediaPhone({ pbx, extension, frequency = 800, answerAfterMs = 6000, host = '127.0.0.1' }) {
  const user = pbx.user(extension)
  const dir = mkdtempSync(join(tmpdir(), `corvane-early-${extension}-`))
  const tone = join(dir, 'ringback.wav')
  writeMulawTone(tone, frequency)
  const sipPort = await freeUdpPort(host)
  writeFileSync(join(dir, 'register.xml'), registerScenario(user, pbx.domain, sipPort))
  writeFileSync(join(dir, 'early.xml'), earlyMediaScenario(answerAfterMs, tone))
  const mediaPort = 42_000 + 2 * Math.floor(Math.random() * 3000)
  // sipp opens a control socket on 8888 and up unless given one.
  const controls = await freeUdpPorts(2)
  const target = `${pbx.host}:${pbx.sipPort}`
  let log = ''
  const far = spawn('sipp', ['-sf', join(dir, 'early.xml'), '-i', host, '-p', String(sipPort), '-mi', host, '-mp', String(mediaPort),
    '-m', '1', '-nostdin', '-trace_err', '-ci', '127.0.0.1', '-cp', String(controls[0])], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
  far.stdout.on('data', (d) => { log += d })
  far.stderr.on('data', (d) => { log += d })
  const farExited = new Promise((resolve) => far.on('exit', resolve))
  try {
    await run('sipp', [target, '-sf', join(dir, 'register.xml'), '-i', host, '-p', String(await freeUdpPort(host)), '-m', '1',
      '-nostdin', '-timeout', '10s', '-timeout_error', '-ci', '127.0.0.1', '-cp', String(controls[1])],
    { cwd: dir, timeout: 20_000 })
  } catch (err) {
    far.kill('SIGKILL')
    await farExited
    rmSync(dir, { recursive: true, force: true })
    throw new Error(`sipp could not register ${extension}: ${err.stdout || ''}${err.stderr || err.message}`)
  }
  return {
    extension,
    frequency,
    log: () => log,
    async close() {
      // sipp needs 1.5-2 s to end on TERM.
      if (far.exitCode === null && far.signalCode === null) {
        far.kill('SIGTERM')
        const timer = setTimeout(() => far.kill('SIGKILL'), 4000)
        await farExited
        clearTimeout(timer)
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
