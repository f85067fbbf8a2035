#!/usr/bin/env node
// How soon the phone in the real shell is reachable again after what a
// laptop goes through, against the local PBX, with a browser phone calling
// it: for each event, the time from the event's end to "Online" (a new
// registration accepted by the PBX and the status reading "Online") and to
// the first incoming call that rings in the shell. Prints medians; asserts
// nothing.
//
//   path gone        the path to the PBX answers "host unreachable" for 60 s
//   frozen           the shell's processes stopped for 120 s while packets drop
//   logind           PrepareForSleep(true), then (false), on a private system bus
//   silent           every packet dropped for 90 s, no FIN or RST
//   network change   a new address on a link of the namespace
//
// Run inside the test namespace:  scripts/in-testnet node bench/reachability.js [runs]
// (3 runs by default; one run takes about 5 minutes.)
import { addNetwork, freeze } from '../tests/support/reachability.js'
import { sleep, startReachability } from '../tests/reachability/setup.js'

const runs = Number(process.argv[2] || 3)

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}

// Each event resolves the time at which it ended.
const events = {
  'path gone 60 s': async (r) => {
    await r.path.cut('gone')
    await sleep(60_000)
    await r.path.restore()
    return Date.now()
  },
  'frozen 120 s': async (r) => {
    await r.path.cut('silent')
    const frozen = freeze(r.shell.shellPid)
    await sleep(120_000)
    await r.path.restore()
    frozen.thaw()
    return Date.now()
  },
  'logind sleep/wake': async (r) => {
    await r.bus.sleep()
    // The event ends as the wake-up signal leaves, not when the stand-in
    // has said it went.
    const at = Date.now()
    await r.bus.wake()
    return at
  },
  'silent 90 s': async (r) => {
    await r.path.cut('silent')
    await sleep(90_000)
    await r.path.restore()
    return Date.now()
  },
  'network change': async (r) => {
    const remove = await addNetwork()
    const at = Date.now()
    r.afterRun = remove
    return at
  },
}

const r = await startReachability()
const figures = Object.fromEntries(Object.keys(events).map((name) => [name, { online: [], ring: [] }]))
try {
  for (let run = 1; run <= runs; run++) {
    for (const [name, event] of Object.entries(events)) {
      const before = r.registrations()
      const endedAt = await event(r)
      await r.registeredAt(before, { timeout: 60_000 })
      const onlineAt = await r.onlineAt({ timeout: 60_000 })
      const ringAt = await r.ring()
      figures[name].online.push(onlineAt - endedAt)
      figures[name].ring.push(ringAt - endedAt)
      console.log(`run ${run} ${name}: Online after ${onlineAt - endedAt} ms, ringing after ${ringAt - endedAt} ms`)
      if (r.afterRun) {
        await r.afterRun()
        r.afterRun = null
        // The address going away is a network change too; let it settle.
        await sleep(3_000)
      }
    }
  }
} finally {
  await r.close()
}

console.log(`\nFrom the event's end, medians of ${runs} runs:`)
console.log('event                 to "Online"   to ringing')
for (const [name, { online, ring }] of Object.entries(figures)) {
  console.log(`${name.padEnd(20)} ${String(median(online)).padStart(9)} ms ${String(median(ring)).padStart(9)} ms`)
}
