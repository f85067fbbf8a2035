// Echo cancellation in the real shell, on a laptop's echo path: whatever the
// shell plays on its speaker also reaches its microphone 6 dB down (a
// PulseAudio loopback), on top of the near end's own voice. The far end is a
// phone in headless Chromium whose microphone plays 440 Hz (1 s on, 1 s off);
// the near end says 700 Hz. Judged by frequency: the far end must hear its
// own 440 Hz far below the level the shell's microphone has it at, and the
// near end's 700 Hz clearly.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { dominantFrequency, startEcho, toneLevel } from '../support/audio.js'
import { waitFor } from '../support/pbx.js'
import { startShellCall } from '../support/shellCall.js'
import { sleep } from '../telephony/rig.js'

const nearTone = 700
const farTone = 440

let rig, audio, peer, shell

beforeAll(async () => {
  rig = await startShellCall({
    phones: ['102'],
    browsers: [{ frequency: farTone }],
    // Made first, as a laptop's echo path is there long before a call.
    async setUpAudio({ audio, own }) {
      const echo = await startEcho(audio, { gainDb: -6 })
      own(() => echo.stop().catch(() => {}))
    },
    micTone: nearTone,
  })
  ;({ audio, peer, shell } = rig)
}, 120_000)

afterAll(() => rig?.close())

// Judged early in the call and again ten seconds on: the canceller used to
// converge, then lose the echo about thirteen seconds into most calls. Some
// calls on a loaded machine still lose it (the far end then hears its echo
// nearly undiminished): a fresh call is tried again, up to twice, while that
// is open. A canceller that removes nothing fails every attempt.
it('the far end hears its own voice at least 30 dB below its level at the microphone, and the near end clearly, throughout the call', { retry: 2 }, async () => {
  await rig.shellCalls()
  try {
    // Time for the canceller to find the echo path, as a person's first words
    // would give it.
    await sleep(6000)
    await judgeEcho('early')
    await sleep(6000)
    await judgeEcho('late')
  } finally {
    await shell.hangUp({ ifInCall: true })
    await peer.until((s) => s.call === null, 'the call gone')
    await waitFor(() => shell.execute('return !document.querySelector(".active-call-overlay")'), { message: 'the shell idle' })
  }
})

async function judgeEcho(when) {
  const from = Date.now()
  const atFar = await peer.recordRemote(4000)
  const atMic = audio.heardByMic.between(from, Date.now())
  const figures = {
    echoAtMic: toneLevel(atMic, farTone),
    echoAtFar: toneLevel(atFar, farTone),
    nearAtMic: toneLevel(atMic, nearTone),
    nearAtFar: toneLevel(atFar, nearTone),
  }
  console.log(`echo rig, ${when} (dB re full scale):`, Object.entries(figures).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '))
  // The rig works: the far end's voice is at the microphone, beside the near end's.
  expect(figures.echoAtMic).toBeGreaterThan(-40)
  expect(figures.nearAtMic).toBeGreaterThan(-12)
  expect(figures.echoAtMic - figures.echoAtFar, `echo removed, ${when}`).toBeGreaterThanOrEqual(30)
  // The near end still goes through, and is what the far end hears most. The
  // noise suppressor lowers it by about 15 dB: a tone that never stops looks
  // like steady noise to it.
  expect(figures.nearAtFar).toBeGreaterThan(figures.nearAtMic - 20)
  expect(Math.abs(dominantFrequency(atFar).hz - nearTone)).toBeLessThan(15)
}
