import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CREDENTIALS_KEY, STORE_WAIT_MS, SavedLogin } from '../src/credentials.js'
import { resetFakes } from './ui/fakes.js'
import {
  LOGIN_ANSWER, answerLoginWith, fillLogin, flushPromises, jsonResponse, mountApp, submitLogin,
} from './ui/harness.js'

vi.mock('../src/phone/sipPhone.js', () => import('./ui/fakes.js'))
vi.mock('../src/phone/toneGenerator.js', () => import('./ui/fakes.js'))

const SERVER = 'https://pbx.example.com'
const PASSWORD = 'pa55 "word"'

// The shell's channel as the page sees it: postMessage(JSON text) resolving
// to a JSON answer. It checks requests the way the shell does, so a request
// the shell would refuse fails here too. `mode` is 'ok', 'unavailable' (no
// Secret Service) or 'refuse' (the shell answers with an error).
function installSecretStore({ mode = 'ok' } = {}) {
  const items = new Map()
  const store = {
    mode,
    items,
    requests: [],
    gate: null,
    // Holds every answer until release(), as a keyring waiting on its unlock prompt.
    hold() {
      let release
      const opened = new Promise((resolve) => (release = resolve))
      store.gate = opened
      return () => {
        if (store.gate === opened) store.gate = null
        release()
      }
    },
    // Holds each request, once deferred, until the test answers it, in the
    // order the test picks: a store that answers first in, first out would
    // hide a request that overtook another. `mostWaiting` is the largest
    // number of requests that were at the store at once.
    deferred: false,
    waiting: [],
    mostWaiting: 0,
    has: (serverUrl, username) => items.has(`${serverUrl}\n${username}`),
    get: (serverUrl, username) => items.get(`${serverUrl}\n${username}`),
    put: (serverUrl, username, password) => items.set(`${serverUrl}\n${username}`, password),
  }
  const postMessage = vi.fn(async (text) => {
    expect(typeof text).toBe('string')
    const request = JSON.parse(text)
    store.requests.push(request)
    const { op, serverUrl, username, password, ...rest } = request
    expect(rest).toEqual({})
    expect(['store', 'lookup', 'clear']).toContain(op)
    expect(serverUrl).toEqual(expect.any(String))
    expect(username).toEqual(expect.any(String))
    expect(serverUrl && username).toBeTruthy()
    if (op === 'store') expect(password).toEqual(expect.any(String))
    else expect(password).toBeUndefined()
    if (store.gate) await store.gate
    if (store.deferred) {
      await new Promise((answer) => {
        store.waiting.push({ request, answer })
        store.mostWaiting = Math.max(store.mostWaiting, store.waiting.length)
      })
    }
    if (store.mode === 'refuse') throw new Error('the secret store is closed for this page')
    if (store.mode === 'unavailable') return JSON.stringify({ status: 'unavailable' })
    const key = `${serverUrl}\n${username}`
    if (op === 'store') {
      items.set(key, password)
      return JSON.stringify({ status: 'stored' })
    }
    if (op === 'lookup') {
      return JSON.stringify(items.has(key) ? { status: 'found', password: items.get(key) } : { status: 'not-found' })
    }
    return JSON.stringify({ status: items.delete(key) ? 'cleared' : 'not-found' })
  })
  store.handler = { postMessage }
  window.webkit = { messageHandlers: { corvaneSecrets: store.handler } }
  return store
}

// The page's one SavedLogin, made in each test where the page makes it: at
// start, once the store and the record are in place. A new one is the next
// start.
let saved

// Answers the newest request at the store first, and again each time one
// arrives, until none is left.
async function answerNewestFirst(store) {
  await flushPromises()
  while (store.waiting.length) {
    store.waiting.pop().answer()
    await flushPromises()
  }
}

const record = () => window.localStorage.getItem(CREDENTIALS_KEY)
const setRecord = (value) => window.localStorage.setItem(CREDENTIALS_KEY, JSON.stringify(value))

// Everything the web engine would write to disk for the page's origin.
function localStorageText() {
  let all = ''
  for (let i = 0; i < window.localStorage.length; i++) {
    const key = window.localStorage.key(i)
    all += `${key}=${window.localStorage.getItem(key)}\n`
  }
  return all
}

beforeEach(() => {
  window.localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  delete window.webkit
  vi.restoreAllMocks()
})

describe('outside the shell (no secret-store channel)', () => {
  it('keeps the whole login in local storage, as the page always did', async () => {
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101', password: PASSWORD }))
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password: PASSWORD })
    await saved.forget()
    expect(record()).toBeNull()
    expect(await saved.read()).toBeNull()
  })

  it('applies the fallbacks to an incomplete record', async () => {
    setRecord({ username: '101' })
    saved = SavedLogin()
    expect(await saved.read()).toEqual({ serverUrl: 'https://corvane.cloud', username: '101', password: '' })
  })
})

describe('inside the shell', () => {
  it('saves the password in the secret store and only server and user name in the record', async () => {
    const store = installSecretStore()
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' }))
    expect(localStorageText()).not.toContain('pa55')
    expect(store.get(SERVER, '101')).toBe(PASSWORD)
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password: PASSWORD })
  })

  it.each([
    { name: 'the store has the password', mode: 'ok', stored: true, password: PASSWORD },
    { name: 'the store has none', mode: 'ok', stored: false, password: '' },
    { name: 'no Secret Service can be reached', mode: 'unavailable', stored: true, password: '' },
    { name: 'the shell refuses the request', mode: 'refuse', stored: true, password: '' },
  ])('restore when $name gives the password "$password" and leaves the record', async ({ mode, stored, password }) => {
    const store = installSecretStore({ mode })
    setRecord({ serverUrl: SERVER, username: '101' })
    saved = SavedLogin()
    if (stored) store.put(SERVER, '101', PASSWORD)
    const before = record()
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password })
    expect(store.requests).toEqual([{ op: 'lookup', serverUrl: SERVER, username: '101' }])
    expect(record()).toBe(before)
  })

  it('asks the store nothing for a record without a user name', async () => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER })
    saved = SavedLogin()
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '', password: '' })
    expect(store.requests).toEqual([])
  })

  it('still rejects a record that is not JSON, leaving it in place', async () => {
    installSecretStore()
    window.localStorage.setItem(CREDENTIALS_KEY, '{oops')
    saved = SavedLogin()
    await expect(saved.read()).rejects.toThrow()
    expect(record()).toBe('{oops')
  })

  it.each(['unavailable', 'refuse'])('keeps the password nowhere when the store is %s', async (mode) => {
    const store = installSecretStore({ mode })
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' }))
    expect(localStorageText()).not.toContain('pa55')
    expect(store.items.size).toBe(0)
    // The failure is logged, the password never.
    expect(console.warn).toHaveBeenCalled()
    expect(JSON.stringify(console.warn.mock.calls)).not.toContain('pa55')
    // The next start fills server and user name and waits for the password.
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password: '' })
  })

  it('does not hold the login up while the store waits for the user', async () => {
    vi.useFakeTimers()
    try {
      const store = installSecretStore()
      saved = SavedLogin()
      let unlock
      const answered = store.handler.postMessage.getMockImplementation()
      store.handler.postMessage.mockImplementationOnce((text) => new Promise((resolve) => {
        unlock = () => resolve(answered(text))
      }))
      let done = false
      const saving = saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD }).then(() => (done = true))
      await vi.advanceTimersByTimeAsync(STORE_WAIT_MS - 1)
      expect(done).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await saving
      expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' }))
      // The user unlocks later: the next start finds the password.
      unlock()
      await vi.runAllTimersAsync()
      expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password: PASSWORD })
    } finally {
      vi.useRealTimers()
    }
  })

  it('never brings back a login forgotten while its store waited', async () => {
    const store = installSecretStore()
    saved = SavedLogin()
    const release = store.hold()
    const saving = saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' }))
    const forgetting = saved.forget()
    expect(record()).toBeNull()
    release()
    await Promise.all([saving, forgetting])
    expect(record()).toBeNull()
    expect(store.items.size).toBe(0)
    expect(store.requests.map((r) => r.op)).toEqual(['store', 'clear'])
  })

  it.each([
    { name: 'another user', logins: ['101', '202'] },
    { name: 'another user and then the first again', logins: ['101', '202', '101'] },
  ])('keeps only the last login when $name is saved while the store waits', async ({ logins }) => {
    const store = installSecretStore()
    saved = SavedLogin()
    const release = store.hold()
    const saves = logins.map((username) => saved.save({ serverUrl: SERVER, username, password: `pw-${username}` }))
    release()
    await Promise.all(saves)
    await flushPromises()
    const last = logins.at(-1)
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: last }))
    expect(Object.fromEntries(store.items)).toEqual({ [`${SERVER}\n${last}`]: `pw-${last}` })
  })

  it('keeps the one secret of a login saved again with another password', async () => {
    const store = installSecretStore()
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: 'first' })
    await saved.save({ serverUrl: SERVER, username: '101', password: 'second' })
    expect(store.requests.map((r) => r.op)).toEqual(['store', 'store'])
    expect([...store.items.values()]).toEqual(['second'])
  })

  it.each([
    { name: 'the user', serverUrl: SERVER, username: '202' },
    { name: 'the server', serverUrl: 'https://other.example.com', username: '101' },
    { name: 'both', serverUrl: 'https://other.example.com', username: '202' },
  ])('removes the secret of an earlier login when $name changes', async ({ serverUrl, username }) => {
    const store = installSecretStore()
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: 'first' })
    await saved.save({ serverUrl, username, password: 'second' })
    expect(store.has(SERVER, '101')).toBe(false)
    expect([...store.items.values()]).toEqual(['second'])
    expect(record()).toBe(JSON.stringify({ serverUrl, username }))
  })

  it('forgets the record and the password it names', async () => {
    const store = installSecretStore()
    saved = SavedLogin()
    await saved.save({ serverUrl: SERVER, username: '101', password: PASSWORD })
    store.put(SERVER, '999', 'someone else')
    await saved.forget()
    expect(record()).toBeNull()
    expect(store.has(SERVER, '101')).toBe(false)
    expect(store.has(SERVER, '999')).toBe(true)
    expect(await saved.read()).toBeNull()
  })

  it.each([
    { name: 'nothing saved', text: null },
    { name: 'an unreadable record', text: 'null' },
  ])('forgetting with $name removes the record and asks the store nothing', async ({ text }) => {
    const store = installSecretStore()
    if (text !== null) window.localStorage.setItem(CREDENTIALS_KEY, text)
    saved = SavedLogin()
    await saved.forget()
    expect(record()).toBeNull()
    expect(store.requests).toEqual([])
  })

  it('still removes the record when the store cannot be reached', async () => {
    installSecretStore({ mode: 'unavailable' })
    setRecord({ serverUrl: SERVER, username: '101' })
    saved = SavedLogin()
    await saved.forget()
    expect(record()).toBeNull()
  })
})

describe('requests that wait on the store', () => {
  const save = (username, password = `pw-${username}`) => ({ op: 'save', username, password })
  const forget = { op: 'forget' }

  // The page's operations made one after another while the store answers
  // none; the store then answers its newest request first.
  it.each([
    { name: 'a save and a forget', ops: [save('101'), forget], left: {}, last: null },
    { name: 'two saves and a forget', ops: [save('101'), save('202'), forget], left: {}, last: null },
    { name: 'a save, a forget and another save', ops: [save('101'), forget, save('202')], left: { 202: 'pw-202' }, last: '202' },
    { name: 'three users saved', ops: [save('101'), save('202'), save('303')], left: { 303: 'pw-303' }, last: '303' },
    { name: 'one user saved with two passwords', ops: [save('101', 'first'), save('101', 'second')], left: { 101: 'second' }, last: '101' },
    { name: 'a forget and a save of the same user', ops: [save('101', 'first'), forget, save('101', 'second')], left: { 101: 'second' }, last: '101' },
  ])('$name reach the store one at a time, in order', async ({ ops, left, last }) => {
    const store = installSecretStore()
    store.deferred = true
    saved = SavedLogin()
    const done = ops.map(({ op, username, password }) =>
      op === 'save' ? saved.save({ serverUrl: SERVER, username, password }) : saved.forget())
    await answerNewestFirst(store)
    await Promise.all(done)
    expect(store.mostWaiting).toBe(1)
    const stores = store.requests.filter((r) => r.op === 'store').map((r) => r.password)
    expect(stores).toEqual(ops.filter((o) => o.op === 'save').map((o) => o.password))
    expect(Object.fromEntries([...store.items].map(([key, password]) => [key.split('\n')[1], password]))).toEqual(left)
    expect(record()).toBe(last === null ? null : JSON.stringify({ serverUrl: SERVER, username: last }))
  })

  // A read at start whose lookup is still at the store when the page saves
  // or forgets: its late answer is about a login that is no longer the saved one.
  it.each([
    { meanwhile: 'nothing', read: { serverUrl: SERVER, username: '101', password: 'secret' } },
    { meanwhile: 'forget', read: null },
    { meanwhile: 'save', read: null },
  ])('a lookup answered after $meanwhile reads $read', async ({ meanwhile, read }) => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER, username: '101' })
    store.put(SERVER, '101', 'secret')
    store.deferred = true
    saved = SavedLogin()
    const reading = saved.read()
    if (meanwhile === 'forget') saved.forget()
    if (meanwhile === 'save') saved.save({ serverUrl: SERVER, username: '202', password: 'typed' })
    await answerNewestFirst(store)
    expect(await reading).toEqual(read)
  })

  it.each([
    { answerAt: STORE_WAIT_MS - 1, password: 'secret' },
    { answerAt: STORE_WAIT_MS, password: '' },
  ])('a lookup answered at $answerAt ms reads the password "$password"', async ({ answerAt, password }) => {
    vi.useFakeTimers()
    try {
      const store = installSecretStore()
      setRecord({ serverUrl: SERVER, username: '101' })
      store.put(SERVER, '101', 'secret')
      store.deferred = true
      saved = SavedLogin()
      const reading = saved.read()
      await vi.advanceTimersByTimeAsync(answerAt)
      store.waiting.pop()?.answer()
      await vi.advanceTimersByTimeAsync(0)
      expect(await reading).toEqual({ serverUrl: SERVER, username: '101', password })
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('a record with the password inside, from an earlier version', () => {
  const legacy = { serverUrl: SERVER, username: '101', password: PASSWORD }

  it('is moved in the background: the password into the store, the record rewritten without it', async () => {
    const store = installSecretStore()
    const release = store.hold()
    setRecord(legacy)
    saved = SavedLogin()
    // The login it names is there at once; the store takes it later.
    expect(await saved.read()).toEqual(legacy)
    expect(record()).toBe(JSON.stringify(legacy))
    release()
    await vi.waitFor(() => expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' })))
    expect(store.get(SERVER, '101')).toBe(PASSWORD)
    // The next start reads it from the store.
    store.requests.length = 0
    saved = SavedLogin()
    expect(await saved.read()).toEqual(legacy)
    expect(store.requests.map((r) => r.op)).toEqual(['lookup'])
  })

  it('is not brought back by a logout made while the store has not answered the move', async () => {
    const store = installSecretStore()
    store.deferred = true
    setRecord(legacy)
    saved = SavedLogin()
    expect(await saved.read()).toEqual(legacy)
    const forgetting = saved.forget()
    expect(record()).toBeNull()
    await answerNewestFirst(store)
    await forgetting
    expect(record()).toBeNull()
    expect(store.items.size).toBe(0)
    expect(store.requests.map((r) => r.op)).toEqual(['store', 'clear'])
    saved = SavedLogin()
    expect(await saved.read()).toBeNull()
  })

  // Without a store the password is kept nowhere, as for a login saved now:
  // the record loses it and keeps the server and user name.
  it.each(['unavailable', 'refuse'])('loses its password, and only that, when the store is %s', async (mode) => {
    const store = installSecretStore({ mode })
    setRecord(legacy)
    saved = SavedLogin()
    // This start still signs in with it.
    expect(await saved.read()).toEqual(legacy)
    await vi.waitFor(() => expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' })))
    expect(localStorageText()).not.toContain('pa55')
    // The next start finds the user name and waits for the password.
    saved = SavedLogin()
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '101', password: '' })
    expect(store.items.size).toBe(0)
  })

  it.each(['unavailable', 'refuse'])('loses its password when the login it names is saved again while the store is %s', async (mode) => {
    installSecretStore({ mode })
    setRecord(legacy)
    saved = SavedLogin()
    // The automatic login at start saves the same login again before the
    // background move has had its answer.
    const read = saved.read()
    await saved.save(legacy)
    expect(await read).toEqual(legacy)
    await flushPromises()
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '101' }))
    // A different login replaces it, without a password.
    await saved.save({ serverUrl: SERVER, username: '202', password: 'other' })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '202' }))
  })

  it('loses its password at once when it names no user, since no secret could be filed under it', async () => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER, username: '', password: PASSWORD })
    saved = SavedLogin()
    expect(await saved.read()).toEqual({ serverUrl: SERVER, username: '', password: PASSWORD })
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '' }))
    expect(store.requests).toEqual([])
  })
})

describe('App with the secret store', () => {
  let wrapper
  beforeEach(() => {
    vi.useFakeTimers()
    resetFakes()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  const sentPasswords = (fetchMock) => fetchMock.mock.calls.map(([, init]) => JSON.parse(init.body).password)

  it('signs in by itself with the password from the store, and logout forgets both', async () => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER, username: '1001' })
    store.put(SERVER, '1001', 'secret')
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    expect(sentPasswords(fetchMock)).toEqual(['secret'])
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '1001' }))

    await wrapper.findAll('.nav-item')[2].trigger('click')
    await wrapper.find('.btn-disconnect').trigger('click')
    await flushPromises()
    expect(record()).toBeNull()
    expect(store.items.size).toBe(0)
  })

  it('signs in at once while the store waits on its unlock prompt, and stores the password later', async () => {
    const store = installSecretStore()
    const release = store.hold()
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper, { server: SERVER, username: '1001', password: 'typed' })
    await submitLogin(wrapper)
    expect(sentPasswords(fetchMock)).toEqual(['typed'])
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '1001' }))
    expect(store.items.size).toBe(0)
    release()
    await flushPromises()
    expect(store.get(SERVER, '1001')).toBe('typed')
  })

  // The saved login is 1001 with "secret"; the store answers its lookup at
  // `answerAt` ms, after the user did `meanwhile` on the card.
  const byHand = {
    nothing: async () => {},
    typing: async (w) => w.findAll('.form-input')[2].setValue('typed'),
    'signing in': async (w) => {
      await fillLogin(w, { server: SERVER, username: '2002', password: 'typed' })
      await submitLogin(w)
    },
    'signing in and out': async (w) => {
      await fillLogin(w, { server: SERVER, username: '2002', password: 'typed' })
      await submitLogin(w)
      await w.findAll('.nav-item')[2].trigger('click')
      await w.find('.btn-disconnect').trigger('click')
      await flushPromises()
    },
  }
  it.each([
    { meanwhile: 'nothing', answerAt: 1000, sent: ['secret'], dialer: true, password: 'secret' },
    { meanwhile: 'nothing', answerAt: STORE_WAIT_MS + 1000, sent: [], dialer: false, password: '' },
    { meanwhile: 'typing', answerAt: 1000, sent: [], dialer: false, password: 'typed' },
    { meanwhile: 'signing in', answerAt: 1000, sent: ['typed'], dialer: true, password: 'typed' },
    { meanwhile: 'signing in and out', answerAt: 1000, sent: ['typed'], dialer: false, password: 'typed' },
  ])('a saved password read at $answerAt ms after $meanwhile by hand', async ({ meanwhile, answerAt, sent, dialer, password }) => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER, username: '1001' })
    store.put(SERVER, '1001', 'secret')
    const release = store.hold()
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await byHand[meanwhile](wrapper)
    await vi.advanceTimersByTimeAsync(answerAt)
    release()
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1000)
    expect(sentPasswords(fetchMock)).toEqual(sent)
    expect(wrapper.find('.dialer-view').exists()).toBe(dialer)
    if (!dialer) expect(wrapper.findAll('.form-input')[2].element.value).toBe(password)
  })

  it("signs in with an earlier version's record and signs out before the store took its password", async () => {
    const store = installSecretStore()
    store.deferred = true
    setRecord({ serverUrl: SERVER, username: '1001', password: 'secret' })
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    expect(sentPasswords(fetchMock)).toEqual(['secret'])
    await wrapper.findAll('.nav-item')[2].trigger('click')
    await wrapper.find('.btn-disconnect').trigger('click')
    expect(record()).toBeNull()
    await answerNewestFirst(store)
    expect(record()).toBeNull()
    expect(store.items.size).toBe(0)
    expect(store.mostWaiting).toBe(1)
  })

  it('with "Remember credentials" off writes nothing and keeps the earlier login', async () => {
    const store = installSecretStore()
    setRecord({ serverUrl: SERVER, username: '1001' })
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    // No password in the store: the card is filled and waits.
    expect(fetchMock).not.toHaveBeenCalled()
    expect(wrapper.findAll('.form-input').map((i) => i.element.value)).toEqual([SERVER, '1001', ''])
    await wrapper.find('.accent-checkbox').setValue(false)
    await fillLogin(wrapper, { username: '2002', password: 'typed' })
    await submitLogin(wrapper)
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
    expect(store.requests.map((r) => r.op)).toEqual(['lookup'])
    expect(record()).toBe(JSON.stringify({ serverUrl: SERVER, username: '1001' }))
    expect(localStorageText()).not.toContain('typed')
  })
})
