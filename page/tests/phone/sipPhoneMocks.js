// Stand-ins for JsSIP and the phone's tone generator, for the phone's test
// files to hand to vi.mock. Kept apart from the fixture, which imports the
// phone and so the mocked modules themselves.
import { vi } from 'vitest'
import { FakeUA, FakeWebSocketInterface } from './fakeSip.js'

// What the phone made of the tone generator, newest last.
export const recordedTones = []
export const debugDisable = vi.fn()

/** The JsSIP module, for vi.mock('jssip'). */
export const jssipModule = { default: { UA: FakeUA, WebSocketInterface: FakeWebSocketInterface, debug: { disable: debugDisable } } }

/**
 * The phone's own tone generator, recorded: which tone is sounding, and the
 * detectors it was asked to run. For vi.mock of src/phone/toneGenerator.js.
 */
export const toneGeneratorModule = {
  ToneGenerator: () => {
    const t = {
      log: [],
      playing: null,
      detectors: [],
      unlock: () => t.log.push(['unlock']),
      play: (name) => {
        t.log.push(['play', name])
        t.playing = name
      },
      stop: () => {
        t.log.push(['stop'])
        t.playing = null
      },
      playDtmf: (key) => t.log.push(['beep', key]),
      close: () => t.log.push(['close']),
      onSound: (stream, callback) => {
        const d = { stream, callback, stopped: false }
        t.detectors.push(d)
        return () => {
          d.stopped = true
        }
      },
    }
    recordedTones.push(t)
    return t
  },
}
