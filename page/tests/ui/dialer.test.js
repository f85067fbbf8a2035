import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetFakes, toneGenerators } from './fakes.js'
import { LOGIN_ANSWER, loggedInApp, tick } from './harness.js'

vi.mock('../../src/phone/sipPhone.js', () => import('./fakes.js'))
vi.mock('../../src/phone/toneGenerator.js', () => import('./fakes.js'))

let wrapper
let phone
beforeEach(async () => {
  vi.useFakeTimers()
  resetFakes()
  window.localStorage.clear()
  ;({ wrapper, phone } = await loggedInApp())
})
afterEach(() => {
  wrapper.unmount()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const display = () => wrapper.find('.phone-input')
const keyButton = (key) => wrapper.findAll('.dial-key').find((b) => b.find('.key-digit').text() === key)
const callButton = () => wrapper.find('.btn-call-primary')
const keyTones = () => toneGenerators[0]
// The banner is the one child of the keypad panel drawn with inline styles.
const banner = () => wrapper.findAll('.keypad-panel > div').find((d) => d.attributes('style'))

describe('header', () => {
  it.each([
    { status: 'idle', label: 'Offline' },
    { status: 'connecting', label: 'Connecting...' },
    { status: 'registered', label: 'Online' },
    { status: 'failed', label: 'Registration Failed' },
  ])('$status reads $label and carries the status class', async ({ status, label }) => {
    phone.state.status = status
    await tick()
    const pill = wrapper.find('.status-pill')
    expect(pill.classes()).toContain(status)
    expect(pill.find('.status-dot').classes()).toEqual(['status-dot', status])
    expect(pill.text()).toBe(`Ext 1001 · ${label}`)
    expect(wrapper.find('.header-title').text()).toBe('Corvane')
    expect(wrapper.find('.header-logo-mark').attributes('alt')).toBe('Corvane')
  })
})

describe('keypad panel', () => {
  it('draws the twelve keys in order with their letters', () => {
    const keys = wrapper.findAll('.dial-key').map((b) => [b.find('.key-digit').text(), b.find('.key-letters').exists() ? b.find('.key-letters').text() : null])
    expect(keys).toEqual([
      ['1', null], ['2', 'ABC'], ['3', 'DEF'], ['4', 'GHI'], ['5', 'JKL'], ['6', 'MNO'],
      ['7', 'PQRS'], ['8', 'TUV'], ['9', 'WXYZ'], ['*', null], ['0', '+'], ['#', null],
    ])
    expect(display().attributes()).toMatchObject({ placeholder: '—', inputmode: 'tel' })
  })

  it('keys sound locally and append; Delete removes the last and hides on empty', async () => {
    for (const k of ['1', '0', '*', '#']) await keyButton(k).trigger('click')
    expect(display().element.value).toBe('10*#')
    expect(keyTones().playDtmf.mock.calls).toEqual([['1'], ['0'], ['*'], ['#']])
    expect(phone.dtmf).not.toHaveBeenCalled()
    for (let i = 0; i < 3; i++) await wrapper.find('.btn-delete').trigger('click')
    expect(display().element.value).toBe('1')
    expect(wrapper.find('.btn-delete').attributes('title')).toBe('Delete')
    await wrapper.find('.btn-delete').trigger('click')
    expect(wrapper.find('.btn-delete').exists()).toBe(false)
  })

  it.each([
    { name: 'registered with digits', status: 'registered', text: '123', disabled: false },
    { name: 'registered with letters only', status: 'registered', text: 'abc', disabled: false },
    { name: 'registered and empty', status: 'registered', text: '', disabled: true },
    { name: 'connecting with digits', status: 'connecting', text: '123', disabled: true },
    { name: 'failed with digits', status: 'failed', text: '123', disabled: true },
  ])('Call button: $name -> disabled $disabled', async ({ status, text, disabled }) => {
    phone.state.status = status
    await tick()
    await display().setValue(text)
    expect(callButton().element.disabled).toBe(disabled)
    expect(callButton().text()).toBe('Call')
  })

  it.each([
    { name: 'spaces, dashes and brackets', typed: '(555) 012-3456', called: '5550123456', shown: '5550123456' },
    { name: 'plus, star and hash', typed: '+1 *72#', called: '+1*72#', shown: '+1*72#' },
    { name: 'letters only', typed: 'abc', called: null, shown: 'abc' },
  ])('Call with $name', async ({ typed, called, shown }) => {
    await display().setValue(typed)
    await callButton().trigger('click')
    expect(phone.call.mock.calls).toEqual(called ? [[called]] : [])
    expect(phone.unlockAudio).toHaveBeenCalledTimes(called ? 2 : 1) // once at login
    expect(display().exists() ? display().element.value : shown).toBe(shown)
  })

  it('a placed call shows the call screen at once, without waiting for a refresh', async () => {
    await display().setValue('2002')
    await callButton().trigger('click')
    expect(wrapper.find('.active-call-overlay').exists()).toBe(true)
    expect(wrapper.find('.status-badge').text()).toBe('Calling...')
    expect(wrapper.find('.bottom-nav').exists()).toBe(false)
    expect(wrapper.find('.app-header').exists()).toBe(true)
  })

  it('Enter in the display calls; while not registered it only cleans the display', async () => {
    phone.state.status = 'connecting'
    await tick()
    await display().setValue('12-34')
    const enter = await display().trigger('keydown', { key: 'Enter' })
    expect(phone.call).toHaveBeenCalledWith('1234')
    expect(wrapper.find('.active-call-overlay').exists()).toBe(false)
    expect(display().element.value).toBe('1234')
    expect(enter).toBeUndefined()
  })

  it('error banner: dismiss clears the phone error too and the next copy keeps it hidden', async () => {
    phone.state.error = 'Call failed: Busy'
    await tick()
    expect(banner().find('span').text()).toBe('Call failed: Busy')
    expect(banner().attributes('style')).toContain('background: rgb(253, 242, 240)')
    expect(wrapper.find('.keypad-panel > div').element).toBe(banner().element)
    const dismiss = banner().find('button')
    expect(dismiss.text()).toBe('×')
    expect(dismiss.attributes('type')).toBe('button')
    await dismiss.trigger('click')
    expect(phone.state.error).toBeNull()
    await tick()
    expect(banner()).toBeUndefined()
    phone.state.error = 'disconnected'
    await tick()
    expect(banner().find('span').text()).toBe('disconnected')
  })
})

describe('keyboard on the keypad panel', () => {
  const keyDown = (target, init) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))

  it('keys typed anywhere dial, Backspace deletes and Enter calls', async () => {
    for (const key of ['1', '0', '2', '+', '*', '#', '3']) keyDown(document.body, { key })
    await tick(0)
    expect(display().element.value).toBe('102+*#3')
    expect(keyTones().playDtmf.mock.calls.map(([k]) => k)).toEqual(['1', '0', '2', '+', '*', '#', '3'])
    for (let i = 0; i < 4; i += 1) keyDown(document.body, { key: 'Backspace' })
    await tick(0)
    expect(display().element.value).toBe('102')
    expect(keyDown(document.body, { key: 'Enter' })).toBe(false)
    expect(phone.call.mock.calls).toEqual([['102']])
  })

  it('keys on a focused dial key dial; Enter there presses the key itself', async () => {
    const five = keyButton('5').element
    five.focus()
    keyDown(five, { key: '7' })
    expect(keyDown(five, { key: 'Enter' })).toBe(true)
    await tick(0)
    expect(display().element.value).toBe('7')
    expect(phone.call).not.toHaveBeenCalled()
  })

  it('keys typed in the display are only its text', async () => {
    const input = display().element
    expect(keyDown(input, { key: '5' })).toBe(true)
    expect(keyDown(input, { key: 'Backspace' })).toBe(true)
    await tick(0)
    expect(display().element.value).toBe('')
    expect(keyTones().playDtmf).not.toHaveBeenCalled()
  })

  it.each([
    { name: 'Recents', tab: 1 },
    { name: 'Settings', tab: 2 },
  ])('keys do nothing on $name', async ({ tab }) => {
    await wrapper.findAll('.nav-item')[tab].trigger('click')
    keyDown(document.body, { key: '5' })
    keyDown(document.body, { key: 'Enter' })
    await wrapper.findAll('.nav-item')[0].trigger('click')
    expect(display().element.value).toBe('')
    expect(phone.call).not.toHaveBeenCalled()
  })

  it('the Delete and Call buttons name their keys', async () => {
    await display().setValue('1')
    expect(wrapper.find('.btn-delete').attributes()).toMatchObject({ title: 'Delete', 'aria-keyshortcuts': 'Backspace' })
    expect(callButton().attributes()).toMatchObject({ title: 'Call (Enter)', 'aria-keyshortcuts': 'Enter' })
  })
})

describe('view choice', () => {
  it.each([
    { tab: 0, panel: '.keypad-panel', caption: 'Keypad' },
    { tab: 1, panel: '.history-panel', caption: 'Recents' },
    { tab: 2, panel: '.settings-panel', caption: 'Settings' },
  ])('navigation to $caption shows $panel and marks its item', async ({ tab, panel, caption }) => {
    const items = wrapper.findAll('.nav-item')
    expect(items.map((i) => i.text())).toEqual(['Keypad', 'Recents', 'Settings'])
    await items[tab].trigger('click')
    expect(wrapper.find(panel).exists()).toBe(true)
    expect(wrapper.findAll('.content-body > div')).toHaveLength(1)
    expect(wrapper.findAll('.nav-item.active').map((i) => i.text())).toEqual([caption])
  })

  it('a call replaces the panels whatever the tab, and the tab returns when it ends', async () => {
    await wrapper.findAll('.nav-item')[1].trigger('click')
    phone.ring('3003')
    // Until the next copy the panel stays.
    expect(wrapper.find('.history-panel').exists()).toBe(true)
    await tick()
    expect(wrapper.find('.active-call-overlay').exists()).toBe(true)
    expect(wrapper.find('.content-body').exists()).toBe(false)
    phone.endCall()
    await tick()
    expect(wrapper.find('.history-panel').exists()).toBe(true)
  })

  it('keys pressed while an incoming call is not yet copied go to the display', async () => {
    phone.ring('3003')
    await keyButton('5').trigger('click')
    expect(display().element.value).toBe('5')
    expect(phone.dtmf).not.toHaveBeenCalled()
  })
})

describe('recents panel', () => {
  const entries = [
    { id: 'a', direction: 'out', remote: '2001', outcome: 'cancelled', seconds: 0, at: '2026-12-13T09:05:00Z', icon: 'phone-outgoing', meta: ['cancelled', '·', '0s'] },
    { id: 'b', direction: 'in', remote: '2002', outcome: 'ended', seconds: 75, at: '2026-12-13T09:06:00Z', icon: 'phone-incoming', meta: ['ended', '·', '1m 15s'] },
    { id: 'c', direction: 'in', remote: '2003', outcome: 'Rejected', seconds: 59, at: '2026-12-13T09:07:00Z', icon: 'phone-missed', meta: ['Rejected', '·', '59s'] },
    { id: 'd', direction: 'in', remote: '2004', outcome: 'missed', seconds: 60, at: null, icon: 'phone-missed', meta: ['missed', '·', '1m 0s'] },
    { id: 'e', direction: 'out', remote: '', outcome: '', seconds: 3600, at: '', icon: 'phone-outgoing', meta: ['Completed', '·', '60m 0s'] },
  ]

  beforeEach(async () => {
    await wrapper.findAll('.nav-item')[1].trigger('click')
  })

  it('shows the empty state without entries', () => {
    expect(wrapper.find('.panel-title').text()).toBe('Recent Calls')
    expect(wrapper.findAll('.empty-state p').map((p) => p.text())).toEqual(['No recent calls', 'Calls made or received will appear here'])
    expect(wrapper.find('.empty-state svg').classes()).toContain('lucide-clock')
  })

  it('draws each entry in order with its icon, outcome, duration and time', async () => {
    phone.state.history.push(...entries.map(({ icon, meta, ...entry }) => entry))
    await tick()
    const cards = wrapper.findAll('.history-card')
    expect(cards).toHaveLength(entries.length)
    cards.forEach((card, i) => {
      const e = entries[i]
      expect(card.find('.history-icon').classes()).toEqual(['history-icon', e.direction])
      expect(card.find('.history-icon svg').classes()).toContain(`lucide-${e.icon}`)
      expect(card.find('.history-icon svg').attributes('width')).toBe('16')
      expect(card.find('.history-num').text()).toBe(e.remote)
      const spans = card.findAll('.history-meta span').map((s) => s.text())
      expect(spans).toHaveLength(5)
      expect(spans.slice(0, 3)).toEqual(e.meta)
      expect(spans[3]).toBe('·')
      expect(spans[4] === '').toBe(!e.at)
      expect(card.find('.btn-call-back').attributes('title')).toBe('Call Back')
    })
  })

  it.each([
    { name: 'the card', target: '.history-card' },
    { name: 'its Call Back button', target: '.btn-call-back' },
  ])('a click on $name calls the entry back', async ({ target }) => {
    phone.state.history.push({ id: 'x', direction: 'in', remote: '20-05', outcome: 'ended', seconds: 4, at: null })
    await tick()
    await wrapper.find(target).trigger('click')
    expect(phone.call.mock.calls).toEqual([['2005']])
    expect(wrapper.find('.active-call-overlay').exists()).toBe(true)
  })

  it('an entry with no number calls the number in the display', async () => {
    await wrapper.findAll('.nav-item')[0].trigger('click')
    await display().setValue('77')
    await wrapper.findAll('.nav-item')[1].trigger('click')
    phone.state.history.push({ id: 'y', direction: 'in', remote: '', outcome: 'missed', seconds: 0, at: null })
    await tick()
    await wrapper.find('.history-card').trigger('click')
    expect(phone.call.mock.calls).toEqual([['77']])
  })
})

describe('missed-call badge', () => {
  const navItem = (caption) => wrapper.findAll('.nav-item').find((i) => i.find('span').text() === caption)
  const badge = () => wrapper.find('.nav-badge')

  it('counts missed calls on Recents until the panel is opened', async () => {
    expect(badge().exists()).toBe(false)
    phone.missCall('2001')
    phone.missCall('2002')
    await tick()
    expect(navItem('Recents').find('.nav-badge').text()).toBe('2')
    expect(navItem('Recents').attributes('aria-label')).toBe('Recents, 2 missed calls')
    expect(wrapper.findAll('.nav-badge')).toHaveLength(1)
    await navItem('Recents').trigger('click')
    expect(badge().exists()).toBe(false)
    expect(navItem('Recents').attributes('aria-label')).toBeUndefined()
    // Seen calls stay seen; a new one counts from one.
    await navItem('Keypad').trigger('click')
    expect(badge().exists()).toBe(false)
    phone.missCall('2003')
    await tick()
    expect(badge().text()).toBe('1')
    expect(navItem('Recents').attributes('aria-label')).toBe('Recents, 1 missed call')
  })

  it('a call missed while Recents is open shows there at once and leaves no badge', async () => {
    await navItem('Recents').trigger('click')
    phone.ring('2004')
    await tick()
    phone.missCall('2004')
    await tick()
    expect(wrapper.find('.history-num').text()).toBe('2004')
    await navItem('Keypad').trigger('click')
    expect(badge().exists()).toBe(false)
  })

  it('an answered or declined call leaves no badge', async () => {
    phone.ring('2005')
    await tick()
    phone.endCall()
    await tick()
    expect(badge().exists()).toBe(false)
  })
})

describe('settings panel', () => {
  it('shows the account, the fixed network rows and the status chip', async () => {
    await wrapper.findAll('.nav-item')[2].trigger('click')
    const panel = wrapper.find('.settings-panel')
    expect(panel.find('.panel-title').text()).toBe('Extension Settings')
    const box = panel.findAll('.settings-box')[0]
    expect(box.find('.settings-avatar svg').classes()).toContain('lucide-users')
    expect(box.text()).toContain('Ext 1001')
    expect(box.text()).toContain('1001@corvane.cloud')
    expect(box.find('.status-chip').text()).toBe('Online')
    expect(panel.find('.settings-section-title').text()).toBe('PBX Network')
    expect(panel.findAll('.settings-row:not(.settings-switch-row)').map((r) => r.findAll('span').map((s) => s.text()))).toEqual([
      ['PBX Server', 'https://corvane.cloud'],
      ['Signaling', 'WSS (TLS Encrypted)'],
      ['Audio Codec', 'Opus HD / PCMU'],
      ['NAT Relay', 'STUN/TURN Active'],
    ])
    expect(panel.find('.btn-disconnect').text()).toBe('Disconnect Extension')
  })

  const rows = () => wrapper.findAll('.settings-row:not(.settings-switch-row)').slice(1).map((r) => r.findAll('span').map((x) => x.text()))
  const relogin = async (sip) => {
    wrapper.unmount()
    window.localStorage.clear()
    ;({ wrapper, phone } = await loggedInApp({ answer: { ...LOGIN_ANSWER, sip: { ...LOGIN_ANSWER.sip, ...sip } } }))
    await wrapper.findAll('.nav-item')[2].trigger('click')
  }

  it.each([
    {
      name: 'ws without ICE servers', sip: { ws_url: 'ws://127.0.0.1:8080', ice_servers: [] },
      signaling: 'WS (not encrypted)', relay: 'None',
    },
    {
      name: 'wss with a TURN server', sip: { ws_url: 'wss://pbx.example.test:8443', ice_servers: [{ urls: ['turn:turn.example.test:3478'], username: 'u', credential: 'c' }] },
      signaling: 'WSS (TLS Encrypted)', relay: 'STUN/TURN Active',
    },
    {
      name: 'wss with no ICE servers given', sip: { ws_url: 'WSS://pbx.example.test', ice_servers: undefined },
      signaling: 'WSS (TLS Encrypted)', relay: 'None',
    },
  ])('over $name the rows read $signaling and $relay', async ({ sip, signaling, relay }) => {
    await relogin(sip)
    expect(rows()).toEqual([['Signaling', signaling], ['Audio Codec', 'Opus HD / PCMU'], ['NAT Relay', relay]])
  })

  it('shows the codec of the current call, then of the last one, and a new login starts over', async () => {
    phone.setCall({ state: 'active', startedAt: Date.now() })
    phone.state.codec = 'PCMA'
    phone.endCall()
    await tick()
    await wrapper.findAll('.nav-item')[2].trigger('click')
    expect(rows()[1]).toEqual(['Audio Codec', 'PCMA'])
    await relogin({})
    expect(rows()[1]).toEqual(['Audio Codec', 'Opus HD / PCMU'])
  })
})
