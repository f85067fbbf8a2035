// The page's side of the desktop app: phone links handed over by the shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { phones, resetFakes } from './fakes.js'
import { answerLoginWith, fillLogin, jsonResponse, LOGIN_ANSWER, loggedInApp, mountApp, submitLogin, tick } from './harness.js'
import { linkNumber } from '../../src/desktop.js'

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
