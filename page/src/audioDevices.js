// The microphone, speaker and ring device the user picked in Settings.
//
// Inside the desktop shell the call's audio runs natively: the shell lists
// the sound server's devices by name and moves a running call to a new
// choice (the "corvaneRtc" channel), and it plays the ring itself on the
// ring device, since the engine's Web Audio cannot choose an output. In a plain browser the same lists come
// from enumerateDevices(), the speaker and the ring follow setSinkId() where
// the engine has it, and a list the engine cannot act on is hidden.
//
// A choice is kept by the device's id and name, so that a device that is
// unplugged stays chosen (shown as not connected) and is used again when it
// comes back; meanwhile the system default plays.

import { reactive } from 'vue'

export const DEVICES_KEY = 'corvane_audio_devices'
export const TEXT_SYSTEM_DEFAULT = 'System default'
export const TEXT_NOT_CONNECTED = 'not connected'

// The three choices and the kind of device each lists.
export const DEVICE_ROLES = Object.freeze([
  { role: 'microphone', kind: 'audioinput', label: 'Microphone' },
  { role: 'speaker', kind: 'audiooutput', label: 'Speaker' },
  { role: 'ring', kind: 'audiooutput', label: 'Ring' },
])

const NONE = Object.freeze({ id: '', name: '' })

function cleanChoice(value) {
  if (!value || typeof value !== 'object') return NONE
  const id = typeof value.id === 'string' ? value.id : ''
  const name = typeof value.name === 'string' ? value.name : ''
  return id ? { id, name } : NONE
}

/** The saved choices; a missing or unreadable record is all "System default". */
export function readDeviceChoices(storage = globalThis.localStorage) {
  let saved = null
  try {
    saved = JSON.parse(storage?.getItem(DEVICES_KEY) ?? 'null')
  } catch {
    saved = null
  }
  return Object.fromEntries(DEVICE_ROLES.map(({ role }) => [role, cleanChoice(saved?.[role])]))
}

export function saveDeviceChoices(choices, storage = globalThis.localStorage) {
  const record = Object.fromEntries(DEVICE_ROLES.map(({ role }) => [role, cleanChoice(choices[role])]))
  storage?.setItem(DEVICES_KEY, JSON.stringify(record))
}

/**
 * The options of one list, in order: "System default", the devices of kind
 * by their names (browsers name devices only after the microphone was
 * allowed once: until then "Microphone 2"), and a chosen device that is not
 * there now, marked as such. Devices the browser lists twice ("default" and
 * "communications" aliases) appear once.
 */
export function deviceOptions(devices, kind, choice) {
  const generic = kind === 'audioinput' ? 'Microphone' : 'Speaker'
  const options = [{ id: '', label: TEXT_SYSTEM_DEFAULT }]
  const seen = new Set([''])
  for (const d of devices ?? []) {
    if (d?.kind !== kind || !d.deviceId || d.deviceId === 'default' || d.deviceId === 'communications') continue
    if (seen.has(d.deviceId)) continue
    seen.add(d.deviceId)
    options.push({ id: d.deviceId, label: d.label || `${generic} ${options.length}` })
  }
  const chosen = cleanChoice(choice)
  if (chosen.id && !seen.has(chosen.id)) {
    options.push({ id: chosen.id, label: `${chosen.name || chosen.id} (${TEXT_NOT_CONNECTED})` })
  }
  return options
}

/** The id to use for a choice now: the chosen device while it is listed, otherwise '' (the default). */
export function deviceInUse(devices, kind, choice) {
  const id = cleanChoice(choice).id
  return id && (devices ?? []).some((d) => d?.kind === kind && d.deviceId === id) ? id : ''
}

function shellChannel() {
  return globalThis.window?.webkit?.messageHandlers?.corvaneRtc ?? null
}

async function ask(channel, message) {
  return JSON.parse(await channel.postMessage(JSON.stringify(message)))
}

/**
 * The device lists and choices as one reactive record, `state`:
 * { shown: { microphone, speaker, ring }, devices, choices }.
 * Operations: refresh() reads the lists again, choose(role, id) keeps a
 * choice and applies it, microphoneConstraint() is the getUserMedia audio
 * constraint for calls, useSpeaker(element) points an audio element at the
 * chosen speaker, outputFor(tone) names the device a tone plays on (the ring
 * on the ring device), release() drops the listeners. `ringer` is the shell's
 * own ring ({ play(), stop() }; play() settles once it sounds or cannot),
 * null in a browser.
 */
export function AudioDevices({ storage = globalThis.localStorage } = {}) {
  const channel = shellChannel()
  const media = globalThis.navigator?.mediaDevices
  const canList = Boolean(channel || typeof media?.enumerateDevices === 'function')
  const elementSink = typeof globalThis.HTMLMediaElement?.prototype?.setSinkId === 'function'
  const contextSink = typeof globalThis.AudioContext?.prototype?.setSinkId === 'function'
  const state = reactive({
    shown: {
      microphone: canList,
      speaker: Boolean(channel) || (canList && elementSink),
      ring: Boolean(channel) || (canList && contextSink),
    },
    devices: [],
    choices: readDeviceChoices(storage),
  })
  const elements = new Set()

  function listed(list) {
    state.devices = Array.isArray(list) ? list.map((d) => ({
      kind: d.kind, deviceId: String(d.deviceId ?? ''), label: String(d.label ?? ''),
    })) : []
    applyOutputs()
  }

  async function refresh() {
    try {
      if (channel) listed((await ask(channel, { op: 'listDevices' })).devices)
      else if (canList) listed(await media.enumerateDevices())
    } catch (err) {
      console.warn('Audio devices not listed:', err?.message ?? String(err))
    }
  }

  function inUse(role) {
    const { kind } = DEVICE_ROLES.find((r) => r.role === role)
    return deviceInUse(state.devices, kind, state.choices[role])
  }

  function sendToShell() {
    if (!channel) return
    const c = state.choices
    ask(channel, { op: 'useDevices', microphone: c.microphone.id, speaker: c.speaker.id, ring: c.ring.id })
      .catch((err) => console.warn('Audio devices not applied:', err?.message ?? String(err)))
  }

  function sinkOf(target, id) {
    if (typeof target?.setSinkId !== 'function') return
    Promise.resolve(target.setSinkId(id)).catch((err) => console.warn('Output device not used:', err?.message ?? String(err)))
  }

  function applyOutputs() {
    if (channel) return
    for (const el of elements) sinkOf(el, inUse('speaker'))
  }

  function choose(role, id) {
    if (!DEVICE_ROLES.some((r) => r.role === role)) return
    const { kind } = DEVICE_ROLES.find((r) => r.role === role)
    const device = state.devices.find((d) => d.kind === kind && d.deviceId === id)
    state.choices[role] = id ? { id, name: device?.label || state.choices[role].name } : NONE
    saveDeviceChoices(state.choices, storage)
    sendToShell()
    applyOutputs()
  }

  function microphoneConstraint() {
    if (channel) return true
    const id = inUse('microphone')
    // "ideal": a device that went away since the list was read still gives a call.
    return id ? { deviceId: { ideal: id } } : true
  }

  function useSpeaker(element) {
    if (!element || channel) return
    elements.add(element)
    sinkOf(element, inUse('speaker'))
  }

  // Null where the page's own output cannot be pointed anywhere.
  function outputFor(tone) {
    if (channel || !contextSink) return null
    return inUse(tone === 'ring' ? 'ring' : 'speaker')
  }

  // Always the shell's ring in the shell, whatever the choice: one way of
  // ringing that follows the device chosen, unplugged or changed mid-ring.
  const ringer = channel ? {
    play: () => ask(channel, { op: 'ring', playing: true }),
    stop: () => {
      ask(channel, { op: 'ring', playing: false })
        .catch((err) => console.warn('Ring not stopped:', err?.message ?? String(err)))
    },
  } : null

  // The shell tells the page when the server's list changes; a browser says so by an event.
  const onShellList = (list) => listed(list?.devices)
  const onBrowserChange = () => refresh()
  if (channel && globalThis.window) globalThis.window.__corvaneDevices = onShellList
  else if (canList) media.addEventListener?.('devicechange', onBrowserChange)

  function start() {
    // The shell's monitor starts with this: never before the page is up.
    sendToShell()
  }

  function release() {
    if (channel && globalThis.window?.__corvaneDevices === onShellList) delete globalThis.window.__corvaneDevices
    else if (canList) media.removeEventListener?.('devicechange', onBrowserChange)
    elements.clear()
  }

  return { state, start, refresh, choose, microphoneConstraint, useSpeaker, outputFor, ringer, release }
}
