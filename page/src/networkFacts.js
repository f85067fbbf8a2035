// What the settings panel says about the connection: the signaling transport,
// the audio codec and the NAT relay, each read from what this login and its
// calls really use, so the panel never claims encryption or a relay that is
// not there.

export const TEXT_SIGNALING_TLS = 'WSS (TLS Encrypted)'
export const TEXT_SIGNALING_PLAIN = 'WS (not encrypted)'
export const TEXT_RELAY_ACTIVE = 'STUN/TURN Active'
export const TEXT_RELAY_NONE = 'None'

// What the desktop shell's own WebRTC layer offers, in its order; an engine
// that lists its capabilities is asked instead.
export const SHELL_OFFERED_CODECS = Object.freeze(['opus', 'PCMU', 'PCMA'])

// Payload formats that travel beside a codec but carry no voice of their own.
const NOT_VOICE = new Set(['red', 'cn', 'telephone-event', 'rtx', 'ulpfec', 'flexfec-03'])

/** The name the panel gives a codec's RTP encoding name. */
export function codecLabel(name) {
  return String(name).toLowerCase() === 'opus' ? 'Opus HD' : String(name).toUpperCase()
}

/** "WSS (TLS Encrypted)" for a wss: address, "WS (not encrypted)" for anything else. */
export function signalingText(wsUrl) {
  return /^wss:\/\//i.test(String(wsUrl ?? '').trim()) ? TEXT_SIGNALING_TLS : TEXT_SIGNALING_PLAIN
}

/**
 * The codec of the current or last call; before any call, the first two
 * voice codecs that a call would offer, in their order.
 */
export function codecText(codec, offered) {
  if (codec) return codecLabel(codec)
  const voices = (offered ?? []).filter((name) => !NOT_VOICE.has(String(name).toLowerCase()))
  return [...new Set(voices.map(codecLabel))].slice(0, 2).join(' / ')
}

/** "STUN/TURN Active" when the login answer gave any STUN or TURN address, "None" otherwise. */
export function relayText(iceServers) {
  const urls = (Array.isArray(iceServers) ? iceServers : []).flatMap((server) => [server?.urls ?? server?.url ?? []].flat())
  return urls.some((url) => /^(stun|stuns|turn|turns):/i.test(String(url).trim())) ? TEXT_RELAY_ACTIVE : TEXT_RELAY_NONE
}

/** The voice codecs this engine would offer, in order (RTP encoding names). */
export function offeredCodecs() {
  const codecs = globalThis.RTCRtpSender?.getCapabilities?.('audio')?.codecs
  if (!Array.isArray(codecs) || codecs.length === 0) return [...SHELL_OFFERED_CODECS]
  return codecs.map((c) => String(c.mimeType ?? '').replace(/^audio\//i, '')).filter(Boolean)
}
