// Everyday use in real Chromium against the local PBX: every view checked by
// axe-core, a call answered and ended from the keyboard, the missed-call
// badge, the settings rows over ws and wss, and the audio contexts of
// repeated logins.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openApp, startStack, unreachableCallee } from './appDriver.js'

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js')

// Text colours of the design that fall short of WCAG AA for their size, as
// [text, background]. They are the design's own and stay as they are; any
// other contrast failure is a fault.
const DESIGN_SHORTFALLS = [
  ['#ffffff', '#ea580c'], // white on the accent: Connect Extension, Call, Transfer, highlighted tiles (3.6:1)
  ['#ea580c', '#ffffff'], // the accent on white: the active navigation item (3.6:1)
  ['#8a98a3', '#ffffff'], // grey on white: letters under the digits, recents details (3.0:1)
  ['#ffffff', '#ef4444'], // white on the hang-up red: End Call, Decline (3.8:1)
  ['#ffffff', '#0f8a5f'], // white on the answer green: Answer (4.4:1)
]
const shortfall = (fg, bg) => DESIGN_SHORTFALLS.some(([f, b]) => f === fg && b === bg)

/**
 * Runs axe-core on the page as it stands and resolves the serious and
 * critical violations, leaving out the design's own contrast shortfalls.
 * Transitions are switched off first, so colours are read at rest.
 */
async function axeViolations(app) {
  if (!(await app.page.evaluate(() => Boolean(window.axe)))) {
    // The page's security policy refuses inline script and style elements, so
    // axe-core is evaluated as the test's own script and the rule goes in
    // through a constructed style sheet.
    await app.page.evaluate(readFileSync(axeScript, 'utf8'))
    await app.page.evaluate(() => {
      const sheet = new CSSStyleSheet()
      sheet.replaceSync('*, *::before, *::after { transition: none !important; }')
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]
    })
  }
  const violations = await app.page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] })
    return violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => {
        const data = [...n.any, ...n.all, ...n.none].map((c) => c.data).find((d) => d && d.fgColor)
        return { target: n.target.join(' '), fg: data?.fgColor, bg: data?.bgColor }
      }),
    }))
  })
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => ({ ...v, nodes: v.nodes.filter((n) => !(v.id === 'color-contrast' && shortfall(n.fg, n.bg))) }))
    .filter((v) => v.nodes.length > 0)
}

let stack
let alice // extension 101
let bob // extension 102

beforeAll(async () => {
  stack = await startStack({ apps: 2 })
  ;[alice, bob] = stack.apps
})
afterAll(() => stack?.close())

async function toKeypad(app) {
  if (await app.page.locator('.active-call-overlay').count()) {
    await app.page.locator('.btn-hangup-full').first().click({ timeout: 2_000 }).catch(() => {})
  }
  await app.page.locator('.bottom-nav').waitFor({ timeout: 10_000 })
  await app.tab('Keypad')
}

describe('accessibility', () => {
  it('every view has no serious or critical axe-core violation', async () => {
    const seen = {}
    const check = async (name, app) => {
      seen[name] = await axeViolations(app)
    }
    await check('login', alice)
    await alice.loginOnline(101)
    await bob.loginOnline(102)
    await check('keypad', alice)
    await alice.tab('Settings')
    await check('settings', alice)
    await alice.tab('Keypad')

    const carol = await unreachableCallee(stack, 103)
    try {
      await alice.dial('103')
      await alice.waitText('.status-badge', 'Calling...')
      await check('calling', alice)
      await alice.page.locator('.btn-hangup-full').click()
    } finally {
      await carol.close()
    }

    await alice.page.locator('.bottom-nav').waitFor()
    await alice.dial('102')
    await bob.waitText('.status-badge', 'Incoming Call...')
    await alice.waitText('.status-badge', 'Ringing...')
    await check('ringing', alice)
    await check('incoming', bob)
    await bob.page.locator('.btn-answer-full').click()
    await alice.waitText('.status-badge', 'Connected · HD Voice')
    await check('active', alice)
    await alice.tile('Keypad').click()
    await check('in-call keypad', alice)
    await alice.page.locator('.btn-close-dtmf').click()
    await alice.tile('Transfer').click()
    await check('transfer', alice)
    await alice.page.locator('.btn-hangup-full').click()
    await alice.page.locator('.bottom-nav').waitFor()
    await alice.tab('Recents')
    await alice.page.locator('.history-card').first().waitFor()
    await check('recents', alice)

    expect(seen).toEqual(Object.fromEntries(Object.keys(seen).map((name) => [name, []])))
    expect(Object.keys(seen)).toHaveLength(10)
  }, 90_000)
})

describe('everyday calls', () => {
  beforeEach(async () => {
    for (const app of [alice, bob]) {
      if (!(await app.page.locator('.dialer-view').count())) await app.loginOnline(app === alice ? 101 : 102)
    }
    await toKeypad(alice)
    await toKeypad(bob)
  })

  it('a call dialled, answered, muted and ended from the keyboard alone', async () => {
    // Nothing focused: keys typed anywhere go to the display, Enter calls.
    await alice.page.locator('.phone-input').fill('')
    await alice.page.evaluate(() => document.activeElement?.blur())
    await alice.page.keyboard.type('1-0 2')
    expect(await alice.page.locator('.phone-input').inputValue()).toBe('102')
    await alice.page.keyboard.press('Backspace')
    await alice.page.keyboard.type('2')
    await alice.page.keyboard.press('Enter')
    await bob.waitText('.status-badge', 'Incoming Call...')
    await bob.waitText('[aria-live="assertive"]', 'Incoming call from 101')

    await bob.page.keyboard.press('Control+Shift+A')
    await alice.waitText('.status-badge', 'Connected · HD Voice')
    await bob.waitText('.status-badge', 'Connected · HD Voice')
    expect(await bob.text('[aria-live="assertive"]')).toBe('')

    await alice.page.keyboard.press('Control+Shift+M')
    await alice.tile('Unmute').waitFor()
    expect((await alice.webrtc()).micEnabled).toBe(false)

    const byes = alice.sent('BYE').length
    await alice.page.keyboard.press('Control+Shift+D')
    await alice.page.locator('.bottom-nav').waitFor()
    await bob.page.locator('.bottom-nav').waitFor()
    expect(alice.sent('BYE')).toHaveLength(byes + 1)
  })

  it('a missed call puts a count on Recents until the panel is opened', async () => {
    const badge = () => bob.page.locator('.nav-item', { hasText: 'Recents' }).locator('.nav-badge')
    expect(await badge().count()).toBe(0)
    await alice.dial('102')
    await bob.waitText('.status-badge', 'Incoming Call...')
    // The caller gives up before bob answers.
    await alice.page.locator('.btn-hangup-full').click()
    await bob.page.locator('.bottom-nav').waitFor()
    await badge().waitFor()
    expect(await badge().textContent()).toBe('1')
    await bob.tab('Recents')
    expect(await badge().count()).toBe(0)
    expect(await bob.page.locator('.history-card .lucide-phone-missed').count()).toBeGreaterThan(0)
    await bob.tab('Keypad')
    expect(await badge().count()).toBe(0)
  })

  it('the settings rows say ws, no relay, and the codec of the last call', async () => {
    await alice.page.locator('.phone-input').fill('102')
    await alice.page.locator('.btn-call-primary').click()
    await bob.waitText('.status-badge', 'Incoming Call...')
    await bob.page.locator('.btn-answer-full').click()
    await alice.waitText('.status-badge', 'Connected · HD Voice')
    await alice.page.locator('.btn-hangup-full').click()
    await alice.page.locator('.bottom-nav').waitFor()
    await alice.tab('Settings')
    expect(await settingsRows(alice)).toEqual([
      ['Signaling', 'WS (not encrypted)'],
      ['Audio Codec', 'Opus HD'],
      ['NAT Relay', 'None'],
    ])
  })
})

// The network rows after "PBX Server"; the audio device lists are a box of their own.
async function settingsRows(app) {
  return app.page.locator('.settings-row').evaluateAll((rows) =>
    rows.filter((r) => r.closest('.settings-box')?.querySelector('.settings-section-title')?.textContent === 'PBX Network')
      .slice(1).map((r) => [...r.querySelectorAll('span')].map((s) => s.textContent.trim())))
}

describe('settings over wss', () => {
  it('say TLS and an active relay when the login answer names wss and a STUN server', async () => {
    const app = await openApp(stack)
    try {
      // The login answer as a provider on wss with a STUN server gives it.
      await app.page.route('**/api/mobile/v1/login', async (route) => {
        const response = await route.fetch()
        const body = await response.json()
        body.sip.ws_url = stack.pbx.wssUrl
        body.sip.ice_servers = [{ urls: 'stun:127.0.0.1:3478' }]
        await route.fulfill({ response, json: body })
      })
      await app.login(103)
      await app.page.locator('.dialer-view').waitFor()
      await app.tab('Settings')
      const rows = await settingsRows(app)
      expect(rows[0]).toEqual(['Signaling', 'WSS (TLS Encrypted)'])
      expect(rows[2]).toEqual(['NAT Relay', 'STUN/TURN Active'])
      // Before any call: what this engine offers first.
      expect(rows[1][1]).toMatch(/^Opus HD \/ \S+$/)
    } finally {
      await app.close()
    }
  })
})

describe('audio contexts', () => {
  it('logging out and in again leaves one open audio context, not one per login', async () => {
    const app = await openApp(stack)
    try {
      await app.context.addInitScript(() => {
        const Native = window.AudioContext
        window.__openAudioContexts = 0
        window.AudioContext = class extends Native {
          constructor(...args) {
            super(...args)
            window.__openAudioContexts += 1
          }
          close() {
            if (this.state !== 'closed') window.__openAudioContexts -= 1
            return super.close()
          }
        }
      })
      await app.page.reload()
      await app.page.locator('.login-card').waitFor()
      for (let i = 0; i < 3; i += 1) {
        await app.loginOnline(104)
        await app.tab('Settings')
        await app.page.locator('.btn-disconnect').click()
        await app.page.locator('.login-card').waitFor()
      }
      await app.loginOnline(104)
      expect(await app.page.evaluate(() => window.__openAudioContexts)).toBe(1)
    } finally {
      await app.close()
    }
  })
})
