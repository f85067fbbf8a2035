// The local PBX's voicemail system, as far as the phones can tell: it
// PUBLISHes a mailbox's message summary (RFC 3842) to Kamailio over UDP from
// the PBX's own host, and Kamailio's presence modules NOTIFY the mailbox's
// subscribers.
import { randomBytes } from 'node:crypto'
import { createSocket } from 'node:dgram'

const token = () => randomBytes(8).toString('hex')

/** The body of a summary with newMessages and oldMessages voice messages, for account. */
export function messageSummary({ newMessages, oldMessages = 0, account = null }) {
  const lines = [`Messages-Waiting: ${newMessages > 0 ? 'yes' : 'no'}`]
  if (account) lines.push(`Message-Account: ${account}`)
  lines.push(`Voice-Message: ${newMessages}/${oldMessages} (0/0)`)
  return `${lines.join('\r\n')}\r\n`
}

/**
 * PUBLISHes body as the summary of extension's mailbox and resolves the
 * status line of Kamailio's final answer. Each call is a new publication,
 * which replaces the last one of the same mailbox only in what the
 * subscribers are told; that is all the tests need.
 */
export function publishSummary(pbx, extension, body, { expires = 600, timeout = 5000 } = {}) {
  const socket = createSocket(pbx.host.includes(':') ? 'udp6' : 'udp4')
  const branch = `z9hG4bK${token()}`
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.close()
      reject(new Error(`no answer to the PUBLISH for ${extension} within ${timeout} ms`))
    }, timeout)
    socket.on('message', (data) => {
      const status = data.toString().split('\r\n')[0]
      if (/^SIP\/2\.0 1\d\d /.test(status)) return
      clearTimeout(timer)
      socket.close()
      resolve(status)
    })
    socket.on('error', (err) => {
      clearTimeout(timer)
      socket.close()
      reject(err)
    })
    socket.bind(0, pbx.host, () => {
      const { port } = socket.address()
      const uri = pbx.uri(extension)
      const host = pbx.host.includes(':') ? `[${pbx.host}]` : pbx.host
      const message = [
        `PUBLISH ${uri} SIP/2.0`,
        `Via: SIP/2.0/UDP ${host}:${port};branch=${branch};rport`,
        'Max-Forwards: 70',
        `From: <sip:voicemail@${pbx.domain}>;tag=${token()}`,
        `To: <${uri}>`,
        `Call-ID: ${token()}@${host}`,
        'CSeq: 1 PUBLISH',
        'Event: message-summary',
        `Expires: ${expires}`,
        'Content-Type: application/simple-message-summary',
        `Content-Length: ${Buffer.byteLength(body)}`,
        '',
        body,
      ].join('\r\n')
      socket.send(message, pbx.sipPort, pbx.host)
    })
  })
}
