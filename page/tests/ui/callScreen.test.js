import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { phones, resetFakes, toneGenerators } from './fakes.js'
import { loggedInApp, submitLogin, tick } from './harness.js'
import { appKey } from '../../src/appContext.js'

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

const screen = () => wrapper.find('.active-call-overlay')
const icon = (el) => el.find('svg').classes().find((c) => c.startsWith('lucide-') && c !== 'lucide')
const tile = (label) => wrapper.findAll('.action-tile').find((t) => t.text() === label)

async function showCall(fields) {
  phone.setCall(fields)
  await tick()
}

describe('call screen per state', () => {
  it.each([
    {
      state: 'calling', badge: ['status-badge', 'calling'], dot: 'dot-ping', text: 'Calling...', avatar: 'lucide-phone-call',
      line: 'Routing PBX call...', tiles: false, buttons: [['btn-hangup-full', 'End Call', 'lucide-phone-off']],
    },
    {
      state: 'ringing', badge: ['status-badge', 'ringing'], dot: 'dot-pulse', text: 'Ringing...', avatar: 'lucide-phone-call',
      line: 'Ringing remote party...', tiles: false, buttons: [['btn-hangup-full', 'End Call', 'lucide-phone-off']],
    },
    {
      state: 'incoming', badge: ['status-badge', 'incoming'], dot: 'dot-ping', text: 'Incoming Call...', avatar: 'lucide-phone-call',
      line: 'Incoming call on Ext 1001', tiles: false,
      buttons: [['btn-answer-full', 'Answer', 'lucide-phone'], ['btn-hangup-full', 'Decline', 'lucide-phone-off']],
    },
    {
      state: 'active', badge: ['status-badge', 'connected'], dot: 'dot-online', text: 'Connected · HD Voice', avatar: 'lucide-users',
      line: '00:00', tiles: true, buttons: [['btn-hangup-full', 'End Call', 'lucide-phone-off']],
    },
  ])('$state', async ({ state, badge, dot, text, avatar, line, tiles, buttons }) => {
    await showCall({ state, remote: '2002' })
    const badgeEl = screen().find('.call-top-status > div')
    expect(badgeEl.classes()).toEqual(badge)
    const [dotEl, textEl] = badgeEl.findAll('span')
    expect(dotEl.classes()).toEqual([dot])
    expect(dotEl.text()).toBe('')
    expect(textEl.text()).toBe(text)
    expect(icon(screen().find('.caller-avatar'))).toBe(avatar)
    expect(screen().find('.caller-avatar svg').attributes('width')).toBe('32')
    expect(screen().find('.caller-number').text()).toBe('2002')
    const lineEl = screen().find('.caller-timer span')
    expect(lineEl.text()).toBe(line)
    expect(lineEl.classes('timer-active')).toBe(state === 'active')
    expect(screen().find('.incall-action-grid').exists()).toBe(tiles)
    expect(screen().findAll('.call-bottom-action button').map((b) => [b.classes()[0], b.text(), icon(b)])).toEqual(buttons)
  })

  it.each([
    { remote: '', extension: '', number: 'Unknown', line: 'Incoming call on Ext ' },
    { remote: 'alice', extension: '204', number: 'alice', line: 'Incoming call on Ext 204' },
  ])('incoming from "$remote" on extension "$extension"', async ({ remote, extension, number, line }) => {
    phone.state.extension = extension
    phone.ring(remote)
    await tick()
    expect(screen().find('.caller-number').text()).toBe(number)
    expect(screen().find('.caller-timer span').element.textContent).toBe(line)
  })

  it('the timer runs from startedAt and a held call still reads connected', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    // Jump the clock rather than run an hour of one-second ticks: the display
    // is worked out from startedAt, so only the last tick matters.
    vi.setSystemTime(Date.now() + 62 * 60_000 + 4_000)
    await tick(1000)
    expect(screen().find('.timer-active').text()).toBe('62:05')
    await tile('Hold').trigger('click')
    expect(screen().find('.status-badge').text()).toBe('Connected · HD Voice')
    await tick(1000)
    expect(screen().find('.timer-active').text()).toBe('62:06')
  })
})

describe('action tiles', () => {
  beforeEach(() => showCall({ state: 'active', startedAt: Date.now() }))

  it('are six, in order, with their icons and nothing highlighted', () => {
    const tiles = wrapper.findAll('.action-tile')
    expect(tiles.map((t) => [t.text(), icon(t), t.find('svg').attributes('width'), t.classes('tile-active')])).toEqual([
      ['Mute', 'lucide-mic', '20', false],
      ['Keypad', 'lucide-grid-3x3', '20', false],
      ['Speaker', 'lucide-volume-2', '20', false],
      ['Hold', 'lucide-pause', '20', false],
      ['Transfer', 'lucide-arrow-right-left', '20', false],
      ['Record', 'lucide-disc', '20', false],
    ])
  })

  it.each([
    { press: 'Mute', label: 'Unmute', icon: 'lucide-mic-off', op: 'toggleMute' },
    { press: 'Hold', label: 'Unhold', icon: 'lucide-play', op: 'toggleHold' },
  ])('$press acts on the call and follows its field', async ({ press, label, icon: iconName, op }) => {
    await tile(press).trigger('click')
    expect(phone[op]).toHaveBeenCalledTimes(1)
    const on = tile(label)
    expect(on.classes('tile-active')).toBe(true)
    expect(icon(on)).toBe(iconName)
    await on.trigger('click')
    expect(tile(press).classes('tile-active')).toBe(false)
  })

  it('mute and hold are independent', async () => {
    await tile('Mute').trigger('click')
    await tile('Hold').trigger('click')
    expect(wrapper.findAll('.action-tile.tile-active').map((t) => t.text())).toEqual(['Unmute', 'Unhold'])
  })

  it('Record only flips its own label and highlight, and keeps it into the next call', async () => {
    await tile('Record').trigger('click')
    expect(tile('Recording').classes('tile-active')).toBe(true)
    expect(phone.toggleMute).not.toHaveBeenCalled()
    phone.endCall()
    await tick()
    await showCall({ state: 'active', startedAt: Date.now() })
    expect(tile('Recording').classes('tile-active')).toBe(true)
  })

  it('Speaker does nothing', async () => {
    await tile('Speaker').trigger('click')
    expect(wrapper.findAll('.action-tile.tile-active')).toHaveLength(0)
    expect(screen().find('.dtmf-popup-overlay').exists()).toBe(false)
  })
})

describe('in-call keypad', () => {
  it('opens from its tile, sends keys into an active call and closes', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Keypad').trigger('click')
    expect(tile('Keypad').classes('tile-active')).toBe(true)
    const popup = screen().find('.dtmf-popup-overlay')
    expect(popup.find('.dtmf-popup-header span').text()).toBe('DTMF Keypad')
    expect(popup.findAll('.dtmf-popup-btn').map((b) => b.text())).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'])
    await popup.findAll('.dtmf-popup-btn')[10].trigger('click')
    await popup.findAll('.dtmf-popup-btn')[11].trigger('click')
    expect(phone.dtmf.mock.calls).toEqual([['0'], ['#']])
    expect(toneGenerators[0].playDtmf.mock.calls).toEqual([['0'], ['#']])
    await popup.find('.btn-close-dtmf').trigger('click')
    expect(screen().find('.dtmf-popup-overlay').exists()).toBe(false)
    expect(tile('Keypad').classes('tile-active')).toBe(false)
  })
})

describe('transfer chooser', () => {
  beforeEach(async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Transfer').trigger('click')
  })
  const chooser = () => screen().find('.transfer-popup-overlay')

  it('shows its texts; the Transfer tile is never highlighted', () => {
    expect(chooser().find('.transfer-popup-header span').text()).toBe('Transfer Call')
    expect(chooser().find('.transfer-help').text()).toBe('Select an extension or enter a number:')
    expect(chooser().findAll('.btn-ext-quick').map((b) => b.text())).toEqual(['Ext 102', 'Ext 103', 'Ext 104'])
    expect(chooser().find('.transfer-input').attributes('placeholder')).toBe('Or enter extension...')
    expect(tile('Transfer').classes('tile-active')).toBe(false)
  })

  it.each([
    { name: 'quick button', typed: '555', press: '.btn-ext-quick', target: '103', index: 1 },
    { name: 'typed target as typed', typed: ' 20-05 ', press: '.btn-transfer-action', target: ' 20-05 ', index: 0 },
  ])('$name hands $target to the phone, closes and empties the field', async ({ typed, press, target, index }) => {
    await chooser().find('.transfer-input').setValue(typed)
    await chooser().findAll(press)[index].trigger('click')
    expect(phone.transfer.mock.calls).toEqual([[target]])
    expect(chooser().exists()).toBe(false)
    await tile('Transfer').trigger('click')
    expect(chooser().find('.transfer-input').element.value).toBe('')
    expect(screen().find('.status-badge').text()).toBe('Connected · HD Voice')
  })

  it('an empty target sends nothing and the chooser stays', async () => {
    await chooser().find('.btn-transfer-action').trigger('click')
    expect(phone.transfer).not.toHaveBeenCalled()
    expect(chooser().exists()).toBe(true)
  })

  it('closing keeps the typed text for the next opening', async () => {
    await chooser().find('.transfer-input').setValue('2005')
    await chooser().find('.btn-close-dtmf').trigger('click')
    expect(chooser().exists()).toBe(false)
    await tile('Transfer').trigger('click')
    expect(chooser().find('.transfer-input').element.value).toBe('2005')
  })

  it('with both panels open the keypad stands above the chooser, both above the tiles', async () => {
    await tile('Keypad').trigger('click')
    const order = screen().findAll(':scope > div').map((d) => d.classes()[0])
    expect(order).toEqual([
      'call-top-status', 'call-identity-box', 'dtmf-popup-overlay', 'transfer-popup-overlay', 'incall-action-grid', 'call-bottom-action',
    ])
  })
})

describe('quality indicator', () => {
  it.each([
    { level: 'measuring', quality: null, lit: [false, false, false], caption: 'Call quality: measuring' },
    {
      level: 'good', quality: { bars: 3, label: 'Good', jitterMs: 3.2, lossPercent: 0, rttMs: 12.4 }, lit: [true, true, true],
      caption: 'Call quality: Good · jitter 3 ms · loss 0.0 % · round trip 12 ms',
    },
    {
      level: 'fair', quality: { bars: 2, label: 'Fair', jitterMs: 5, lossPercent: 9.6, rttMs: 3 }, lit: [true, true, false],
      caption: 'Call quality: Fair · jitter 5 ms · loss 9.6 % · round trip 3 ms',
    },
    {
      level: 'poor', quality: { bars: 1, label: 'Poor', jitterMs: 11, lossPercent: 10.94, rttMs: 403.7 }, lit: [true, false, false],
      caption: 'Call quality: Poor · jitter 11 ms · loss 10.9 % · round trip 404 ms',
    },
  ])('$level: bars lit $lit', async ({ level, quality, lit, caption }) => {
    await showCall({ state: 'active', startedAt: Date.now(), quality })
    const indicator = screen().find('.call-top-status .call-quality')
    expect(indicator.classes()).toEqual(['call-quality', level])
    expect(indicator.findAll('.quality-bar').map((bar) => bar.classes('lit'))).toEqual(lit)
    expect(indicator.attributes('title')).toBe(caption)
    expect(indicator.attributes('aria-label')).toBe(caption)
    expect(indicator.attributes('role')).toBe('img')
  })

  it.each(['calling', 'ringing', 'incoming'])('is not shown while the call is %s', async (state) => {
    await showCall({ state, quality: { bars: 3, label: 'Good', jitterMs: 0, lossPercent: 0, rttMs: 1 } })
    expect(screen().find('.call-quality').exists()).toBe(false)
  })

  it('follows the phone\'s record without waiting for the next refresh', async () => {
    await showCall({ state: 'active', startedAt: Date.now(), quality: null })
    phone.state.call.quality = { bars: 2, label: 'Fair', jitterMs: 1, lossPercent: 5, rttMs: 20 }
    await tick(0)
    expect(screen().find('.call-quality').attributes('data-bars')).toBe('2')
  })
})

describe('answer, decline and end', () => {
  it('Answer unlocks audio and answers only an incoming call', async () => {
    phone.ring('2002')
    await tick()
    await screen().find('.btn-answer-full').trigger('click')
    expect(phone.unlockAudio).toHaveBeenCalledTimes(2) // once at login
    expect(phone.answer).toHaveBeenCalledTimes(1)
    expect(phone.unlockAudio.mock.invocationCallOrder[1]).toBeLessThan(phone.answer.mock.invocationCallOrder[0])
    // The incoming look stays until the phone reports the call confirmed.
    expect(screen().find('.btn-answer-full').exists()).toBe(true)
    phone.state.call.state = 'active'
    phone.state.call.startedAt = Date.now()
    await tick(0)
    expect(screen().find('.status-badge').text()).toBe('Connected · HD Voice')
    expect(screen().find('.btn-answer-full').exists()).toBe(false)
  })

  it.each([
    { state: 'incoming', button: 'Decline' },
    { state: 'calling', button: 'End Call' },
    { state: 'active', button: 'End Call' },
  ])('$button in $state hangs up and closes both panels at once', async ({ state, button }) => {
    await showCall({ state, startedAt: Date.now() })
    if (state === 'active') {
      await tile('Keypad').trigger('click')
      await tile('Transfer').trigger('click')
    }
    await screen().findAll('.btn-hangup-full').find((b) => b.text() === button).trigger('click')
    expect(phone.hangup).toHaveBeenCalledTimes(1)
    expect(screen().find('.dtmf-popup-overlay').exists()).toBe(false)
    expect(screen().find('.transfer-popup-overlay').exists()).toBe(false)
  })

  it('a far-end hang-up with both panels open closes them for the next call', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Keypad').trigger('click')
    await tile('Transfer').trigger('click')
    phone.endCall()
    await tick()
    expect(screen().exists()).toBe(false)
    expect(wrapper.find('.keypad-panel').exists()).toBe(true)
    await showCall({ state: 'active', startedAt: Date.now() })
    expect(screen().find('.dtmf-popup-overlay').exists()).toBe(false)
    expect(screen().find('.transfer-popup-overlay').exists()).toBe(false)
  })

  it.each([
    {
      name: 'a logout during the call and a new login',
      between: async () => {
        // No control logs out during a call; the operation can still be asked for.
        wrapper.vm.$.provides[appKey].logout()
        await tick()
        await submitLogin(wrapper)
        phone = phones.at(-1)
        phone.register()
      },
    },
    { name: 'the call ending and the next one arriving within one copy', between: async () => phone.endCall() },
  ])('the next call\'s screen opens with both panels closed after $name', async ({ between }) => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Keypad').trigger('click')
    await tile('Transfer').trigger('click')
    await between()
    phone.ring('2003')
    await tick()
    expect(screen().find('.caller-number').text()).toBe('2003')
    expect(screen().find('.dtmf-popup-overlay').exists()).toBe(false)
    expect(screen().find('.transfer-popup-overlay').exists()).toBe(false)
  })

  it('in-call keypad keys go to the display while the call is not active', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Keypad').trigger('click')
    phone.state.call.state = 'ringing'
    await tick(0)
    await screen().findAll('.dtmf-popup-btn')[0].trigger('click')
    expect(phone.dtmf).not.toHaveBeenCalled()
    phone.endCall()
    await tick()
    expect(wrapper.find('.phone-input').element.value).toBe('1')
  })
})

describe('keyboard', () => {
  const keyDown = (target, init) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))
  const ctrlShift = (letter) => ({ key: letter, code: `Key${letter}`, ctrlKey: true, shiftKey: true })

  it.each([
    { name: 'Ctrl+Shift+A answers', state: 'incoming', press: ctrlShift('A'), op: 'answer', button: 'Answer', title: 'Answer (Ctrl+Shift+A)', aria: 'Control+Shift+A' },
    { name: 'Ctrl+Shift+D declines', state: 'incoming', press: ctrlShift('D'), op: 'hangup', button: 'Decline', title: 'Decline (Ctrl+Shift+D)', aria: 'Control+Shift+D' },
    { name: 'Ctrl+Shift+D ends', state: 'active', press: ctrlShift('D'), op: 'hangup', button: 'End Call', title: 'End Call (Ctrl+Shift+D)', aria: 'Control+Shift+D' },
    { name: 'Ctrl+Shift+D cancels', state: 'calling', press: ctrlShift('D'), op: 'hangup', button: 'End Call', title: 'End Call (Ctrl+Shift+D)', aria: 'Control+Shift+D' },
    { name: 'Ctrl+Shift+M mutes', state: 'active', press: ctrlShift('M'), op: 'toggleMute', button: 'Mute', title: 'Mute (Ctrl+Shift+M)', aria: 'Control+Shift+M' },
    { name: 'Ctrl+Shift+H holds', state: 'active', press: ctrlShift('H'), op: 'toggleHold', button: 'Hold', title: 'Hold (Ctrl+Shift+H)', aria: 'Control+Shift+H' },
  ])('$name, and the button names it', async ({ state, press, op, button, title, aria }) => {
    await showCall({ state, startedAt: Date.now() })
    const el = screen().findAll('button').find((b) => b.text() === button)
    expect(el.attributes()).toMatchObject({ title, 'aria-keyshortcuts': aria })
    expect(keyDown(document.body, press)).toBe(false)
    expect(phone[op]).toHaveBeenCalledTimes(1)
    const others = ['answer', 'hangup', 'toggleMute', 'toggleHold'].filter((o) => o !== op)
    for (const other of others) expect(phone[other]).not.toHaveBeenCalled()
  })

  it('the shortcuts act from the transfer field too, while its digits stay text', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    await tile('Keypad').trigger('click')
    await tile('Transfer').trigger('click')
    const field = screen().find('.transfer-input').element
    expect(keyDown(field, { key: '5' })).toBe(true)
    expect(phone.dtmf).not.toHaveBeenCalled()
    keyDown(field, ctrlShift('M'))
    expect(phone.toggleMute).toHaveBeenCalledTimes(1)
  })

  it('digits typed with the in-call keypad open go into the call; closed, they do nothing', async () => {
    await showCall({ state: 'active', startedAt: Date.now() })
    keyDown(document.body, { key: '1' })
    expect(phone.dtmf).not.toHaveBeenCalled()
    await tile('Keypad').trigger('click')
    keyDown(document.body, { key: '5' })
    keyDown(document.body, { key: '#', shiftKey: true })
    expect(phone.dtmf.mock.calls).toEqual([['5'], ['#']])
    expect(wrapper.find('.phone-input').exists()).toBe(false)
  })

  it('an incoming call is announced in the live region, and the announcement goes with it', async () => {
    const live = () => wrapper.find('[aria-live="assertive"]')
    expect(live().text()).toBe('')
    phone.ring('2007')
    await tick()
    expect(live().text()).toBe('Incoming call from 2007')
    phone.setCall({ state: 'active', direction: 'in', remote: '2007', startedAt: Date.now() })
    await tick()
    expect(live().text()).toBe('')
  })
})
