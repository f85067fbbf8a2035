// The page's side of the desktop app: phone links handed over by the shell, and the desktop switches.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { phones, resetFakes } from './fakes.js'
import {
  answerLoginWith, fillLogin, flushPromises, jsonResponse, LOGIN_ANSWER, loggedInApp, mountApp, submitLogin, tick,
} from './harness.js'
import { CALLER_LINE_MAX, callerLine, linkNumber, phoneStateName, readDesktopSettings } from '../../src/desktop.js'

vi.mock('../../src/phone/sipPhone.js', () => import('./fakes.js'))
vi.mock('../../src/phone/toneGenerator.js', () => import('./fakes.js'))

let wrapper
beforeEach(() => {
  vi.useFakeTimers()
  resetFakes()
  window.localStorage.clear()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const display = () => wrapper.find('.phone-input')

describe('a phone link from the desktop', () => {
  it.each([
    { value: '+1-555-0100', number: '+15550100' },
    { value: '+1 (555) 010.0100', number: '+15550100100' },
    { value: '*21#', number: '*21#' },
    { value: '102', number: '102' },
    { value: '-().', number: null },
    { value: '', number: null },
    { value: '1'.repeat(64), number: '1'.repeat(64) },
    { value: '1'.repeat(65), number: null },
    { value: 102, number: null },
    { value: { number: '102' }, number: null },
    { value: undefined, number: null },
  ])('$value gives $number', ({ value, number }) => {
    expect(linkNumber(value)).toBe(number)
  })

  it('puts the number on the keypad panel, replacing what was typed, and calls nobody', async () => {
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    await display().setValue('999')
    await wrapper.findAll('.nav-item')[2].trigger('click')
    expect(wrapper.find('.keypad-panel').exists()).toBe(false)

    window.corvaneDesktop.openNumber('+1-555-0100')
    await tick()
    expect(wrapper.find('.keypad-panel').exists()).toBe(true)
    expect(display().element.value).toBe('+15550100')
    expect(wrapper.find('.btn-call-primary').attributes('disabled')).toBeUndefined()
    expect(phone.call).not.toHaveBeenCalled()
  })

  it('waits for the sign-in, then shows the number', async () => {
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    window.corvaneDesktop.openNumber('sip-user-102')
    await tick()
    expect(wrapper.find('.login-card').exists()).toBe(true)

    await fillLogin(wrapper)
    await submitLogin(wrapper)
    phones[0].register()
    await tick()
    expect(display().element.value).toBe('102')
    expect(phones[0].call).not.toHaveBeenCalled()
  })

  it('drops a value that holds no number and leaves the display alone', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    ;({ wrapper } = await loggedInApp())
    await display().setValue('999')
    window.corvaneDesktop.openNumber('alice')
    await tick()
    expect(display().element.value).toBe('999')
    expect(warn).toHaveBeenCalledTimes(1)
  })
})

describe('Enter after a phone link', () => {
  // Steps: 'link' (the shell hands over +1-555-0100), 'blur' and 'focus' (the
  // window loses or takes the focus), 'hide', a number of milliseconds, and
  // the user's acts: 'Enter' on the panel, 'Enter in the display', 'Call'
  // clicked, 'type 102' by hand.
  let focused
  let visibility
  async function play(step) {
    if (typeof step === 'number') return tick(step)
    if (step === 'link') window.corvaneDesktop.openNumber('+1-555-0100')
    if (step === 'blur' || step === 'focus') {
      focused = step === 'focus'
      window.dispatchEvent(new Event(step))
    }
    if (step === 'hide') {
      visibility = 'hidden'
      document.dispatchEvent(new Event('visibilitychange'))
    }
    if (step === 'Enter') window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }))
    if (step === 'Enter in the display') await display().trigger('keydown', { key: 'Enter' })
    if (step === 'Call') await wrapper.find('.btn-call-primary').trigger('click')
    if (step === 'type 102') await display().setValue('102')
    await flushPromises()
  }

  it.each([
    { name: 'Enter at once in the focused window does nothing', steps: ['link', 'Enter'], called: null },
    { name: 'Enter just under a second later does nothing', steps: ['link', 999, 'Enter'], called: null },
    { name: 'Enter a second later in the focused window calls', steps: ['link', 1000, 'Enter'], called: '+15550100' },
    { name: 'Enter in the display at once does nothing', steps: ['link', 'Enter in the display'], called: null },
    { name: 'Enter in the display a second later calls', steps: ['link', 1000, 'Enter in the display'], called: '+15550100' },
    {
      name: 'Enter just after the link raised the window does nothing',
      steps: ['blur', 'link', 2000, 'focus', 300, 'Enter'],
      called: null,
    },
    { name: 'Enter a second after the window took the focus calls', steps: ['blur', 'link', 'focus', 1000, 'Enter'], called: '+15550100' },
    { name: 'Enter while another window has the focus does nothing', steps: ['blur', 'link', 5000, 'Enter'], called: null },
    { name: 'losing the focus starts the wait again', steps: ['link', 900, 'blur', 'focus', 500, 'Enter'], called: null },
    { name: 'Enter while the window is hidden does nothing', steps: ['hide', 'link', 5000, 'Enter'], called: null },
    { name: 'the Call button calls at once', steps: ['link', 'Call'], called: '+15550100' },
    { name: 'once seen, Enter keeps calling', steps: ['link', 1000, 'Enter', 'Enter'], called: '+15550100' },
    { name: 'a number typed by hand calls at once', steps: ['type 102', 'Enter'], called: '102' },
  ])('$name', async ({ steps, called }) => {
    focused = true
    visibility = 'visible'
    vi.spyOn(document, 'hasFocus').mockImplementation(() => focused)
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    for (const step of steps) await play(step)
    expect(phone.call.mock.calls.at(-1)?.[0] ?? null).toBe(called)
  })

  it('takes the focus off a button, which would otherwise take the Enter itself', async () => {
    ;({ wrapper } = await loggedInApp())
    await display().setValue('999')
    wrapper.find('.btn-call-primary').element.focus()
    expect(document.activeElement.classList.contains('btn-call-primary')).toBe(true)
    window.corvaneDesktop.openNumber('+1-555-0100')
    await flushPromises()
    expect(document.activeElement).toBe(document.body)
  })
})

describe('the desktop switches', () => {
  const openSettings = async () => {
    await wrapper.findAll('.nav-item')[2].trigger('click')
    await tick()
  }
  const sent = (channel) =>
    channel.postMessage.mock.calls.map(([text]) => JSON.parse(text)).filter((message) => message.op === 'settings')

  const desktopSwitches = () => wrapper.findAll('[aria-labelledby="switch-keepRunning"], [aria-labelledby="switch-startAtLogin"]')

  it('are not shown in a plain browser', async () => {
    ;({ wrapper } = await loggedInApp())
    await openSettings()
    expect(desktopSwitches()).toHaveLength(0)
  })

  it('are read from local storage, sent when the page loads, and stored and sent when flipped', async () => {
    const channel = { postMessage: vi.fn(async () => '{"ok":true}') }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    window.localStorage.setItem('corvane_desktop_settings', JSON.stringify({ keepRunning: true, startAtLogin: 'yes' }))
    ;({ wrapper } = await loggedInApp())
    expect(sent(channel)).toEqual([{ op: 'settings', keepRunning: true, startAtLogin: false, doNotDisturb: false }])

    await openSettings()
    const switches = desktopSwitches()
    expect(switches.map((s) => s.attributes('aria-checked'))).toEqual(['true', 'false'])
    await switches[1].trigger('click')
    expect(switches[1].attributes('aria-checked')).toBe('true')
    expect(JSON.parse(window.localStorage.getItem('corvane_desktop_settings'))).toEqual({
      keepRunning: true, startAtLogin: true, doNotDisturb: false, autoAnswer: false,
    })
    expect(sent(channel).at(-1)).toEqual({ op: 'settings', keepRunning: true, startAtLogin: true, doNotDisturb: false })
  })

  it.each([
    { keepRunning: true, facts: { trayHost: false }, note: true },
    { keepRunning: true, facts: { trayHost: true }, note: false },
    { keepRunning: false, facts: { trayHost: false }, note: false },
    { keepRunning: true, facts: null, note: false },
    { keepRunning: true, facts: { trayHost: 'no' }, note: false },
  ])('keep running $keepRunning, the shell says $facts: the no-tray note shows $note', async ({ keepRunning, facts, note }) => {
    const channel = { postMessage: vi.fn(async () => '{"ok":true}') }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    window.localStorage.setItem('corvane_desktop_settings', JSON.stringify({ keepRunning, startAtLogin: false }))
    ;({ wrapper } = await loggedInApp())
    await openSettings()
    if (facts) window.corvaneDesktop.desktopFacts(facts)
    await tick()
    const shown = wrapper.find('.settings-note')
    expect(shown.exists()).toBe(note)
    if (!note) return
    expect(shown.text()).toBe('This desktop shows no tray icon: a closed window comes back when you start Corvane Dialer again.')
    expect(wrapper.find('[aria-labelledby="switch-keepRunning"]').attributes('aria-describedby')).toBe(shown.attributes('id'))
    // A tray that starts later takes the note away.
    window.corvaneDesktop.desktopFacts({ trayHost: true })
    await tick()
    expect(wrapper.find('.settings-note').exists()).toBe(false)
  })

  it('a refused message is logged and the switch keeps what the user chose', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const channel = { postMessage: vi.fn(async () => { throw new Error('not allowed for this page') }) }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    ;({ wrapper } = await loggedInApp())
    await openSettings()
    await desktopSwitches()[0].trigger('click')
    await tick()
    expect(desktopSwitches()[0].attributes('aria-checked')).toBe('true')
    expect(warn).toHaveBeenCalled()
  })
})

describe("the phone's state for the tray icon", () => {
  it.each([
    { status: 'idle', call: null, name: 'offline' },
    { status: 'connecting', call: null, name: 'connecting' },
    { status: 'registered', call: null, name: 'online' },
    { status: 'failed', call: null, name: 'failed' },
    { status: 'registered', call: { state: 'incoming' }, name: 'ringing' },
    { status: 'registered', call: { state: 'calling' }, name: 'in-call' },
    { status: 'registered', call: { state: 'active' }, name: 'in-call' },
    { status: 'unregistered', call: null, name: 'offline' },
    { status: undefined, call: undefined, name: 'offline' },
  ])('$status with a $call.state call is $name', ({ status, call, name }) => {
    expect(phoneStateName(status, call)).toBe(name)
  })

  it('goes to the shell when the page loads and whenever it changes, once per change', async () => {
    const channel = { postMessage: vi.fn(async () => '{"ok":true}') }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    phone.ring()
    await tick()
    phone.endCall()
    await tick(1500)
    const states = channel.postMessage.mock.calls.map(([text]) => JSON.parse(text)).filter((m) => m.op === 'status')
    expect(states).toEqual([
      { op: 'status', phone: 'offline', voicemail: 0 },
      { op: 'status', phone: 'online', voicemail: 0 },
      { op: 'status', phone: 'ringing', voicemail: 0, caller: '2001' },
      { op: 'status', phone: 'online', voicemail: 0 },
    ])
  })
})

describe('the call switches: "Do not disturb" and the intercom answer', () => {
  const openSettings = async () => {
    await wrapper.findAll('.nav-item')[2].trigger('click')
    await tick()
  }
  const callSwitch = (name) => wrapper.find(`[aria-labelledby="switch-${name}"]`)
  const stored = () => JSON.parse(window.localStorage.getItem('corvane_desktop_settings'))
  const dndSign = () => wrapper.find('.status-pill .status-dnd')

  it('are in Settings in a plain browser too, off at first; the phone reads them as calls arrive and they are kept', async () => {
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    await openSettings()
    expect(wrapper.find('#switch-doNotDisturb').text()).toBe('Do not disturb')
    expect(wrapper.find('#switch-autoAnswer').text()).toBe('Answer intercom calls automatically')
    expect([callSwitch('doNotDisturb'), callSwitch('autoAnswer')].map((s) => s.attributes('aria-checked'))).toEqual(['false', 'false'])
    expect([phone.options.doNotDisturb(), phone.options.autoAnswer()]).toEqual([false, false])
    expect(dndSign().exists()).toBe(false)

    await callSwitch('doNotDisturb').trigger('click')
    await callSwitch('autoAnswer').trigger('click')
    expect([phone.options.doNotDisturb(), phone.options.autoAnswer()]).toEqual([true, true])
    expect(stored()).toMatchObject({ doNotDisturb: true, autoAnswer: true })
    expect(wrapper.find('.status-pill').classes()).toContain('dnd')
    expect(dndSign().attributes('aria-label')).toBe('Do not disturb')

    // The next start reads them back.
    expect(readDesktopSettings()).toMatchObject({ doNotDisturb: true, autoAnswer: true })
  })

  it('"Do not disturb" follows the tray\'s menu, and the shell hears each change', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const channel = { postMessage: vi.fn(async () => '{"ok":true}') }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    const sentDnd = () => channel.postMessage.mock.calls.map(([t]) => JSON.parse(t)).filter((m) => m.op === 'settings').map((m) => m.doNotDisturb)
    window.corvaneDesktop.setDoNotDisturb(true)
    await tick()
    expect(phone.options.doNotDisturb()).toBe(true)
    expect(dndSign().exists()).toBe(true)
    expect(stored().doNotDisturb).toBe(true)
    await openSettings()
    expect(callSwitch('doNotDisturb').attributes('aria-checked')).toBe('true')
    await callSwitch('doNotDisturb').trigger('click')
    window.corvaneDesktop.setDoNotDisturb('yes')
    await tick()
    expect(phone.options.doNotDisturb()).toBe(false)
    expect(sentDnd()).toEqual([false, true, false])
    expect(warn).toHaveBeenCalledTimes(1)
  })
})

describe('voicemail waiting in the header', () => {
  const indicator = () => wrapper.find('.voicemail-indicator')

  it('shows the count of new messages, calls the mailbox on a click, and goes when none wait', async () => {
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    expect(indicator().exists()).toBe(false)
    phone.state.voicemail = { waiting: true, newMessages: 3, oldMessages: 1, account: '*97' }
    await tick()
    expect(indicator().text()).toBe('3')
    expect(indicator().attributes('aria-label')).toBe('3 new voicemails, call voicemail')
    expect(indicator().find('svg').classes()).toContain('lucide-voicemail')
    await indicator().trigger('click')
    expect(phone.call).toHaveBeenCalledWith('*97')

    phone.endCall()
    phone.state.voicemail = { waiting: true, newMessages: 1, oldMessages: 1, account: null }
    await tick()
    expect(indicator().attributes('aria-label')).toBe('1 new voicemail')
    expect(indicator().attributes('disabled')).toBeDefined()

    phone.state.voicemail = { waiting: false, newMessages: 0, oldMessages: 4, account: '*97' }
    await tick()
    expect(indicator().exists()).toBe(false)
  })

  it('tells the shell the count for the tray\'s tooltip, and nothing after logout', async () => {
    const channel = { postMessage: vi.fn(async () => '{"ok":true}') }
    vi.stubGlobal('webkit', { messageHandlers: { corvaneDesktop: channel } })
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    phone.state.voicemail = { waiting: true, newMessages: 2, oldMessages: 0, account: null }
    await tick()
    phone.state.voicemail = { waiting: true, newMessages: null, oldMessages: null, account: null }
    await tick()
    await wrapper.findAll('.nav-item')[2].trigger('click')
    await wrapper.find('.btn-disconnect').trigger('click')
    await tick()
    const states = channel.postMessage.mock.calls.map(([t]) => JSON.parse(t)).filter((m) => m.op === 'status')
    expect(states.map((m) => [m.phone, m.voicemail])).toEqual([['offline', 0], ['online', 0], ['online', 2], ['online', 1], ['offline', 0]])
  })
})

describe('media keys and the headset button, as the shell hands them over', () => {
  it.each([
    { remote: 'Ada Park', line: 'Ada Park' },
    { remote: '  Ada\n\u0007Park\t', line: 'Ada Park' },
    { remote: 'x'.repeat(CALLER_LINE_MAX + 5), line: 'x'.repeat(CALLER_LINE_MAX) },
    { remote: '\u{1F4DE}'.repeat(CALLER_LINE_MAX + 1), line: '\u{1F4DE}'.repeat(CALLER_LINE_MAX) },
    { remote: '', line: '' },
    { remote: null, line: '' },
    { remote: 2001, line: '' },
  ])('the caller $remote is named as "$line"', ({ remote, line }) => {
    expect(callerLine(remote)).toBe(line)
  })

  it.each([
    { call: 'ringing', command: 'answer', answered: true, hungUp: false },
    { call: 'ringing', command: 'hangup', answered: false, hungUp: false },
    { call: 'active', command: 'hangup', answered: false, hungUp: true },
    { call: 'calling', command: 'hangup', answered: false, hungUp: true },
    { call: 'active', command: 'answer', answered: false, hungUp: false },
    { call: 'none', command: 'hangup', answered: false, hungUp: false },
    { call: 'active', command: 'pause', answered: false, hungUp: false },
  ])('$command during a $call call: answered $answered, hung up $hungUp', async ({ call, command, answered, hungUp }) => {
    let phone
    ;({ wrapper, phone } = await loggedInApp())
    if (call === 'ringing') phone.ring()
    if (call === 'active') phone.setCall({ state: 'active', startedAt: Date.now() })
    if (call === 'calling') phone.setCall({})
    await tick()
    window.corvaneDesktop.callKey(command)
    expect(phone.answer).toHaveBeenCalledTimes(answered ? 1 : 0)
    expect(phone.hangup).toHaveBeenCalledTimes(hungUp ? 1 : 0)
  })
})

