// A bad network for the calls of a test: loss and delay on every UDP packet
// of the tests' network namespace, which is where WebRTC media and its
// STUN checks travel; the PBX's WebSocket and WebDriver (TCP) stay fast.
//
// The kernels of these machines are built without netem (and without the
// prio and fq queueing disciplines), so `tc qdisc ... netem` is not there.
// The same effect comes from netfilter's queue: iptables hands each outgoing
// UDP packet to impair-udp.py, which drops some and releases the rest after
// the delay. Packets leave a socket once, so the delay is one way and a
// round trip takes twice it, as with netem on the loopback device.
import { execFileSync, spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const program = fileURLToPath(new URL('./impair-udp.py', import.meta.url))
const QUEUE = 7

const rule = (action) => [action, 'OUTPUT', '-p', 'udp', '-j', 'NFQUEUE', '--queue-num', String(QUEUE), '--queue-bypass']

// The rules change the namespace the test runs in; on the machine's own
// network they would slow every UDP packet, so refuse there.
function ownNamespace() {
  try {
    return execFileSync('ip', ['netns', 'identify', String(process.pid)]).toString().trim()
  } catch {
    return ''
  }
}

/**
 * Drops lossPercent % of the UDP packets and holds the rest delayMs, until
 * the returned stop() is called. Resolves once the impairment is in place.
 */
export async function impairUdp({ delayMs, lossPercent }) {
  if (!ownNamespace()) throw new Error('impairUdp runs only inside the tests\' network namespace (scripts/in-testnet)')
  const proc = spawn('/usr/bin/python3', [program, String(QUEUE), String(delayMs), String(lossPercent)], { stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      output += d
      if (output.includes('ready')) resolve()
    })
    proc.stderr.on('data', (d) => (output += d))
    proc.on('exit', (code) => reject(new Error(`impair-udp.py ended (${code}): ${output}`)))
  })
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  await ready
  const tools = ['iptables-legacy', 'ip6tables-legacy']
  for (const tool of tools) execFileSync(tool, rule('-I'))
  return {
    async stop() {
      for (const tool of tools) {
        try {
          execFileSync(tool, rule('-D'))
        } catch {
          // Already gone.
        }
      }
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM')
      await exited
    },
  }
}
