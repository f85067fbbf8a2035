#!/usr/bin/env node
// How long it takes from pressing Call to the INVITE leaving the phone, with
// the project's own SipPhone in Debian's Chromium against the local PBX:
//   (a) the login answer names no ICE servers;
//   (b) the login answer names a STUN server that never answers.
// JsSIP sends the INVITE once ICE gathering has finished; the phone sends it
// at the latest a second after the first candidate, so (b) shows what an
// unreachable STUN server still costs every call. Prints figures only.
//
// Run inside the test namespace:  scripts/in-testnet node bench/call-setup.js [runs]
// (7 runs by default.)
import { startPbx } from '../tests/support/pbx.js'
import { startRig } from '../tests/telephony/rig.js'

const runs = Number(process.argv[2] || 7)
// An address on the namespace's veth subnet that no host holds: requests to
// it vanish without an answer, as with a STUN server behind a dead route.
const silentStun = [{ urls: 'stun:10.66.0.99:3478' }]

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}
const ms = (v) => `${v.toFixed(0).padStart(6)} ms`

// One press of Call on the caller's page: resolves the times (ms after the
// press) at which the microphone opened and the INVITE left.
async function pressCall(page, number) {
  return page.evaluate(async (number) => {
    const { corvane } = window
    const start = performance.now()
    const seen = corvane.wire.length
    let micAt = null
    const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices)
    navigator.mediaDevices.getUserMedia = async (constraints) => {
      const stream = await getUserMedia(constraints)
      micAt ??= performance.now() - start
      return stream
    }
    try {
      corvane.phone.call(number)
      const deadline = start + 60_000
      for (;;) {
        const invite = corvane.wire.slice(seen).find((m) => m.dir === 'out' && m.line.startsWith('INVITE '))
        if (invite) return { mic: micAt, invite: invite.t - start }
        if (performance.now() > deadline) throw new Error('no INVITE within 60 s')
        await new Promise((r) => setTimeout(r, 5))
      }
    } finally {
      navigator.mediaDevices.getUserMedia = getUserMedia
    }
  }, number)
}

async function measure(label, iceServers) {
  const pbx = await startPbx({ iceServers })
  let rig
  try {
    rig = await startRig({ browsers: [{ frequency: 440, pages: 2 }] })
    const [caller, callee] = rig.phones
    await caller.signIn(pbx, '101')
    await callee.signIn(pbx, '102')
    await Promise.all([caller.registered(), callee.registered()])
    const results = []
    for (let i = 0; i < runs; i += 1) {
      results.push(await pressCall(caller.page, '102'))
      await caller.op('hangup')
      await Promise.all([caller.until((s) => !s.call, 'no call'), callee.until((s) => !s.call, 'no call', 30_000)])
    }
    const invites = results.map((r) => r.invite)
    const mics = results.map((r) => r.mic).filter((v) => v !== null)
    console.log(`\n${label}  (ICE servers: ${JSON.stringify(iceServers)})`)
    results.forEach((r, i) => console.log(`  run ${i + 1}: microphone open ${r.mic === null ? '     -   ' : ms(r.mic)}, INVITE sent ${ms(r.invite)}`))
    console.log(`  median of ${runs}: INVITE sent ${ms(median(invites))} after the press (microphone open ${ms(median(mics))})`)
    console.log(`  median without the first call: INVITE sent ${ms(median(invites.slice(1)))}`)
    return median(invites)
  } finally {
    await rig?.close()
    await pbx.close()
  }
}

const a = await measure('(a) no ICE servers', [])
const b = await measure('(b) a STUN server that does not answer', silentStun)
console.log(`\nThe silent STUN server adds ${(b - a).toFixed(0)} ms (median) before every INVITE.`)
