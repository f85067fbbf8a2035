// Calls through the local PBX's media gateway (rtpengine), as on a cloud PBX:
// the real shell, a browser phone and plain SIP desk phones (baresip on UDP)
// never reach each other directly. Audio is judged by frequency: each phone's
// microphone plays a tone of its own, and every phone's speaker is recorded.
//
// What the gateway needed from the shell's SDP: nothing that a browser does
// not send. rtpengine ends ICE and DTLS toward the shell itself, so it reads
// the shell's candidates (all in the SDP, sent once gathering is complete),
// its fingerprint and setup role, and rtcp-mux, which it takes apart again
// toward desk phones. It passes codecs and payload numbers through as they
// are, so the shell must send with the numbers the far end's SDP names (a
// desk phone's Opus is 96 and its telephone-event 101, ours 111 and 126).
// What the shell needed from the gateway: media on an address its ICE agent
// uses. libnice ties each socket to its interface and gathers no loopback
// candidate beside another interface, so a gateway on 127.0.0.1 got no
// connectivity check through and the calls had no audio; devpbx therefore
// relays on the machine's own address. Two faults of the shell showed only
// here: a desk phone's Opus fmtp names its sprop-stereo, which webrtcbin held
// against our own send caps and so rejected the re-offer of a hold; and the
// gateway's DTLS finishes a moment after the answer, so digits pressed at once
// must wait for it.
//
// One rig for every case: the PBX, one sound server, one display, the shell
// signed in as 101, two browser phones as 102 and 103, and three desk phones;
// the far end with early media is sipp, for its one call.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dominantFrequency, rms } from '../support/audio.js'
import { codecSets, payloadTypes, startDeskPhone, startEarlyMediaPhone } from '../support/deskphone.js'
import { waitFor } from '../support/pbx.js'
import { addNetwork, mediaPath } from '../support/reachability.js'
import { startShellCall } from '../support/shellCall.js'
import { sleep } from '../telephony/rig.js'

const shellTone = 700
const browserTone = 440

// The desk phones: what they offer and accept, their microphone's tone, and
// how they answer.
const deskPhones = {
  opus: { extension: '201', codecs: codecSets.all, frequency: 600 },
  pcmu: { extension: '202', codecs: codecSets.pcmu, frequency: 900 },
  pcma: { extension: '203', codecs: codecSets.pcma, frequency: 1100 },
}

let rig, audio, pbx, browser, shell
const desk = {}

const near = (hz, target, tolerance = 20) => Math.abs(hz - target) < tolerance

// The shell's speaker, judged over ms.
async function shellHears(ms = 2000) {
  const samples = await audio.speaker.listen(ms)
  return { rms: rms(samples), ...dominantFrequency(samples) }
}

// Each end hears the other's tone. The tones pause every other second, so a
// window is long enough to hold a sounding second at both ends.
async function expectTwoWayAudio(phone, what) {
  await Promise.all([
    waitFor(async () => {
      const heard = await shellHears(2000)
      return heard.rms > 0.01 && near(heard.hz, phone.frequency) ? heard : null
    }, { message: `${phone.frequency} Hz at the shell's speaker ${what}`, timeout: 12_000 }),
    waitFor(async () => {
      const heard = await phone.listen(2000)
      return heard.rms > 0.01 && near(heard.hz, shellTone) ? heard : null
    }, { message: `${shellTone} Hz at desk phone ${phone.extension} ${what}`, timeout: 12_000 }),
  ])
}

async function expectSilenceBothWays(phone, what) {
  await waitFor(async () => (await shellHears(1000)).rms < 0.005 && (await phone.listen(1000)).rms < 0.005,
    { message: `silence both ways ${what}`, timeout: 10_000 })
}

// Sets up a call between the shell and a desk phone in the given direction;
// resolves with the desk phone's event count from before it.
async function placeDeskCall(phone, direction) {
  const from = phone.events.length
  if (direction === 'out') {
    await shell.dial(phone.extension)
    await phone.event('CALL_INCOMING', { from })
    await phone.answer()
  } else {
    await phone.dial(shellUri())
    await shell.untilBadge('incoming')
    await shell.answer()
  }
  await phone.event('CALL_ESTABLISHED', { from })
  await shell.untilConnected()
  return from
}

// A call between the shell and a desk phone, set up in the given direction
// and ended by the shell whatever the body did.
async function withDeskCall(phone, direction, body) {
  const from = await placeDeskCall(phone, direction)
  try {
    await body()
  } finally {
    await shell.hangUp().catch(() => {})
    await phone.event('CALL_CLOSED', { from }).catch(() => phone.hangUp().catch(() => {}))
    await shell.untilIdle()
  }
}

const shellUri = () => pbx.uri('101')
// The last SDP the desk phone received: what the gateway wrote for it.
const sdpAtPhone = (phone) => phone.sdps().filter((b) => !b.sent).at(-1)?.sdp ?? ''

beforeAll(async () => {
  rig = await startShellCall({
    phones: ['102', '103'],
    browsers: [{ frequency: browserTone, pages: 2 }],
    async setUp({ pbx, audio, own }) {
      for (const [name, options] of Object.entries(deskPhones)) {
        desk[name] = await startDeskPhone({ pbx, audio, ...options })
        own(() => desk[name].close())
        Object.assign(desk[name], { frequency: options.frequency })
      }
    },
    micTone: shellTone,
  })
  ;({ audio, pbx, peer: browser, shell } = rig)
}, 180_000)

afterAll(() => rig?.close())

// The gateway's own count of the offers it was handed so far.
const offersAtGateway = () => (pbx.rtpengineLog().match(/Received command 'offer'/g) || []).length

async function browserHangUp(...phones) {
  await Promise.allSettled(phones.map((p) => p.op('hangup')))
  await Promise.all(phones.map((p) => p.until((s) => s.call === null, 'no call')))
}

// The REGISTERs of an extension that the PBX has seen so far.
const registersOf = (extension) =>
  pbx.kamailioLog().split('\n').filter((line) => line.includes(`register ${pbx.uri(extension)} `)).length

// Taking the address away is a network change too: the shell's hint settles
// and, outside a call, the phone connects again and registers anew. A call
// to the shell before that REGISTER goes to the connection being replaced,
// so the next case starts after it (on a loaded machine that takes seconds),
// and after any other renewal still under way: 1.5 s with no new REGISTER.
async function removeNetworkAndSettle(removeNetwork) {
  let seen = registersOf('101')
  await removeNetwork()
  await waitFor(() => registersOf('101') > seen,
    { message: 'the shell registering again once the address went', timeout: 15_000 })
  do {
    seen = registersOf('101')
    await sleep(1500)
  } while (registersOf('101') > seen)
  await shell.untilOnline()
}

describe('browser phones through the gateway', () => {
  it('call each other through it, with audio', async () => {
    const [caller, callee] = rig.phones
    const offers = offersAtGateway()
    await caller.op('call', '103')
    try {
      await callee.callState('incoming')
      await callee.op('answer')
      await Promise.all([caller.callState('active'), callee.callState('active')])
      expect(offersAtGateway()).toBeGreaterThan(offers)
      const heard = await waitFor(async () => {
        const m = await callee.measureRemote(2000)
        return m.maxRms > 0.02 && near(m.dominantHz, browserTone) ? m : null
      }, { message: 'the caller\'s tone at the callee', timeout: 12_000 })
      expect(heard.maxRms).toBeGreaterThan(0.02)
    } finally {
      await browserHangUp(caller, callee)
    }
  })

  it.each(['out', 'in'])('call the shell and are called by it (shell %s), audio both ways', async (direction) => {
    const offers = offersAtGateway()
    try {
      if (direction === 'out') {
        await shell.dial('102')
        await browser.callState('incoming')
        await browser.op('answer')
      } else {
        await browser.op('call', '101')
        await shell.untilBadge('incoming')
        await shell.answer()
      }
      await browser.callState('active')
      await shell.untilConnected()
      expect(offersAtGateway()).toBeGreaterThan(offers)
      await Promise.all([
        waitFor(async () => {
          const m = await browser.measureRemote(2000)
          return m.maxRms > 0.02 && near(m.dominantHz, shellTone) ? m : null
        }, { message: 'the shell\'s tone at the browser', timeout: 12_000 }),
        waitFor(async () => {
          const heard = await shellHears(2000)
          return heard.rms > 0.01 && near(heard.hz, browserTone, 15) ? heard : null
        }, { message: 'the browser\'s tone at the shell', timeout: 12_000 }),
      ])
    } finally {
      await shell.hangUp().catch(() => {})
      await browserHangUp(browser)
      await shell.untilIdle()
    }
  })
})

// Every desk phone in both directions: the codec it insists on, plain RTP
// toward it, and the shell's tone at its speaker and its tone at the shell's.
const deskCalls = ['opus', 'pcmu', 'pcma'].flatMap((name) => [
  { name, direction: 'out', label: `the shell calls the ${name} desk phone` },
  { name, direction: 'in', label: `the ${name} desk phone calls the shell` },
])
const codecOf = { opus: 'OPUS', pcmu: 'PCMU', pcma: 'PCMA' }

describe('desk phones through the gateway', () => {
  it.each(deskCalls)('$label: plain RTP toward the phone, its codec, audio both ways', async ({ name, direction }) => {
    const phone = desk[name]
    await withDeskCall(phone, direction, async () => {
      const sdp = sdpAtPhone(phone)
      expect(sdp).toMatch(/^m=audio \d+ RTP\/AVP /m)
      expect(sdp).not.toMatch(/^a=(candidate|ice-ufrag|fingerprint|crypto):/m)
      expect(Object.keys(payloadTypes(sdp))).toContain(codecOf[name])
      await expectTwoWayAudio(phone, `(${direction === 'out' ? 'shell' : 'desk phone'} calling)`)
    })
  })

  it('a far end with payload numbers of its own: the shell answers with them', async () => {
    // The desk phone's Opus is 96 and its telephone-event 101; the shell's
    // own offers use 111, 110 and 126.
    const phone = desk.opus
    await withDeskCall(phone, 'in', async () => {
      const offered = payloadTypes(phone.sdps().filter((b) => b.sent).at(-1).sdp)
      const answer = payloadTypes(sdpAtPhone(phone))
      expect(offered.OPUS).not.toBe(111)
      expect(answer.OPUS).toBe(offered.OPUS)
      await expectTwoWayAudio(phone, 'with the far end\'s payload numbers')
    })
  })

  async function holdAndResume(hold, resume) {
    const phone = desk.opus
    await withDeskCall(phone, 'out', async () => {
      await expectTwoWayAudio(phone, 'before the hold')
      await hold()
      await expectSilenceBothWays(phone, 'on hold')
      await resume()
      await expectTwoWayAudio(phone, 'after the resume')
    })
  }

  it('the shell holds and resumes: silence both ways, then audio both ways again', () =>
    holdAndResume(() => shell.pressTile('Hold'), () => shell.pressTile('Unhold')))

  // A desk phone's Opus names its own sprop-stereo, which once left the
  // shell's re-answer with no codec in common: webrtcbin rejected the section.
  it('the desk phone holds and resumes: silence both ways, then audio both ways again', () =>
    holdAndResume(() => desk.opus.hold(), () => desk.opus.resume()))

  it('early media: the far end\'s own ringback plays before the 200, then the call connects', async () => {
    // baresip sends no audio before it answers, even in its early mode, so
    // this far end is sipp: a 183 with SDP and a tone of its own for 6 s,
    // then 200. It plays and does not listen.
    const far = await startEarlyMediaPhone({ pbx, extension: '204', frequency: 800, answerAfterMs: 6000 })
    try {
      await shell.dial('204')
      await shell.untilBadge('ringing')
      await waitFor(async () => {
        const heard = await shellHears(1500)
        return heard.rms > 0.01 && near(heard.hz, far.frequency) ? heard : null
      }, { message: 'the far end\'s ringback at the shell while ringing', timeout: 5000 })
      expect(await shell.execute('return !!document.querySelector(".status-badge.ringing")')).toBe(true)
      await shell.untilConnected()
      await waitFor(async () => {
        const heard = await shellHears(2000)
        return heard.rms > 0.01 && near(heard.hz, far.frequency) ? heard : null
      }, { message: 'the far end at the shell after the 200', timeout: 10_000 })
    } finally {
      await shell.hangUp().catch(() => {})
      await shell.untilIdle()
      await far.close()
    }
  })
})

// Digits pressed in the shell must reach the desk phone as RFC 4733 events at
// the rate it accepted (8000 beside Opus). Rows that fail for a fault of the
// shell's DTMF sender are marked, each with the fault.
const shellDigits = '159#'
async function expectDigitsAtPhone(phone, direction) {
  await withDeskCall(phone, direction, async () => {
    await phone.countDtmf()
    // As with a menu, the keys come once the far end is heard: digits pressed
    // in the call's first second still went missing now and then (two runs in
    // six, both in calls the shell placed to the PCMA phone).
    await waitFor(async () => {
      const heard = await shellHears(1000)
      return heard.rms > 0.01 && near(heard.hz, phone.frequency)
    }, { message: `desk phone ${phone.extension} heard before the keys`, timeout: 10_000 })
    await shell.pressKeys(shellDigits)
    // The last digit's end packets come after baresip logs its first one.
    const packets = await waitFor(async () => {
      const counted = await phone.dtmfPackets()
      return phone.digitsReceived().endsWith(shellDigits) && counted.end >= shellDigits.length ? counted : null
    }, {
      message: `${shellDigits} at desk phone ${phone.extension} (got "${phone.digitsReceived()}")`,
      timeout: 8000,
    })
    expect(packets.start).toBe(shellDigits.length)
  })
}

describe('DTMF from the shell to desk phones', () => {
  it.each([
    { name: 'pcmu', direction: 'in' },
    { name: 'pcma', direction: 'in' },
    { name: 'opus', direction: 'in' },
  ])('reach the $name phone (shell $direction)', ({ name, direction }) => expectDigitsAtPhone(desk[name], direction))

  // In calls the shell placed, digits pressed at once used to leave before
  // the gateway's DTLS had finished and were lost: they now wait for it.
  it.each([
    { name: 'pcmu', direction: 'out' },
    { name: 'pcma', direction: 'out' },
    { name: 'opus', direction: 'out' },
  ])('reach the $name phone (shell $direction)', ({ name, direction }) => expectDigitsAtPhone(desk[name], direction))
})

// The far end's digits reach the shell as RFC 4733 events in the media; the
// shell's audio must go on (they are dropped or handed to the page).
describe('DTMF from the far end to the shell', () => {
  it('from a desk phone, without breaking the shell\'s audio', async () => {
    // The shell offers, so telephone-event is agreed (8000, beside PCMU).
    const phone = desk.pcmu
    await withDeskCall(phone, 'out', async () => {
      await expectTwoWayAudio(phone, 'before the digits')
      await phone.sendDigits('2580')
      await sleep(1000)
      await expectTwoWayAudio(phone, 'after the digits')
    })
  })

  it('from a browser phone, without breaking the shell\'s audio', async () => {
    await browser.op('call', '101')
    await shell.untilBadge('incoming')
    await shell.answer()
    await browser.callState('active')
    try {
      for (const key of '2580') {
        await browser.op('dtmf', key)
        await sleep(400)
      }
      await sleep(1000)
      await waitFor(async () => {
        const heard = await shellHears(2000)
        return heard.rms > 0.01 && near(heard.hz, browserTone, 15) ? heard : null
      }, { message: 'the browser\'s tone at the shell after its digits', timeout: 10_000 })
      expect(await shell.execute('return !!document.querySelector(".status-badge.connected")')).toBe(true)
    } finally {
      await shell.hangUp().catch(() => {})
      await browser.until((s) => s.call === null, 'the call gone').catch(() => {})
      await shell.untilIdle()
    }
  })
})

// A laptop that moves to another network mid-call: the addresses its call's
// media used stop reaching the gateway, and a new address comes up. The
// desktop tells the phone, which renegotiates with an ICE restart; the shell
// moves the call to a new transport for it. In the namespace every address
// is the machine's own and the gateway sits on one of them, so the old
// addresses are cut from each other rather than removed.
describe('a network change during a call', () => {
  it.each([
    { far: 'desk phone', direction: 'out' },
    { far: 'desk phone', direction: 'in' },
  ])('brings audio back both ways within 5 s of the new address ($far, shell $direction)', async ({ direction }) => {
    const phone = desk.opus
    const path = mediaPath()
    let removeNetwork = null
    await placeDeskCall(phone, direction)
    try {
      await expectTwoWayAudio(phone, 'before the change')
      // The desk phone sends from any address; its own path stays.
      await path.cutBetween(['10.66.0.1', '10.66.0.2'], phone.rtpPorts)
      await expectSilenceBothWays(phone, 'once the old path is cut')
      const offers = offersAtGateway()
      removeNetwork = await addNetwork('10.66.9.1/24', 'vb')
      // One listening window on top of the 5 s.
      await waitFor(async () => {
        const [atShell, atPhone] = await Promise.all([shellHears(2000), phone.listen(2000)])
        if (atShell.rms > 0.01 && near(atShell.hz, phone.frequency) && atPhone.rms > 0.01 && near(atPhone.hz, shellTone)) return true
        throw new Error(`heard ${JSON.stringify({ atShell, atPhone })}`)
      }, { message: 'audio both ways after the network change', timeout: 7_000 })
      expect(offersAtGateway()).toBeGreaterThan(offers)
      // The far end's BYE reaches the shell where it is now.
      const closed = phone.events.length
      await phone.hangUp()
      await phone.event('CALL_CLOSED', { from: closed })
      await shell.untilIdle()
    } finally {
      await path.restore()
      if (removeNetwork) await removeNetworkAndSettle(removeNetwork)
      await shell.hangUp().catch(() => {})
      await phone.hangUp().catch(() => {})
      await shell.untilIdle().catch(() => {})
    }
  })
})
