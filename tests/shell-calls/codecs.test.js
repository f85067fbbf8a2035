// The shell's native peer connection against a bare RTCPeerConnection in
// headless Chromium, without SIP: the page's own RTCPeerConnection in the real
// shell and the browser's exchange complete descriptions through the test.
// The browser is held to G.711 (PCMU or PCMA), so these calls run the send
// branches and the 8000 Hz telephone-event that the Opus calls never touch.
// Audio is checked by frequency both ways, DTMF as played by the browser, and
// the microphone again after renegotiating while digits go out.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dominantFrequency, rms } from '../support/audio.js'
import { waitFor } from '../support/pbx.js'
import { browserPeer, hearBothWays, shellPeer } from '../support/peers.js'
import { startShellCall } from '../support/shellCall.js'

const shellTone = 700
const browserTone = 440
let rig, audio, shell, page

// A G.711-only far end, or a desk phone's Opus, sees only that codec and
// telephone-event at 8000 Hz of the shell's offer (Chromium would otherwise
// keep sending Opus, which the offer also names, whatever its own answer says).
function onlyCodec(sdp, codec) {
  const keep = [...sdp.matchAll(/^a=rtpmap:(\d+) ([\w-]+)\/(\d+)/gim)]
    .filter(([, , name, rate]) => name.toUpperCase() === codec || (name.toUpperCase() === 'TELEPHONE-EVENT' && rate === '8000'))
    .map(([, pt]) => pt)
  return sdp
    .split('\r\n')
    .map((line) => {
      const m = /^m=audio (\d+) (\S+) /.exec(line)
      if (m) return `m=audio ${m[1]} ${m[2]} ${keep.join(' ')}`
      const attr = /^a=(?:rtpmap|fmtp|rtcp-fb):(\d+)/.exec(line)
      return attr && !keep.includes(attr[1]) ? null : line
    })
    .filter((line) => line !== null)
    .join('\r\n')
}

const inShell = (op, arg) => shellPeer(shell, op, arg)
const inBrowser = (op, arg) => browserPeer(page, op, arg)
const audioBothWays = (what) => hearBothWays({ audio, page, shellTone, browserTone, what })

// The shell presses # (160 ms events) until the case ends; resolves once the
// browser plays what it received as DTMF tones (941 + 1477 Hz).
async function shellDigitsAtBrowser(message) {
  await shell.execute(`window.keyTimer = setInterval(() => window.peer.sender.dtmf.insertDTMF('#', 160, 80), 300)`)
  return waitFor(async () => {
    const m = await page.evaluate(() => window.corvaneAudio.measure(window.peer.remote, { ms: 800 }))
    return m.maxRms > 0.02 && [941, 1477].some((hz) => Math.abs(m.dominantHz - hz) < 25) ? m : null
  }, { message, timeout: 10_000 })
}

// Ends a case's call on both sides, whatever the case did: the key timers of
// both ends stop, the shell's microphone has its tone again, and the page goes.
async function endCall() {
  await shell.execute('clearInterval(window.keyTimer)').catch(() => {})
  await page.evaluate(() => clearInterval(window.keyTimer)).catch(() => {})
  audio.mic.play(shellTone)
  await inShell('close').catch(() => {})
  await inBrowser('close').catch(() => {})
  await page.close()
}

beforeAll(async () => {
  rig = await startShellCall({
    pbx: false,
    peerBrowser: { frequency: browserTone },
    shell: { signIn: null, peerScript: true },
    micTone: shellTone,
  })
  ;({ audio, shell } = rig)
}, 90_000)

afterAll(() => rig?.close())

describe('a re-offer that changes the codec', () => {
  it('moves an Opus call to PCMU when the browser re-offers only PCMU, with audio both ways', async () => {
    page = await rig.openPeerPage()
    await inBrowser('start', 'opus')
    await inShell('start')
    try {
      const first = await inShell('answer', await inBrowser('offer'))
      await inBrowser('accept', first)
      expect(first).toMatch(/^m=audio \d+ \S+ 111[ \r]/m)
      await waitFor(() => inBrowser('connected'), { message: 'the browser connected', timeout: 15_000 })
      await audioBothWays('on Opus')
      expect(await inBrowser('codecs')).toEqual({ sent: 'OPUS', received: 'OPUS' })

      // Music on hold or a transfer: the far end now offers PCMU only.
      await inBrowser('setCodec', 'PCMU')
      const answer = await inShell('answer', await inBrowser('offer'))
      await inBrowser('accept', answer)
      expect(answer).toMatch(/^m=audio \d+ \S+ 0 \d+\r?$/m)
      expect(answer).toMatch(/^a=rtpmap:\d+ telephone-event\/8000/mi)
      expect(answer).not.toMatch(/opus/i)
      await waitFor(async () => {
        const c = await inBrowser('codecs')
        return c.sent === 'PCMU' && c.received === 'PCMU'
      }, { message: 'PCMU both ways', timeout: 10_000 })
      await audioBothWays('after the change to PCMU')

      // Digits now go out as telephone-event at 8000 Hz, which the browser plays.
      audio.mic.silence()
      await shellDigitsAtBrowser('DTMF tones at the browser after the change')
    } finally {
      await endCall()
    }
  })
})

describe('G.711 calls with a browser', () => {
  it.each([
    { codec: 'PCMU', offerer: 'shell' },
    { codec: 'PCMU', offerer: 'browser' },
    { codec: 'PCMA', offerer: 'shell' },
  ])('$codec, offered by the $offerer: audio both ways and DTMF at 8000 Hz', async ({ codec, offerer }) => {
    page = await rig.openPeerPage()
    await inBrowser('start', codec)
    await inShell('start')
    let answer
    if (offerer === 'browser') {
      answer = await inShell('answer', await inBrowser('offer'))
      await inBrowser('accept', answer)
    } else {
      answer = await inBrowser('answer', onlyCodec(await inShell('offer'), codec))
      await inShell('accept', answer)
    }
    // The answer names the codec first, with telephone-event at 8000 Hz.
    const format = answer.match(/^m=audio \d+ \S+ (\d+)/m)[1]
    expect(answer).toMatch(new RegExp(`^a=rtpmap:${format} ${codec}/8000`, 'mi'))
    expect(answer).toMatch(/^a=rtpmap:\d+ telephone-event\/8000/mi)
    await waitFor(() => inBrowser('connected'), { message: 'the browser connected', timeout: 15_000 })
    try {
      const [atBrowser, atShell] = await Promise.all([
        waitFor(async () => {
          const m = await page.evaluate(() => window.corvaneAudio.measure(window.peer.remote, { ms: 1000 }))
          return Math.abs(m.dominantHz - shellTone) < 20 ? m : null
        }, { message: `${shellTone} Hz at the browser`, timeout: 10_000 }),
        waitFor(async () => {
          const s = await audio.speaker.listen(1000)
          const f = dominantFrequency(s)
          return rms(s) > 0.01 && Math.abs(f.hz - browserTone) < 15 ? f : null
        }, { message: `${browserTone} Hz from the shell's speaker`, timeout: 10_000 }),
      ])
      expect(atBrowser.maxRms).toBeGreaterThan(0.02)
      expect(atShell.share).toBeGreaterThan(0.3)

      audio.mic.silence()
      await waitFor(async () => (await page.evaluate(() => window.corvaneAudio.measure(window.peer.remote, { ms: 500 }))).maxRms < 0.005,
        { message: 'the microphone quiet at the browser' })
      const tones = await shellDigitsAtBrowser('DTMF tones at the browser')
      expect(tones.maxRms).toBeGreaterThan(0.02)

      // Renegotiate, from the side that offered the call, while digits are
      // still going out: the shell's descriptions keep the codec first.
      for (let round = 0; round < 3; round++) {
        await new Promise((resolve) => setTimeout(resolve, 110 * round))
        let fromShell
        if (offerer === 'browser') {
          fromShell = await inShell('answer', await inBrowser('offer'))
          await inBrowser('accept', fromShell)
        } else {
          fromShell = await inShell('offer')
          await inShell('accept', await inBrowser('answer', onlyCodec(fromShell, codec)))
        }
        expect(fromShell.match(/^m=audio \d+ \S+ ([\d ]+)/m)[1]).toMatch(new RegExp(`^${format} `))
      }
      await shell.execute('clearInterval(window.keyTimer)')
      audio.mic.play(shellTone)
      await waitFor(async () => {
        const m = await page.evaluate(() => window.corvaneAudio.measure(window.peer.remote, { ms: 1000 }))
        return Math.abs(m.dominantHz - shellTone) < 20 ? m : null
      }, { message: `${shellTone} Hz at the browser after renegotiating`, timeout: 10_000 })
    } finally {
      await endCall()
    }
  })
})

describe('telephone-event at 8000 Hz beside Opus, as desk phones and PBXs take it', () => {
  it.each([{ offerer: 'shell' }, { offerer: 'browser' }])('offered by the $offerer: digits both ways, and the far end\'s keys never stop the shell\'s audio', async ({ offerer }) => {
    page = await rig.openPeerPage()
    await inBrowser('start', 'opus')
    await inBrowser('setEventRate', 8000)
    await inShell('start')
    try {
      let answer
      if (offerer === 'browser') {
        answer = await inShell('answer', await inBrowser('offer'))
        await inBrowser('accept', answer)
      } else {
        answer = await inBrowser('answer', onlyCodec(await inShell('offer'), 'OPUS'))
        await inShell('accept', answer)
      }
      expect(answer).toMatch(/^a=rtpmap:\d+ opus\/48000/mi)
      expect(answer).toMatch(/^a=rtpmap:\d+ telephone-event\/8000/mi)
      expect(answer).not.toMatch(/telephone-event\/48000/i)
      await waitFor(() => inBrowser('connected'), { message: 'the browser connected', timeout: 15_000 })
      await audioBothWays('on Opus')
      expect(await shell.execute('return window.peer.sender.dtmf.canInsertDTMF')).toBe(true)

      // The far end presses keys all through a few seconds: its tone keeps
      // coming out of the shell's speaker, and the call stays up.
      await page.evaluate(() => { window.keyTimer = setInterval(() => window.peer.sendDigits('5#'), 600) })
      await new Promise((resolve) => setTimeout(resolve, 3000))
      await page.evaluate(() => clearInterval(window.keyTimer))
      await audioBothWays('after the browser sent digits')
      expect(await shell.execute('return window.peer.pc.connectionState')).toBe('connected')
      expect(await shell.execute('return window.peer.failures')).toEqual([])

      // The shell's digits leave at 8000 Hz, and the browser plays them.
      audio.mic.silence()
      await shellDigitsAtBrowser('the shell\'s DTMF tones at the browser')
    } finally {
      await endCall()
    }
  })
})
