// User stories of calls between two app pages, in real Chromium against the
// local PBX: each page is its own browser context, signed in as its own extension.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { connectCall, startStack, waitFor } from './appDriver.js'

let stack
let alice // extension 101
let bob // extension 102

beforeAll(async () => {
  stack = await startStack({ apps: 2 })
  ;[alice, bob] = stack.apps
  await alice.loginOnline(101)
  await bob.loginOnline(102)
})
afterAll(() => stack?.close())

// Every story starts with both pages idle on their dial pads.
beforeEach(async () => {
  for (const app of [alice, bob]) {
    // The far end may end the call (and remove the button) while we press it.
    if (await app.page.locator('.active-call-overlay').count()) {
      await app.page.locator('.btn-hangup-full').first().click({ timeout: 2_000 }).catch(() => {})
    }
  }
  for (const app of [alice, bob]) {
    await app.page.locator('.bottom-nav').waitFor({ timeout: 10_000 })
    await app.tab('Keypad')
  }
})

async function recents(app) {
  await app.tab('Recents')
  return app.page.locator('.history-card').evaluateAll((cards) => cards.map((c) => ({
    icon: [...c.querySelector('.history-icon svg').classList].find((k) => k.startsWith('lucide-') && k !== 'lucide'),
    number: c.querySelector('.history-num').textContent.trim(),
    meta: [...c.querySelectorAll('.history-meta span')].map((s) => s.textContent.trim()),
  })))
}

describe('two app pages call each other', () => {
  it('dials, rings, connects with a running timer, ends and lists the call in recents', async () => {
    await alice.page.locator('.phone-input').fill('1-0-2')
    // The call screen shows "Calling..." at once, before any answer from the PBX.
    const first = await alice.page.evaluate(async () => {
      document.querySelector('.btn-call-primary').click()
      await new Promise((r) => setTimeout(r, 0))
      return document.querySelector('.status-badge')?.textContent.trim()
    })
    expect(first).toBe('Calling...')
    expect(await alice.text('.caller-number')).toBe('102')
    await alice.waitText('.status-badge', 'Ringing...')
    expect(await alice.text('.caller-timer')).toBe('Ringing remote party...')
    await bob.waitText('.status-badge', 'Incoming Call...')
    expect(await bob.text('.caller-number')).toBe('101')
    expect(await bob.text('.caller-timer')).toBe('Incoming call on Ext 102')

    await bob.page.locator('.btn-answer-full').click()
    await alice.waitText('.status-badge', 'Connected · HD Voice')
    await bob.waitText('.status-badge', 'Connected · HD Voice')
    await alice.waitText('.timer-active', /^00:0[1-9]$/, { timeout: 5_000 })
    await alice.waitText('.timer-active', /^00:0[3-9]$/, { timeout: 5_000 })
    expect(await alice.page.locator('.action-tile').count()).toBe(6)

    await alice.page.locator('.btn-hangup-full', { hasText: 'End Call' }).click()
    await alice.page.locator('.bottom-nav').waitFor()
    await bob.page.locator('.bottom-nav').waitFor()
    // The display keeps the cleaned number that was called.
    expect(await alice.page.locator('.phone-input').inputValue()).toBe('102')

    const [aliceCall] = await recents(alice)
    expect(aliceCall).toMatchObject({ icon: 'lucide-phone-outgoing', number: '102' })
    expect(aliceCall.meta[0]).toBe('ended')
    expect(aliceCall.meta[2]).toMatch(/^[3-9]s$/)
    expect(aliceCall.meta[4]).toMatch(/\d\d\D\d\d/)
    const [bobCall] = await recents(bob)
    expect(bobCall).toMatchObject({ icon: 'lucide-phone-incoming', number: '101' })
    expect(bobCall.meta[0]).toBe('ended')
  })

  it('a declined call: the caller gets a busy-style failure, the callee a missed entry', async () => {
    await alice.dial('102')
    await bob.waitText('.status-badge', 'Incoming Call...')
    await bob.page.locator('.btn-hangup-full', { hasText: 'Decline' }).click()
    await bob.page.locator('.bottom-nav').waitFor()
    await alice.page.locator('.bottom-nav').waitFor()
    await alice.tab('Keypad')
    // The caller's dial pad shows why the call failed.
    const banner = alice.page.locator('.keypad-panel > div[style]')
    await banner.waitFor()
    expect(await banner.locator('span').textContent()).toMatch(/^Call failed: /)
    await banner.locator('button').click()
    await alice.page.waitForTimeout(700)
    expect(await banner.count()).toBe(0)

    const [bobCall] = await recents(bob)
    expect(bobCall.icon).toBe('lucide-phone-missed')
    expect(bobCall.meta[2]).toBe('0s')
    const [aliceCall] = await recents(alice)
    expect(aliceCall.icon).toBe('lucide-phone-outgoing')
    expect(aliceCall.meta[0]).not.toBe('ended')
  })

  it('"Do not disturb" in Settings: the call is refused without a ring, listed in Recents and counted on its badge', async () => {
    const dnd = bob.page.locator('[aria-labelledby="switch-doNotDisturb"]')
    await bob.tab('Settings')
    await dnd.click()
    expect(await dnd.getAttribute('aria-checked')).toBe('true')
    expect(await bob.page.locator('.status-pill .status-dnd').getAttribute('aria-label')).toBe('Do not disturb')
    try {
      const before = bob.received('INVITE').length
      await alice.dial('102')
      await alice.page.locator('.bottom-nav').waitFor()
      await waitFor(() => bob.received('INVITE').length > before, { message: 'the INVITE at the callee' })
      expect(await bob.page.locator('.active-call-overlay').count()).toBe(0)
      expect(bob.sent('SIP/2.0 480').length).toBeGreaterThan(0)
      await bob.page.locator('.nav-badge').waitFor()
      expect(await bob.text('.nav-badge')).toBe('1')
      const [bobCall] = await recents(bob)
      expect(bobCall).toMatchObject({ icon: 'lucide-phone-missed', number: '101' })
      expect(bobCall.meta[0]).toBe('Do not disturb')
    } finally {
      await bob.tab('Settings')
      await dnd.click()
    }
    expect(await bob.page.locator('.status-pill .status-dnd').count()).toBe(0)
  })

  it('a recents card calls back', async () => {
    await recents(bob)
    await bob.page.locator('.history-card').first().click()
    await alice.waitText('.status-badge', 'Incoming Call...')
    await bob.waitText('.caller-number', '101')
    await bob.page.locator('.btn-hangup-full').click()
    await alice.page.locator('.bottom-nav').waitFor()
  })
})

describe('controls of the call screen', () => {
  beforeEach(async () => { await connectCall(alice, bob, 102) })

  it('mute silences the microphone track and unmute brings it back', async () => {
    expect((await alice.webrtc()).micEnabled).toBe(true)
    await alice.tile('Mute').click()
    await alice.tile('Unmute').waitFor()
    expect(await alice.tile('Unmute').getAttribute('class')).toContain('tile-active')
    expect((await alice.webrtc()).micEnabled).toBe(false)
    await alice.tile('Unmute').click()
    await alice.tile('Mute').waitFor()
    expect((await alice.webrtc()).micEnabled).toBe(true)
  })

  it('hold sends a re-INVITE the other page receives, unhold resumes', async () => {
    const before = bob.received('INVITE').length
    await alice.tile('Hold').click()
    await alice.tile('Unhold').waitFor()
    await waitFor(() => bob.received('INVITE').length === before + 1, { message: 'the hold re-INVITE at the other page' })
    expect(bob.received('INVITE').at(-1)).toMatch(/a=(sendonly|inactive)/)
    expect(await alice.badge()).toBe('Connected · HD Voice')
    await alice.tile('Unhold').click()
    await alice.tile('Hold').waitFor()
    await waitFor(() => bob.received('INVITE').length === before + 2, { message: 'the unhold re-INVITE' })
    expect(bob.received('INVITE').at(-1)).toMatch(/a=sendrecv/)
  })

  it('a quick transfer sends a REFER to the extension and closes the chooser', async () => {
    await alice.tile('Transfer').click()
    await alice.page.locator('.transfer-input').fill('555')
    await alice.page.locator('.btn-ext-quick', { hasText: 'Ext 103' }).click()
    await waitFor(() => alice.sent('REFER').length === 1, { message: 'the REFER' })
    expect(alice.sent('REFER')[0]).toMatch(/Refer-To: <?sip:103@pbx\.corvane\.test>?/i)
    await waitFor(() => bob.received('REFER').length === 1, { message: 'the REFER at the transferee' })
    expect(await alice.page.locator('.transfer-popup-overlay').count()).toBe(0)
    expect(await alice.badge()).toBe('Connected · HD Voice')
    await alice.tile('Transfer').click()
    expect(await alice.page.locator('.transfer-input').inputValue()).toBe('')
  })

  it('full quality bars on the clean path, from Chromium\'s own statistics, with their figures in the caption', async () => {
    for (const app of [alice, bob]) {
      const indicator = app.page.locator('.call-top-status .call-quality')
      const caption = await waitFor(async () => {
        const title = (await indicator.getAttribute('title')) ?? ''
        return /round trip \d+ ms$/.test(title) ? title : null
      }, { message: 'a measured round trip in the caption', timeout: 20_000, interval: 250 })
      expect(caption).toMatch(/^Call quality: Good · jitter \d+ ms · loss 0\.0 % · round trip \d+ ms$/)
      expect(await indicator.getAttribute('data-bars')).toBe('3')
      expect(await indicator.getAttribute('aria-label')).toBe(caption)
      // Lit in the green of the connected badge, beside it rather than over it.
      const lit = indicator.locator('.quality-bar.lit')
      expect(await lit.count()).toBe(3)
      expect(await lit.first().evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgb(52, 211, 153)')
      const [badge, bars] = await Promise.all([app.page.locator('.status-badge').boundingBox(), indicator.boundingBox()])
      expect(bars.x).toBeGreaterThanOrEqual(badge.x + badge.width)
    }
  })

  it.each([
    { size: '380×650, the window at its start', viewport: { width: 380, height: 650 } },
    { size: '360×600, the window at its smallest', viewport: { width: 360, height: 600 } },
  ])('with the keypad and the transfer chooser both open, End Call stays on screen and ends the call at $size', async ({ viewport }) => {
    await alice.page.setViewportSize(viewport)
    try {
      await alice.tile('Keypad').click()
      await alice.tile('Transfer').click()
      await alice.page.locator('.dtmf-popup-overlay').waitFor()
      await alice.page.locator('.transfer-popup-overlay').waitFor()
      // Where the button is without any scrolling, and that nothing covers it there.
      const place = await alice.page.locator('.btn-hangup-full').evaluate((button) => {
        const box = button.getBoundingClientRect()
        const x = box.left + box.width / 2
        const y = box.top + box.height / 2
        return { x, y, bottom: box.bottom, right: box.right, hit: button.contains(document.elementFromPoint(x, y)) }
      })
      expect(place.bottom).toBeLessThanOrEqual(viewport.height)
      expect(place.right).toBeLessThanOrEqual(viewport.width)
      expect(place.hit).toBe(true)
      await alice.page.mouse.click(place.x, place.y)
      await alice.page.locator('.bottom-nav').waitFor()
    } finally {
      await alice.page.setViewportSize({ width: 380, height: 650 })
    }
  })

  it('keys of the in-call keypad are sent into the call as DTMF', async () => {
    await alice.tile('Keypad').click()
    for (const key of ['5', '9', '#']) {
      await alice.page.locator('.dtmf-popup-btn', { hasText: key }).click()
    }
    await waitFor(async () => (await alice.webrtc()).tonesPlayed.length === 3, { message: 'three DTMF tones played out', timeout: 5_000 })
    const { dtmfInserted, tonesPlayed } = await alice.webrtc()
    // The library queues a key pressed while the previous one still sounds.
    expect(dtmfInserted.at(-1)).toMatch(/#$/)
    expect(tonesPlayed).toEqual(['5', '9', '#'])
    // The display is not touched by keys sent into the call.
    await alice.page.locator('.btn-hangup-full').click()
    await alice.page.locator('.bottom-nav').waitFor()
    expect(await alice.page.locator('.phone-input').inputValue()).toBe('102')
  })
})
