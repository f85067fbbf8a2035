// The shell's audio devices in a real call: the sound server's devices
// listed by name in Settings, a running call moved to another speaker and
// microphone, a chosen device unplugged mid-call (its PulseAudio module
// unloaded) or absent at the start, a new default followed, and the sound
// server restarted mid-call or gone for good, and the ring of an incoming
// call on its own device. Audio is judged by frequency on the device in use:
// the browser's 440 Hz on the speaker's monitor, the ring's 400 and 450 Hz on
// the ring device's, and at the browser the tone of the microphone in use
// (700 Hz on the default one, 900 Hz on the headset's).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dominantFrequency, rms, toneLevel } from '../support/audio.js'
import { waitFor } from '../support/pbx.js'
import { startShellCall } from '../support/shellCall.js'
import { sleep } from '../telephony/rig.js'

const micTone = 700
const headsetTone = 900
const browserTone = 440

// A headset: speakers "head" and a microphone "headmic" fed by its own tone sink.
const headsetSpeaker = 'module-null-sink sink_name=head rate=48000 sink_properties=device.description=Headset'
const headsetFeed = 'module-null-sink sink_name=headtone rate=48000'
const headsetMic = 'module-remap-source master=headtone.monitor source_name=headmic source_properties=device.description=Headset-Microphone'

let rig, audio, peer, shell, headRecording

// The module index of a device, to unload it as an unplugged device goes.
async function moduleOf(argument) {
  const lines = (await audio.pactl('list', 'short', 'modules')).split('\n')
  // Whole arguments only: "sink_name=head" is not "sink_name=headtone".
  const line = lines.find((l) => (l.split('\t')[2] ?? '').split(' ').includes(argument))
  if (!line) throw new Error(`no module ${argument}`)
  return line.split('\t')[0]
}
const unplug = async (module) => audio.pactl('unload-module', await moduleOf(module.split(' ')[1]))
const plug = (module) => audio.pactl('load-module', ...module.split(' '))

// The choice as the settings panel sends it; during a call the panels are
// hidden, so the message goes to the shell the same way from here.
const useDevices = (choice) => shell.executeAsync(`const done = arguments[arguments.length - 1]
  window.webkit.messageHandlers.corvaneRtc.postMessage(JSON.stringify({ op: 'useDevices', ...arguments[0] }))
    .then(() => done('ok'), (e) => done(String(e && e.message || e)))`, [{ microphone: '', speaker: '', ring: '', ...choice }])

const toneAtPeer = (hz, message) => waitFor(async () => {
  const m = await peer.measureRemote(1000)
  return Math.abs(m.dominantHz - hz) < 20 && m.maxRms > 0.02 ? m : null
}, { message, timeout: 15_000 })

const playedOn = (recording, message) => waitFor(async () => {
  const heard = await recording.listen(1000)
  return rms(heard) > 0.01 && Math.abs(dominantFrequency(heard).hz - browserTone) < 15 ? heard : null
}, { message, timeout: 15_000 })

const quietOn = async (recording) => rms(await recording.listen(1000))

// The ring sounds 0.8 s in every 3 s: a whole cadence holds both its tones.
const ringIn = (samples) => toneLevel(samples, 400) > -40 && toneLevel(samples, 450) > -40
const ringsOn = (recording, message) => waitFor(async () => ringIn(await recording.listen(3000)) || null,
  { message, timeout: 15_000 })
// What a recording got since from, once the sound server has delivered it.
const heardSince = async (recording, from) => {
  await sleep(300)
  return recording.between(from)
}

const shellConnected = () => shell.execute('return !!document.querySelector(".status-badge.connected")')

const callPeer = () => rig.shellCalls()

async function hangUp() {
  await shell.hangUp({ ifInCall: true })
  await peer.until((s) => s.call === null, 'the call gone')
  await shell.waitForPage('return !document.querySelector(".active-call-overlay") && !!document.querySelector(".phone-input")',
    { what: 'the shell back to the dial pad', timeout: 10_000 })
}

beforeAll(async () => {
  rig = await startShellCall({
    audio: { modules: [headsetSpeaker, headsetFeed, headsetMic] },
    phones: ['102'],
    browsers: [{ frequency: browserTone }],
    async setUp({ audio }) {
      audio.tone('headtone').play(headsetTone)
      headRecording = await audio.recorder('head.monitor')
    },
    micTone,
  })
  ;({ audio, peer, shell } = rig)
}, 120_000)

afterAll(() => rig?.close())

describe('the settings panel', () => {
  it('lists microphones and speakers by the sound server\'s names, after "System default"', async () => {
    await shell.execute('[...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("Settings")).click()')
    const lists = await shell.waitForPage(`const read = (c) => [...document.querySelectorAll(c + ' option')].map((o) => o.textContent.trim())
      const lists = { microphone: read('.device-microphone'), speaker: read('.device-speaker') }
      return lists.speaker.includes('Headset') ? lists : null`, { what: 'the device lists', timeout: 10_000 })
    expect(lists.microphone[0]).toBe('System default')
    expect(lists.speaker[0]).toBe('System default')
    expect(lists.microphone).toContain('Headset-Microphone')
    expect(lists.speaker.length).toBeGreaterThanOrEqual(3)
    // A sink's monitor records what plays; it is no microphone.
    expect(lists.microphone.some((n) => n.startsWith('Monitor of'))).toBe(false)

    // A choice made there persists in the page's storage.
    await shell.execute(`const select = document.querySelector('.device-speaker')
      select.value = 'head'; select.dispatchEvent(new Event('change'))`)
    const saved = await shell.execute('return JSON.parse(localStorage.getItem("corvane_audio_devices"))')
    expect(saved.speaker).toEqual({ id: 'head', name: 'Headset' })
    await shell.execute(`const select = document.querySelector('.device-speaker')
      select.value = ''; select.dispatchEvent(new Event('change'))`)
    await shell.execute('[...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("Keypad")).click()')
  })
})

describe('the ring on a device of its own', () => {
  const ringing = () => shell.untilBadge('incoming')
  const back = () => shell.untilIdle(10_000)

  it('rings on the ring device chosen in Settings and not on the call\'s speaker; answering stops it at once', async () => {
    await shell.execute('[...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("Settings")).click()')
    await shell.waitForPage(`return [...document.querySelectorAll('.device-ring option')].some((o) => o.value === 'head')`,
      { what: 'the ring list', timeout: 10_000 })
    await shell.execute(`const select = document.querySelector('.device-ring')
      select.value = 'head'; select.dispatchEvent(new Event('change'))`)
    const saved = await shell.execute('return JSON.parse(localStorage.getItem("corvane_audio_devices"))')
    expect(saved.ring).toEqual({ id: 'head', name: 'Headset' })
    await shell.execute('[...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("Keypad")).click()')

    const from = Date.now()
    await peer.op('call', '101')
    await ringing()
    await ringsOn(headRecording, 'the ring on the ring device')
    expect(rms(await heardSince(audio.speaker, from))).toBeLessThan(0.003)

    await shell.answer()
    const answered = Date.now()
    await peer.callState('active')
    await sleep(1500)
    // What the sound server had buffered plays out within a few tens of ms.
    expect(rms(headRecording.between(answered + 250))).toBeLessThan(0.003)
    await hangUp()
  })

  it('moves a ring whose device is unplugged to the default device, and the caller\'s cancel stops it', async () => {
    await peer.op('call', '101')
    await ringing()
    await ringsOn(headRecording, 'the ring on the ring device')
    await unplug(headsetSpeaker)
    await ringsOn(audio.speaker, 'the ring moved to the default device')
    await peer.op('hangup')
    await back()
    const ended = Date.now()
    expect(rms(await heardSince(audio.speaker, ended + 250))).toBeLessThan(0.003)
  })

  it('rings on the default device while the ring device is absent, and keeps the choice for its return', async () => {
    await peer.op('call', '101')
    await ringing()
    await ringsOn(audio.speaker, 'the ring on the default device')
    await shell.hangUp()
    await back()
    await peer.until((s) => s.call === null, 'the declined call gone')
    expect((await shell.execute('return JSON.parse(localStorage.getItem("corvane_audio_devices"))')).ring.id).toBe('head')

    await plug(headsetSpeaker)
    headRecording = await audio.recorder('head.monitor')
    await peer.op('call', '101')
    await ringing()
    await ringsOn(headRecording, 'the ring back on the ring device')
    await shell.hangUp()
    await back()
    await peer.until((s) => s.call === null, 'the declined call gone')
  })
})

describe('a call moves between devices without dropping', () => {
  it('switches the running call to the chosen speaker and microphone', async () => {
    await callPeer()
    await playedOn(audio.speaker, 'the far end on the default speaker')
    await toneAtPeer(micTone, 'the default microphone at the peer')
    expect(await useDevices({ microphone: 'headmic', speaker: 'head' })).toBe('ok')
    await playedOn(headRecording, 'the far end on the headset')
    expect(await quietOn(audio.speaker)).toBeLessThan(0.005)
    await toneAtPeer(headsetTone, 'the headset microphone at the peer')
    expect(await shellConnected()).toBe(true)
  })

  it('falls back to the default devices when the chosen ones are unplugged, and the call goes on', async () => {
    await unplug(headsetSpeaker)
    await unplug(headsetMic)
    await playedOn(audio.speaker, 'the far end back on the default speaker')
    await toneAtPeer(micTone, 'the default microphone back at the peer')
    expect(await shellConnected()).toBe(true)
    expect((await peer.state()).call?.state).toBe('active')
  })

  it('goes back to a chosen device when it returns', async () => {
    await plug(headsetMic)
    await toneAtPeer(headsetTone, 'the headset microphone again at the peer')
    await plug(headsetSpeaker)
    headRecording = await audio.recorder('head.monitor')
    await playedOn(headRecording, 'the far end on the headset again')
    await hangUp()
  })

  it('uses the default for a chosen device that is absent at the start, and keeps the choice', async () => {
    await unplug(headsetMic)
    await callPeer()
    await toneAtPeer(micTone, 'the default microphone while the headset is away')
    await plug(headsetMic)
    await toneAtPeer(headsetTone, 'the headset microphone once it is plugged')
    await hangUp()
  })

  it('follows a new default device while "System default" is chosen', async () => {
    expect(await useDevices({})).toBe('ok')
    await callPeer()
    await playedOn(audio.speaker, 'the far end on the default speaker')
    await audio.pactl('set-default-sink', 'head')
    try {
      await playedOn(headRecording, 'the far end on the new default')
    } finally {
      await audio.pactl('set-default-sink', 'spk')
    }
    await playedOn(audio.speaker, 'the far end back on the first default')
    await hangUp()
  })
})

describe('the sound server going away mid-call', () => {
  it('reopens the call\'s audio when the server restarts, and the call goes on', async () => {
    await callPeer()
    await toneAtPeer(micTone, 'the microphone at the peer')
    await audio.restart()
    audio.tone('headtone').play(headsetTone)
    await playedOn(audio.speaker, 'the far end on the restarted server')
    await toneAtPeer(micTone, 'the microphone at the peer after the restart')
    expect(await shellConnected()).toBe(true)
    expect((await peer.state()).call?.state).toBe('active')
  })

  it('ends the call with its cause when the server does not come back: a BYE, the error line and Recents', async () => {
    await audio.kill()
    await peer.until((s) => s.call === null, 'the call ended by the shell', 20_000)
    const bye = (await peer.wire()).filter((m) => m.dir === 'in' && m.line.startsWith('BYE '))
    expect(bye.length).toBeGreaterThan(0)
    const shown = await shell.waitForPage(`const banner = document.querySelector('.keypad-panel [role=alert]')
      return !document.querySelector('.active-call-overlay') && banner ? banner.textContent.trim() : null`,
    { what: 'the cause on the dial pad', timeout: 10_000 })
    expect(shown).toContain('Call failed: Sound server unavailable')
    await shell.execute('[...document.querySelectorAll(".nav-item")].find((b) => b.textContent.includes("Recents")).click()')
    const outcome = await shell.waitForPage(`const meta = document.querySelector('.history-card .history-meta span')
      return meta ? meta.textContent.trim() : null`, { what: 'the call in Recents' })
    expect(outcome).toBe('Sound server unavailable')
  })
})
