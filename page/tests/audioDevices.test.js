import { describe, expect, it } from 'vitest'
import {
  DEVICES_KEY, TEXT_SYSTEM_DEFAULT, deviceInUse, deviceOptions, readDeviceChoices, saveDeviceChoices,
} from '../src/audioDevices.js'

const listed = [
  { kind: 'audioinput', deviceId: 'default', label: 'Default - Built-in Microphone' },
  { kind: 'audioinput', deviceId: 'mic', label: 'Built-in Microphone' },
  { kind: 'audioinput', deviceId: 'headmic', label: 'Jabra Evolve 65 Mono' },
  { kind: 'audiooutput', deviceId: 'communications', label: 'Communications - Speakers' },
  { kind: 'audiooutput', deviceId: 'spk', label: 'Laptop Speakers' },
  { kind: 'audiooutput', deviceId: 'head', label: 'Jabra Evolve 65 Stereo' },
  { kind: 'audiooutput', deviceId: 'head', label: 'Jabra Evolve 65 Stereo' },
  { kind: 'videoinput', deviceId: 'cam', label: 'Integrated Camera' },
]

describe('the device lists of the settings panel', () => {
  it.each([
    {
      name: 'microphones by name, aliases left out',
      devices: listed, kind: 'audioinput', choice: { id: '', name: '' },
      labels: [TEXT_SYSTEM_DEFAULT, 'Built-in Microphone', 'Jabra Evolve 65 Mono'],
    },
    {
      name: 'speakers once each',
      devices: listed, kind: 'audiooutput', choice: { id: 'head', name: 'Jabra Evolve 65 Stereo' },
      labels: [TEXT_SYSTEM_DEFAULT, 'Laptop Speakers', 'Jabra Evolve 65 Stereo'],
    },
    {
      name: 'a chosen device that is unplugged stays, marked',
      devices: listed, kind: 'audiooutput', choice: { id: 'dock', name: 'USB Dock' },
      labels: [TEXT_SYSTEM_DEFAULT, 'Laptop Speakers', 'Jabra Evolve 65 Stereo', 'USB Dock (not connected)'],
    },
    {
      name: 'unnamed devices before the microphone was allowed',
      devices: [{ kind: 'audioinput', deviceId: 'a1', label: '' }, { kind: 'audioinput', deviceId: 'a2', label: '' }],
      kind: 'audioinput', choice: null,
      labels: [TEXT_SYSTEM_DEFAULT, 'Microphone 1', 'Microphone 2'],
    },
    { name: 'nothing listed', devices: undefined, kind: 'audiooutput', choice: undefined, labels: [TEXT_SYSTEM_DEFAULT] },
  ])('$name', ({ devices, kind, choice, labels }) => {
    const options = deviceOptions(devices, kind, choice)
    expect(options.map((o) => o.label)).toEqual(labels)
    expect(options[0].id).toBe('')
  })

  it.each([
    { name: 'the chosen device while it is there', choice: { id: 'head', name: 'x' }, kind: 'audiooutput', used: 'head' },
    { name: 'the default while it is away', choice: { id: 'dock', name: 'USB Dock' }, kind: 'audiooutput', used: '' },
    { name: 'the default when so chosen', choice: { id: '', name: '' }, kind: 'audioinput', used: '' },
    { name: 'never a device of the other kind', choice: { id: 'head', name: 'x' }, kind: 'audioinput', used: '' },
  ])('uses $name', ({ choice, kind, used }) => {
    expect(deviceInUse(listed, kind, choice)).toBe(used)
  })
})

describe('the saved choices', () => {
  const memory = () => {
    const items = new Map()
    return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, String(v)), items }
  }

  it('keep each device by id and name, and read back', () => {
    const storage = memory()
    saveDeviceChoices({ microphone: { id: 'headmic', name: 'Headset' }, speaker: { id: '', name: '' }, ring: { id: 'spk', name: 'Laptop Speakers' } }, storage)
    expect(readDeviceChoices(storage)).toEqual({
      microphone: { id: 'headmic', name: 'Headset' },
      speaker: { id: '', name: '' },
      ring: { id: 'spk', name: 'Laptop Speakers' },
    })
  })

  it.each([
    { name: 'nothing saved', text: null },
    { name: 'not JSON', text: '{' },
    { name: 'wrong shapes', text: '{"microphone":5,"speaker":{"id":7},"ring":"spk"}' },
  ])('fall back to the system default when $name', ({ text }) => {
    const storage = memory()
    if (text !== null) storage.setItem(DEVICES_KEY, text)
    const none = { id: '', name: '' }
    expect(readDeviceChoices(storage)).toEqual({ microphone: none, speaker: none, ring: none })
  })
})
