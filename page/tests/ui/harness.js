// Mounting App the way the page does, plus the few steps every test repeats.
import { mount, flushPromises } from '@vue/test-utils'
import { vi } from 'vitest'
import App from '../../src/App.vue'
import { phones } from './fakes.js'
import { CREDENTIALS_KEY } from '../../src/credentials.js'

export const LOGIN_ANSWER = {
  sip: { ws_url: 'wss://pbx.example.test:8443', domain: 'pbx.example.test', ice_servers: [{ urls: 'stun:stun.example.test:3478' }] },
  username: '1001',
  display_name: 'Front Desk',
  extension: '1001',
}

export function jsonResponse(body, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  })
}

/** Replaces fetch with one that answers every request with `answer` (a Response or a function). */
export function answerLoginWith(answer) {
  const fetchMock = vi.fn(async (url, init) => (typeof answer === 'function' ? answer(url, init) : answer.clone()))
  vi.stubGlobal('fetch', fetchMock)
  return fetchMock
}

export async function mountApp() {
  const wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

export async function fillLogin(wrapper, { server, username = '1001', password = 'secret' } = {}) {
  const inputs = wrapper.findAll('.form-input')
  if (server !== undefined) await inputs[0].setValue(server)
  await inputs[1].setValue(username)
  await inputs[2].setValue(password)
}

export async function submitLogin(wrapper) {
  await wrapper.find('form.login-form').trigger('submit')
  await flushPromises()
}

/** A logged-in App with a registered fake phone; timers are fake. */
export async function loggedInApp({ register = true, answer = LOGIN_ANSWER } = {}) {
  answerLoginWith(jsonResponse(answer))
  const wrapper = await mountApp()
  await fillLogin(wrapper)
  await submitLogin(wrapper)
  const phone = phones.at(-1)
  if (register) phone.register()
  await tick()
  return { wrapper, phone }
}

/** One 500 ms refresh of App's copy of the phone state. */
export async function tick(ms = 500) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

export function storeCredentials(text) {
  window.localStorage.setItem(CREDENTIALS_KEY, text)
}

export function savedCredentials() {
  return window.localStorage.getItem(CREDENTIALS_KEY)
}

export { flushPromises }

/** Watches setInterval/clearInterval; the returned set holds the intervals still running. */
export function trackIntervals() {
  const live = new Set()
  const set = globalThis.setInterval
  const clear = globalThis.clearInterval
  vi.spyOn(globalThis, 'setInterval').mockImplementation((fn, ms, ...args) => {
    const id = set(fn, ms, ...args)
    live.add(id)
    return id
  })
  vi.spyOn(globalThis, 'clearInterval').mockImplementation((id) => {
    live.delete(id)
    return clear(id)
  })
  return live
}
