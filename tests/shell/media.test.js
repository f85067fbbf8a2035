import { describe, it, expect, beforeAll, afterAll } from 'vitest'
import { startDisplay } from '../support/display.js'
import { startAudio } from '../support/audio.js'
import { makeHome, openShellSession } from '../support/shell.js'

// The web view's media set-up and its permission answer, seen from the page.
describe('media in the shell', () => {
  let screen, audio, session
  beforeAll(async () => {
    screen = await startDisplay()
    audio = await startAudio()
    session = await openShellSession({ display: screen.display, env: { ...makeHome().env, ...audio.env } })
    await session.waitForPage('return document.readyState === "complete"')
  })
  afterAll(async () => {
    await session?.close()
    await audio?.stop()
    await screen?.stop()
  })

  const ask = (constraints) =>
    session.executeAsync(
      `const done = arguments[arguments.length - 1]
       navigator.mediaDevices.getUserMedia(arguments[0]).then(
         (s) => {
           const t = s.getTracks()
           const result = { ok: true, kinds: t.map((x) => x.kind), live: t[0].readyState }
           t.forEach((x) => x.stop())
           done(result)
         },
         (e) => done({ ok: false, error: e.name }))`,
      [constraints],
    )

  it('offers Web Audio and capture to the page, a secure context', async () => {
    expect(
      await session.execute(
        'return [window.isSecureContext, typeof AudioContext, typeof navigator.mediaDevices?.getUserMedia]',
      ),
    ).toEqual([true, 'function', 'function'])
  })

  // A camera cannot be offered here (no video device), so the refusal of
  // video is covered by the decision table of the native tests.
  it('grants the microphone at once, without a prompt', async () => {
    expect(await ask({ audio: true })).toEqual({ ok: true, kinds: ['audio'], live: 'live' })
  })
})
