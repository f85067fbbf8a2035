// What the tests and the benchmark of the phone's reachability do to the
// machine around the real shell, inside the tests' network namespace: cut
// the path to the PBX's WebSocket port with nftables (silently, or as a
// network that is gone), freeze and thaw the shell's processes as a sleeping
// laptop does, announce sleep and wake-up on a private system bus through a
// stand-in for logind, and change the namespace's addresses.
import { execFile, execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { busConfig } from './bus.js'
import { waitFor } from './pbx.js'

const run = promisify(execFile)
const fakeLogin1 = fileURLToPath(new URL('./fake-login1.py', import.meta.url))

const TABLE = 'corvane_reachability'

async function nft(...args) {
  await run('nft', args)
}

/**
 * The path between the phones and one TCP port on this namespace. An `inet`
 * table on the input hook sees loopback traffic too, so both directions are
 * caught wherever the two ends live in the namespace.
 *   cut('silent'): every packet dropped, no FIN, no RST, no ICMP;
 *   cut('gone'):   what reaches the server is answered "host unreachable",
 *                  as when the route to it has gone, and its own packets
 *                  are lost;
 *   restore():     the path is back.
 */
export function pathTo(port) {
  let cut = false
  return {
    async cut(kind) {
      if (cut) await this.restore()
      await nft('add', 'table', 'inet', TABLE)
      await nft('add', 'chain', 'inet', TABLE, 'input', '{ type filter hook input priority -10 ; policy accept ; }')
      const toServer = kind === 'gone' ? ['reject', 'with', 'icmpx', 'type', 'host-unreachable'] : ['drop']
      await nft('add', 'rule', 'inet', TABLE, 'input', 'tcp', 'dport', String(port), ...toServer)
      await nft('add', 'rule', 'inet', TABLE, 'input', 'tcp', 'sport', String(port), 'drop')
      cut = true
    },
    async restore() {
      cut = false
      await nft('delete', 'table', 'inet', TABLE).catch(() => {})
    },
  }
}

/**
 * The calls' media in this namespace: UDP, whatever its ports.
 *   cut():       every UDP packet dropped, both ways, as when a Wi-Fi link or a
 *                firewall stops passing media while signalling (TCP) goes on;
 *   cut(ports):  only packets to these ports: one end stops hearing the other;
 *   restore():   the path is back.
 */
export function mediaPath() {
  const table = 'corvane_media'
  return {
    async cut(ports = null) {
      await this.restore()
      await nft('add', 'table', 'inet', table)
      await nft('add', 'chain', 'inet', table, 'input', '{ type filter hook input priority -10 ; policy accept ; }')
      if (ports) await nft('add', 'rule', 'inet', table, 'input', 'udp', 'dport', `{ ${ports.join(', ')} }`, 'drop')
      else await nft('add', 'rule', 'inet', table, 'input', 'meta', 'l4proto', 'udp', 'drop')
    },
    /** Adds ports to a cut made by cut(ports), without opening it meanwhile. */
    async cutToo(ports) {
      if (ports.length) await nft('add', 'rule', 'inet', table, 'input', 'udp', 'dport', `{ ${ports.join(', ')} }`, 'drop')
    },
    /**
     * Cuts UDP between any two of addresses (the machine's own): a phone whose
     * media ran from one of them to a gateway on another loses it, while
     * loopback and any address added later still carry it. Packets from or
     * to the ports in keep (a range "a-b") still pass.
     */
    async cutBetween(addresses, keep) {
      await this.restore()
      const set = `{ ${addresses.join(', ')} }`
      await nft('add', 'table', 'inet', table)
      await nft('add', 'chain', 'inet', table, 'input', '{ type filter hook input priority -10 ; policy accept ; }')
      const kept = keep ? ['udp', 'sport', '!=', keep, 'udp', 'dport', '!=', keep] : ['meta', 'l4proto', 'udp']
      await nft('add', 'rule', 'inet', table, 'input', 'ip', 'saddr', set, 'ip', 'daddr', set, ...kept, 'drop')
    },
    async restore() {
      await nft('delete', 'table', 'inet', table).catch(() => {})
    },
  }
}

/** The UDP ports that process pid has open (its ICE agents' sockets, for the shell). */
export function udpPortsOf(pid) {
  const out = execFileSync('ss', ['-uanpH']).toString()
  const ports = new Set()
  for (const line of out.split('\n')) {
    if (!line.includes(`pid=${pid},`)) continue
    const local = line.trim().split(/\s+/)[3] || ''
    const port = Number(local.slice(local.lastIndexOf(':') + 1))
    if (port > 0) ports.add(port)
  }
  return [...ports]
}

/** A process and all its descendants, parents first. */
export function processTree(pid) {
  const all = [pid]
  for (let i = 0; i < all.length; i++) {
    let children = ''
    try {
      children = execFileSync('pgrep', ['-P', String(all[i])]).toString()
    } catch {
      // pgrep says 1 when there are none.
    }
    all.push(...children.split('\n').filter(Boolean).map(Number))
  }
  return all
}

/** Stops the shell and its engine's processes; thaw() lets them run again. */
export function freeze(pid) {
  const pids = processTree(pid)
  for (const p of pids) process.kill(p, 'SIGSTOP')
  return {
    pids,
    thaw() {
      for (const p of pids.slice().reverse()) {
        try {
          process.kill(p, 'SIGCONT')
        } catch {
          // A process that ended while frozen has nothing to resume.
        }
      }
    },
  }
}

/**
 * A private system bus with a stand-in for logind on it. `env` points a
 * program at the bus; sleep() and wake() send PrepareForSleep(true/false).
 */
export async function startSystemBus() {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-system-bus-'))
  const socket = join(dir, 'bus')
  const config = join(dir, 'bus.conf')
  writeFileSync(config, busConfig(socket, { type: 'system' }))
  const env = { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${socket}` }
  const daemon = spawn('dbus-daemon', ['--nofork', `--config-file=${config}`], { stdio: 'ignore' })
  let login1 = null
  let out = ''
  const stop = async () => {
    for (const p of [login1, daemon]) {
      if (p && p.exitCode === null && p.signalCode === null) {
        p.kill('SIGTERM')
        await new Promise((r) => p.once('exit', r))
      }
    }
    rmSync(dir, { recursive: true, force: true })
  }
  try {
    await waitFor(() => run('dbus-send', [`--bus=${env.DBUS_SYSTEM_BUS_ADDRESS}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId']).then(() => true), { message: 'the private system bus' })
    login1 = spawn('/usr/bin/python3', [fakeLogin1], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] })
    login1.stdout.on('data', (d) => (out += d))
    await waitFor(() => out.includes('ready'), { message: 'the stand-in for logind' })
  } catch (err) {
    await stop()
    throw err
  }
  const send = async (word) => {
    const before = out.split('sent').length
    login1.stdin.write(`${word}\n`)
    await waitFor(() => out.split('sent').length > before, { message: `PrepareForSleep for ${word}` })
  }
  return { env, sleep: () => send('sleep'), wake: () => send('wake'), stop }
}

/** Adds an address on a new network to a link of the namespace; the returned function takes it away. */
export async function addNetwork(address = '10.66.9.1/24', link = 'va') {
  await run('ip', ['addr', 'add', address, 'dev', link])
  return () => run('ip', ['addr', 'del', address, 'dev', link]).catch(() => {})
}
