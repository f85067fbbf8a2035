#!/usr/bin/env node
// Call set-up through the PBX's media gateway to a desk phone, for the shell
// and for Chromium running the same page, side by side in one run:
//   - from the press of Call to the desk phone ringing (its incoming-call
//     event), which holds the caller's ICE gathering and the gateway's offer;
//   - from the desk phone's answer to the first audio at each end: the
//     caller's tone at the desk phone's speaker, and the desk phone's tone at
//     the caller's speaker (which holds the DTLS handshake with the gateway).
// In the same calls, the delay both ways: mouth to the desk phone's ear, from a
// tone's onset at the caller's microphone (as recorded from it) to its onset
// at the desk phone's speaker; and the desk phone's mouth to the caller's ear,
// from a tone's onset at the desk phone's microphone (a sound-server source
// that the benchmark feeds) to its onset on the caller's speaker.
// Then, in calls to the same desk phone, a network change: the addresses the
// call's media used stop reaching the gateway and a new address comes up;
// from that moment to the first audio again at each end. The shell hears of
// the change from the desktop; Chromium has no such source, so the
// benchmark hands the page the same hint at the same moment.
// Onsets are taken by frequency on the sound server's recordings, so the
// page's own ringback tone does not count as the far end's audio. Several
// calls each, medians. Printed, not asserted.
//
//   scripts/in-testnet node bench/call-gateway.js [calls]
//
// Needs a build with the test shell (CORVANE_BUILD_DIR, default build/, with
// -DCORVANE_TEST_SHELL=ON).
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { sampleRate, startAudio } from '../tests/support/audio.js'
import { chromiumArgs, chromiumPath, serveStatic } from '../tests/support/chromium.js'
import { codecSets, startDeskPhone } from '../tests/support/deskphone.js'
import { startDisplay } from '../tests/support/display.js'
import { startPbx, waitFor } from '../tests/support/pbx.js'
import { addNetwork, mediaPath } from '../tests/support/reachability.js'
import { buildDir, makeHome, openShellSession } from '../tests/support/shell.js'
import { sleep } from '../tests/telephony/rig.js'

const calls = Number(process.argv[2] || 5)
const callerTone = 700
const deskTone = 600
// The desk phone talks in 1 s bursts, as its tone file does in the tests.
const deskPattern = { on: 1000, off: 1000 }
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b)
  if (!s.length) return NaN
  const mid = Math.floor(s.length / 2)
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0).padStart(5)} ms` : '    - ms')

// The page's DOM steps, the same for the shell (WebDriver) and Chromium.
const ui = {
  signIn: `const [server, user, pass] = document.querySelectorAll('.login-form .form-input')
    const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
    set(server, arguments[0]); set(user, arguments[1]); set(pass, arguments[2])
    document.querySelector('.login-form button[type=submit]').click()`,
  online: 'return !!document.querySelector(".status-pill.registered")',
  type: `const input = document.querySelector('.phone-input')
    input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }))`,
  // Returns the epoch time of the press.
  press: 'const at = Date.now(); document.querySelector(".btn-call-primary").click(); return at',
  hangUp: 'document.querySelector(".btn-hangup-full").click()',
  idle: 'return !document.querySelector(".active-call-overlay")',
}

// When a tone of hz first sounds after from (epoch ms) on a recording, from
// its power in 10 ms blocks (Goertzel); null when it has not.
function toneOnset(recorder, from, hz, level = 0.02) {
  const samples = recorder.between(from)
  const block = sampleRate / 100
  const coefficient = 2 * Math.cos((2 * Math.PI * hz) / sampleRate)
  for (let start = 0; start + block <= samples.length; start += block) {
    let s1 = 0
    let s2 = 0
    for (let i = start; i < start + block; i++) {
      const s0 = samples[i] + coefficient * s1 - s2
      s2 = s1
      s1 = s0
    }
    const amplitude = (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - coefficient * s1 * s2))) / block
    // The recording's first chunk may have arrived a little after from.
    if (amplitude > level) return from + (start * 1000) / sampleRate
  }
  return null
}

// Mouth to ear, the median of four onsets: the speaker falls silent long
// enough for the listener's hold to empty, then speaks; from the tone's onset
// at its microphone (the recording mouth) to its onset on the recording ear.
async function mouthToEar({ voice, mouth, ear, hz }) {
  const delays = []
  for (let i = 0; i < 4; i++) {
    voice.silence()
    await sleep(1500)
    const from = Date.now()
    voice.play(hz)
    await sleep(1200)
    const spoken = toneOnset(mouth, from, hz)
    const heard = toneOnset(ear, from, hz)
    if (spoken && heard && heard > spoken) delays.push(heard - spoken)
  }
  return median(delays)
}

async function measureCall({ caller, audio, desk }) {
  await caller.run(ui.type, [desk.extension])
  await sleep(300)
  const from = desk.events.length
  const pressedAt = await caller.run(ui.press)
  const ringing = await desk.event('CALL_INCOMING', { from, timeout: 30_000 })
  await sleep(1000)
  const answeredAt = Date.now()
  await desk.answer()
  await desk.event('CALL_ESTABLISHED', { from })
  // Both onsets are looked for on recordings kept from before the answer.
  const atDesk = await waitFor(() => toneOnset(desk.heard, answeredAt, callerTone), { timeout: 15_000, message: 'the caller at the desk phone' }).catch(() => null)
  const atCaller = await waitFor(() => toneOnset(audio.speaker, answeredAt, deskTone), { timeout: 15_000, message: 'the desk phone at the caller' }).catch(() => null)
  const mouthToDesk = await mouthToEar({ voice: audio.mic, mouth: audio.heardByMic, ear: desk.heard, hz: callerTone })
  const deskToEar = await mouthToEar({ voice: desk.voice, mouth: desk.mouth, ear: audio.speaker, hz: deskTone })
  desk.voice.play(deskTone, deskPattern)
  await caller.run(ui.hangUp)
  await desk.event('CALL_CLOSED', { from })
  await waitFor(() => caller.run(ui.idle), { message: 'the caller idle' })
  await sleep(1000)
  return {
    mouthToDesk,
    deskToEar,
    ring: ringing.at - pressedAt,
    toDesk: atDesk === null ? NaN : atDesk - answeredAt,
    toCaller: atCaller === null ? NaN : atCaller - answeredAt,
  }
}

// A call whose media path moves: the old addresses are cut from each other
// (the gateway sits on one of them; the desk phone's own ports still pass),
// then the new address comes up. hint says the network changed where the
// desktop does not.
async function measureNetworkChange({ caller, audio, desk, hint }) {
  await caller.run(ui.type, [desk.extension])
  await sleep(300)
  const from = desk.events.length
  await caller.run(ui.press)
  await desk.event('CALL_INCOMING', { from, timeout: 30_000 })
  await desk.answer()
  await desk.event('CALL_ESTABLISHED', { from })
  const path = mediaPath()
  let removeNetwork = null
  // A steady tone: its return is heard to the 10 ms, not to the next burst.
  desk.voice.play(deskTone)
  try {
    const started = Date.now()
    await waitFor(() => toneOnset(audio.speaker, started, deskTone), { timeout: 15_000, message: 'the desk phone at the caller' })
    await path.cutBetween(['10.66.0.1', '10.66.0.2'], desk.rtpPorts)
    await sleep(2000)
    const changedAt = Date.now()
    removeNetwork = await addNetwork('10.66.9.1/24', 'vb')
    if (hint) await hint()
    const atDesk = await waitFor(() => toneOnset(desk.heard, changedAt, callerTone), { timeout: 20_000, message: 'the caller at the desk phone' }).catch(() => null)
    const atCaller = await waitFor(() => toneOnset(audio.speaker, changedAt, deskTone), { timeout: 20_000, message: 'the desk phone at the caller' }).catch(() => null)
    return { toDesk: atDesk === null ? NaN : atDesk - changedAt, toCaller: atCaller === null ? NaN : atCaller - changedAt }
  } finally {
    desk.voice.play(deskTone, deskPattern)
    await path.restore()
    await removeNetwork?.()
    await caller.run(ui.hangUp).catch(() => {})
    await desk.event('CALL_CLOSED', { from }).catch(() => desk.hangUp().catch(() => {}))
    await waitFor(() => caller.run(ui.idle), { message: 'the caller idle' })
    await sleep(1500)
  }
}

async function series(name, caller, audio, desk, hint) {
  const results = []
  for (let i = 0; i < calls; i++) results.push(await measureCall({ caller, audio, desk }))
  const fig = (key) => median(results.map((r) => r[key]))
  console.log(`${name.padEnd(9)} Call to ringing ${ms(fig('ring'))}   answer to audio at the desk phone ${ms(fig('toDesk'))}, at the caller ${ms(fig('toCaller'))}   mouth to the desk phone's ear ${ms(fig('mouthToDesk'))}, the desk phone's mouth to the caller's ear ${ms(fig('deskToEar'))}   ` +
    `(${calls} calls; per call: ${results.map((r) => `${r.ring.toFixed(0)}/${r.toDesk.toFixed(0)}/${r.toCaller.toFixed(0)}/${r.mouthToDesk.toFixed(0)}/${r.deskToEar.toFixed(0)}`).join(', ')})`)
  const moves = []
  for (let i = 0; i < calls; i++) moves.push(await measureNetworkChange({ caller, audio, desk, hint }))
  const moved = (key) => median(moves.map((r) => r[key]))
  console.log(`${name.padEnd(9)} new address to audio again: at the desk phone ${ms(moved('toDesk'))}, at the caller ${ms(moved('toCaller'))}   ` +
    `(${calls} calls; per call: ${moves.map((r) => `${r.toDesk.toFixed(0)}/${r.toCaller.toFixed(0)}`).join(', ')}; - is not within 20 s)`)
}

let audio, pbx, display, desk, shell, browser, server
try {
  audio = await startAudio()
  pbx = await startPbx()
  display = await startDisplay()
  desk = await startDeskPhone({ pbx, audio, extension: '201', codecs: codecSets.all, voice: true })
  desk.voice.play(deskTone, deskPattern)
  audio.mic.play(callerTone)
  const user = pbx.user('101')
  console.log(`Call set-up through the media gateway (rtpengine) to a desk phone with Opus, PCMU and PCMA; medians of ${calls} calls`)

  shell = await openShellSession({ display: display.display, env: { ...makeHome().env, ...audio.env } })
  const shellCaller = { run: (script, args) => shell.execute(script, args) }
  await shell.signIn(pbx)
  await series('shell', shellCaller, audio, desk)
  await shell.close()
  shell = null

  // The same page in Chromium, capturing from the same PulseAudio microphone
  // and playing on the same speaker.
  server = await serveStatic(join(buildDir, 'page', 'dist'))
  const args = chromiumArgs().filter((a) => a !== '--use-fake-device-for-media-stream')
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args, ignoreDefaultArgs: ['--mute-audio'], env: { ...process.env, ...audio.env } })
  const page = await browser.newPage()
  const chromiumCaller = {
    run: (script, args = []) => page.evaluate(({ script, args }) => new Function(script).apply(null, args), { script, args }),
  }
  await page.goto(server.url)
  await waitFor(() => page.evaluate(() => !!document.querySelector('.login-form')), { message: 'the login card in Chromium' })
  await chromiumCaller.run(ui.signIn, [pbx.loginBase, user.username, user.password])
  await waitFor(() => chromiumCaller.run(ui.online), { timeout: 20_000, message: 'Chromium online' })
  await series('chromium', chromiumCaller, audio, desk, () => chromiumCaller.run("window.corvaneDesktop.networkEvent('network-changed')"))
} finally {
  await shell?.close()
  await browser?.close()
  await server?.close()
  await desk?.close()
  await pbx?.close()
  await display?.stop()
  await audio?.stop()
}
