// In-process stand-ins for the telephony core, used through vi.mock by the
// component tests. They keep the documented shape of SipPhone and
// ToneGenerator and record what the interface asks of them.
import { reactive } from 'vue'
import { vi } from 'vitest'

export const phones = []
export const toneGenerators = []
// Set to an Error to make the next phone's connect throw it.
export const faults = { connect: null }

export function SipPhone(options) {
  const state = reactive({
    status: 'idle', error: null, extension: null, call: null, history: [], missedCalls: 0, codec: null, voicemail: null,
  })
  const phone = {
    options,
    state,
    connect: vi.fn(({ extension }) => {
      if (faults.connect) throw faults.connect
      state.status = 'connecting'
      state.error = null
      state.extension = extension
    }),
    disconnect: vi.fn(),
    unlockAudio: vi.fn(),
    // Refuses like the real phone: only when registered and with no call yet.
    call: vi.fn((number) => {
      if (state.status !== 'registered' || state.call) return
      state.error = null
      state.call = { direction: 'out', remote: number, state: 'calling', startedAt: null, muted: false, held: false }
    }),
    answer: vi.fn(),
    answerIncoming: vi.fn(),
    declineIncoming: vi.fn(),
    hangup: vi.fn(),
    toggleMute: vi.fn(() => { state.call.muted = !state.call.muted }),
    toggleHold: vi.fn(() => { state.call.held = !state.call.held }),
    transfer: vi.fn(),
    dtmf: vi.fn(),
    networkEvent: vi.fn(),
    // Test helpers: what the phone would do on its own events.
    register() { state.status = 'registered' },
    ring(remote = '2001') {
      state.call = { direction: 'in', remote, state: 'incoming', startedAt: null, muted: false, held: false }
    },
    setCall(fields) {
      state.call = { direction: 'out', remote: '2001', state: 'calling', startedAt: null, muted: false, held: false, ...fields }
    },
    endCall() { state.call = null },
    // An incoming call that rang and was given up by the caller.
    missCall(remote = '2001') {
      state.call = null
      state.history.unshift({ id: state.history.length, direction: 'in', remote, outcome: 'cancelled', seconds: 0, at: null })
      state.missedCalls += 1
    },
  }
  phones.push(phone)
  return phone
}

export function ToneGenerator() {
  const tones = { unlock: vi.fn(), play: vi.fn(), stop: vi.fn(), playDtmf: vi.fn(), onSound: vi.fn(), close: vi.fn() }
  toneGenerators.push(tones)
  return tones
}

export function resetFakes() {
  phones.length = 0
  faults.connect = null
  toneGenerators.length = 0
}
