// Calls in a row between the real shell and a browser phone, ended at varied
// moments (while ringing, at the first audio, mid-call, during a re-INVITE,
// from either side), and what the shell's process holds after the first call
// and after the last: threads, open file descriptors and PSS, with the
// change in per cent. A call layer that leaks pipelines, threads, sockets or
// replies grows here. Printed, not asserted.
//
//   scripts/in-testnet node bench/call-soak.js [calls]    (default 50)
//
// Needs a build with the test shell (CORVANE_BUILD_DIR, default build/, with
// -DCORVANE_TEST_SHELL=ON). The far end is the project's phone in headless
// Chromium; PulseAudio null devices stand in for the sound card.
import { readdirSync, readFileSync } from 'node:fs'
import { startAudio } from '../tests/support/audio.js'
import { startDisplay } from '../tests/support/display.js'
import { startPbx, waitFor } from '../tests/support/pbx.js'
import { makeHome, openShellSession } from '../tests/support/shell.js'
import { sleep, startRig } from '../tests/telephony/rig.js'
import { descendants, privateDirtyMiB, pssMiB } from './processes.js'

const calls = Number(process.argv[2] || 50)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

let shell, peer

const onShell = {
  dial: `const input = document.querySelector('.phone-input')
    input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }))
    setTimeout(() => document.querySelector('.btn-call-primary').click(), 50)`,
  answer: 'document.querySelector(".btn-answer-full").click()',
  hangUp: 'document.querySelector(".btn-hangup-full").click()',
  hold: `const tile = [...document.querySelectorAll('.action-tile')].find((t) => t.textContent.trim() === 'Hold')
    if (!tile) throw new Error('no Hold tile'); tile.click()`,
}
const run = (script, args = []) => shell.execute(script, args)
const shellSees = (selector, what) =>
  waitFor(() => run(`return !!document.querySelector(${JSON.stringify(selector)})`), { timeout: 20_000, message: what })

// How a call starts: the shell dials the browser, or the browser the shell.
async function ring(outgoing) {
  if (outgoing) {
    await run(onShell.dial, ['102'])
    await peer.callState('incoming')
  } else {
    await peer.op('call', '101')
    await shellSees('.status-badge.incoming', 'the shell ringing')
  }
}

async function connect(outgoing) {
  if (outgoing) await peer.op('answer')
  else await run(onShell.answer)
  await peer.callState('active')
}

// The shell shows the call connected once its media path is up: the moment
// the first RTP flows.
const firstAudio = () => shellSees('.status-badge.connected', 'the shell connected')

const hangUp = (byShell) => (byShell ? run(onShell.hangUp) : peer.op('hangup'))

// Each ending names when and who; the list repeats over the run. The first
// is a whole call, so that what is measured after it already has every
// element a call loads (codecs, decoders, DTLS).
const endings = [
  { name: 'mid-call, shell hangs up', outgoing: false, async end() { await connect(false); await sleep(3000); await hangUp(true) } },
  { name: 'ringing, shell cancels', outgoing: true, async end() { await hangUp(true) } },
  { name: 'ringing, browser cancels', outgoing: false, async end() { await hangUp(false) } },
  { name: 'ringing, shell declines', outgoing: false, async end() { await hangUp(true) } },
  { name: 'first audio, shell hangs up', outgoing: true, async end() { await connect(true); await firstAudio(); await hangUp(true) } },
  { name: 'first audio, browser hangs up', outgoing: false, async end() { await connect(false); await firstAudio(); await hangUp(false) } },
  { name: 'mid-call, browser hangs up', outgoing: true, async end() { await connect(true); await sleep(3000); await hangUp(false) } },
  { name: 're-INVITE from the shell, shell hangs up', outgoing: true, async end() { await connect(true); await sleep(1000); await run(onShell.hold); await hangUp(true) } },
  { name: 're-INVITE from the browser, shell hangs up', outgoing: false, async end() { await connect(false); await sleep(1000); await peer.op('toggleHold'); await hangUp(true) } },
  { name: 're-INVITE from the browser, browser hangs up', outgoing: true, async end() { await connect(true); await sleep(1000); await peer.op('toggleHold'); await hangUp(false) } },
]

async function oneCall(ending) {
  await ring(ending.outgoing)
  await ending.end()
  await peer.until((s) => s.call === null, 'the browser idle', 20_000)
  await waitFor(() => run('return !document.querySelector(".active-call-overlay")'), { timeout: 20_000, message: 'the shell idle' })
}

// The shell process alone: its threads, descriptors and PSS, each the median
// of a few samples once the call is over and its pipeline has gone. PSS
// counts a share of every library page, and that share moves with whatever
// else runs on the machine (other browsers and shells map the same
// libraries); the pages only the shell wrote (private dirty) do not, and are
// where a leak shows.
async function footprint(pid) {
  const samples = []
  for (let i = 0; i < 5; i++) {
    await sleep(600)
    const threads = Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1])
    samples.push({
      threads,
      fds: readdirSync(`/proc/${pid}/fd`).length,
      pss: pssMiB([pid]),
      dirty: privateDirtyMiB([pid]),
      all: pssMiB(descendants(pid)),
    })
  }
  const pick = (key) => median(samples.map((s) => s[key]))
  return { threads: pick('threads'), fds: pick('fds'), pss: pick('pss'), dirty: pick('dirty'), all: pick('all') }
}

const percent = (a, b) => `${b >= a ? '+' : ''}${(((b - a) / a) * 100).toFixed(1)} %`
// After the first call, after the tenth (warm) and after the last; the change
// is the last against the first.
function report(first, tenth, last) {
  const row = (label, key, digits) =>
    console.log(`${label.padEnd(24)} ${first[key].toFixed(digits).padStart(8)} ${(tenth?.[key] ?? NaN).toFixed(digits).padStart(8)} ${last[key].toFixed(digits).padStart(8)}   ${percent(first[key], last[key])}`)
  console.log(`${''.padEnd(24)} ${'call 1'.padStart(8)} ${'call 10'.padStart(8)} ${`call ${calls}`.padStart(8)}   change`)
  row('threads', 'threads', 0)
  row('open file descriptors', 'fds', 0)
  row('PSS, shell (MiB)', 'pss', 1)
  row('private, shell (MiB)', 'dirty', 1)
  row('PSS, with WebKit (MiB)', 'all', 1)
}

let audio, pbx, display, rig
try {
  audio = await startAudio()
  pbx = await startPbx()
  display = await startDisplay()
  rig = await startRig({ browsers: [{ frequency: 440 }] })
  peer = rig.phones[0]
  await peer.signIn(pbx, '102')
  await peer.registered()
  shell = await openShellSession({ display: display.display, env: { ...makeHome().env, ...audio.env } })
  await shell.signIn(pbx)
  audio.mic.play(700)

  let first, tenth
  const counts = new Map()
  for (let i = 0; i < calls; i++) {
    const ending = endings[i % endings.length]
    await oneCall(ending)
    counts.set(ending.name, (counts.get(ending.name) || 0) + 1)
    if (i === 0) first = await footprint(shell.shellPid)
    if (i === 9) tenth = await footprint(shell.shellPid)
    if ((i + 1) % 10 === 0) console.log(`${i + 1} calls`)
  }
  const last = await footprint(shell.shellPid)
  console.log(`\n${calls} calls between the shell and a browser phone, ended:`)
  for (const [name, n] of counts) console.log(`  ${String(n).padStart(3)} × ${name}`)
  console.log('')
  report(first, tenth, last)
} finally {
  await shell?.close()
  await rig?.close()
  await pbx?.close()
  await display?.stop()
  await audio?.stop()
}
