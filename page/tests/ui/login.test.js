import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { faults, phones, resetFakes } from './fakes.js'
import {
  LOGIN_ANSWER, answerLoginWith, fillLogin, flushPromises, jsonResponse, mountApp, savedCredentials,
  storeCredentials, submitLogin, tick, trackIntervals,
} from './harness.js'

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

const card = () => ({
  error: wrapper.find('.alert-error').exists() ? wrapper.find('.alert-error').text() : null,
  button: wrapper.find('.btn-primary').text(),
  disabled: wrapper.find('.btn-primary').element.disabled,
  values: wrapper.findAll('.form-input').map((i) => i.element.value),
  remember: wrapper.find('.accent-checkbox').element.checked,
})

describe('login card', () => {
  it('starts ready with the default server, empty fields and remember ticked', async () => {
    wrapper = await mountApp()
    expect(card()).toEqual({
      error: null, button: 'Connect Extension', disabled: false,
      values: ['https://corvane.cloud', '', ''], remember: true,
    })
    const inputs = wrapper.findAll('.form-input')
    expect(inputs.map((i) => [i.attributes('type'), i.attributes('placeholder'), i.attributes('required')])).toEqual([
      ['url', 'https://corvane.cloud', ''],
      ['text', 'e.g. 1001', ''],
      ['password', '••••••••', ''],
    ])
    expect(wrapper.findAll('.form-label').map((l) => l.text())).toEqual(['PBX Domain / Server', 'Extension Username', 'SIP Password'])
    expect(wrapper.find('.brand-name').text()).toBe('Corvane')
    expect(wrapper.find('.brand-tag').text()).toBe('Cloud Business Softphone')
    expect(wrapper.find('.brand-logo-img').attributes('alt')).toBe('Corvane')
    expect(wrapper.find('.remember-label').text()).toBe('Remember credentials')
  })

  it.each([
    { username: '', password: 'secret' },
    { username: '1001', password: '' },
  ])('refuses to send with user "$username" and password "$password"', async ({ username, password }) => {
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper, { username, password })
    await submitLogin(wrapper)
    expect(fetchMock).not.toHaveBeenCalled()
    expect(card().error).toBe('Extension and password required')
  })

  it('shows the busy state while the request runs', async () => {
    let answer
    answerLoginWith(() => new Promise((resolve) => { answer = resolve }))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(card()).toMatchObject({ button: 'Connecting to PBX...', disabled: true })
    answer(jsonResponse(LOGIN_ANSWER))
    await flushPromises()
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
  })

  it('posts the trimmed user name and password to the normalised address', async () => {
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper, { server: ' pbx.example.com/ ', username: ' 1001 ', password: 'pa ss ' })
    await submitLogin(wrapper)
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('https://pbx.example.com/api/mobile/v1/login')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Accept: 'application/json' })
    expect(init.body).toBe('{"username":"1001","password":"pa ss"}')
  })

  // Every failure leaves the card with its fields as they were and the button enabled again.
  it.each([
    { name: 'error status with message', status: 401, body: { message: 'Invalid extension or password' }, shown: 'Invalid extension or password' },
    { name: 'error status with error.message', status: 403, body: { error: { message: 'Extension disabled' } }, shown: 'Extension disabled' },
    { name: 'empty message falls to error.message', status: 400, body: { message: '', error: { message: 'Bad request' } }, shown: 'Bad request' },
    { name: 'error status with neither', status: 500, body: { detail: 'boom' }, shown: 'Login failed' },
    { name: 'error status with JSON null', status: 502, body: 'null', shown: 'Login failed' },
    { name: 'HTML error page', status: 502, body: '<html><body>Bad gateway</body></html>', shown: /JSON|Unexpected token/ },
    { name: 'HTML with success status', status: 200, body: '<html></html>', shown: /JSON|Unexpected token/ },
    { name: 'success without sip', status: 200, body: { username: '1001', extension: '1001' }, shown: 'The PBX server answered without SIP connection details' },
  ])('$name: $shown', async ({ status, body, shown }) => {
    answerLoginWith(jsonResponse(body, status))
    wrapper = await mountApp()
    await fillLogin(wrapper, { server: 'pbx.example.com' })
    await submitLogin(wrapper)
    expect(card().error).toMatch(shown)
    expect(card()).toMatchObject({ button: 'Connect Extension', disabled: false, values: ['pbx.example.com', '1001', 'secret'] })
    expect(wrapper.find('.login-view').exists()).toBe(true)
    expect(phones).toHaveLength(0)
  })

  it.each([
    { name: 'engine error text', error: new TypeError('Failed to fetch'), shown: 'Failed to fetch' },
    { name: 'no error text', error: new TypeError(''), shown: 'Could not connect to PBX server' },
  ])('request that cannot be sent ($name) shows "$shown"', async ({ error, shown }) => {
    answerLoginWith(() => Promise.reject(error))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(card()).toMatchObject({ error: shown, disabled: false })
  })

  // A login endpoint that stalls: before its headers, or in the middle of
  // its body. Aborting the request fails whatever is still being read, as
  // engines do; `reached.body` says that the body was being read.
  function stallingLogin(reached, { inBody }) {
    return (url, init) => {
      const aborted = () => new DOMException('The operation was aborted.', 'AbortError')
      if (!inBody) return new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(aborted())))
      const body = new ReadableStream({
        start(controller) {
          controller.enqueue(new TextEncoder().encode('{"sip": {'))
          init.signal.addEventListener('abort', () => controller.error(aborted()))
        },
        pull() {
          reached.body = true
          return new Promise(() => {})
        },
      })
      return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } })
    }
  }

  it.each([
    { name: 'never answers', inBody: false },
    { name: 'sends the headers and then stalls in the body', inBody: true },
  ])('gives up on an endpoint that $name and says so', async ({ inBody }) => {
    const reached = { body: false }
    const fetchMock = answerLoginWith(stallingLogin(reached, { inBody }))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    await tick(14_900)
    expect(card()).toMatchObject({ error: null, disabled: true })
    expect(reached.body).toBe(inBody)
    await tick(200)
    expect(card()).toMatchObject({
      error: 'The PBX server did not answer within 15 seconds', button: 'Connect Extension', disabled: false,
    })
    // The user can try again at once.
    fetchMock.mockImplementation(async () => jsonResponse(LOGIN_ANSWER))
    await submitLogin(wrapper)
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
  })

  // The password never goes in clear past the user's own premises: a plain
  // address is used only when it is loopback or a private address typed as
  // a number, and a redirect is never followed.
  it.each([
    { server: 'http://pbx.example.com', sent: false, shown: "http:// would send your password unencrypted to pbx.example.com. Use https://, or the server's private IP address." },
    { server: 'http://203.0.113.7:8088/', sent: false, shown: /unencrypted to 203\.0\.113\.7:8088\./ },
    { server: 'http://192.168.10.2:8088', sent: true, shown: null },
    { server: 'http://[fd00::2]:8088', sent: true, shown: null },
  ])('a login to $server is sent: $sent', async ({ server, sent, shown }) => {
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper, { server })
    await submitLogin(wrapper)
    expect(fetchMock).toHaveBeenCalledTimes(sent ? 1 : 0)
    if (sent) {
      expect(fetchMock.mock.calls[0][1].redirect).toBe('manual')
      expect(wrapper.find('.dialer-view').exists()).toBe(true)
      return
    }
    expect(card().error).toMatch(shown)
    expect(card()).toMatchObject({ button: 'Connect Extension', disabled: false, values: [server, '1001', 'secret'] })
    expect(savedCredentials()).toBeNull()
  })

  it('a redirect is not followed, and the card says so', async () => {
    // What the engine gives a fetch with redirect "manual" for a 3xx answer.
    const redirected = { type: 'opaqueredirect', ok: false, status: 0, json: async () => { throw new SyntaxError('Unexpected end of JSON input') } }
    answerLoginWith(() => redirected)
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(card().error).toBe("The PBX server redirected the login to another address, and it was not sent there. Enter the server's final https:// address.")
    expect(phones).toHaveLength(0)
    expect(savedCredentials()).toBeNull()
  })

  it.each([
    { wsUrl: 'ws://pbx.example.test:8080', shown: 'The PBX server offered only an unencrypted SIP connection (ws://pbx.example.test:8080). Ask your provider for a wss:// address.' },
    { wsUrl: 'ws://10.66.0.1:8080', shown: null },
    { wsUrl: 'wss://pbx.example.test:8443', shown: null },
  ])('an answer with ws_url $wsUrl signs in: $shown', async ({ wsUrl, shown }) => {
    answerLoginWith(jsonResponse({ ...LOGIN_ANSWER, sip: { ...LOGIN_ANSWER.sip, ws_url: wsUrl } }))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    if (!shown) {
      expect(phones[0].options.wsUrl).toBe(wsUrl)
      return
    }
    expect(card().error).toBe(shown)
    expect(phones).toHaveLength(0)
    expect(savedCredentials()).toBeNull()
    expect(wrapper.find('.login-view').exists()).toBe(true)
  })

  it('a phone that fails to connect shows the exception and is not left running', async () => {
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    const intervals = trackIntervals()
    wrapper = await mountApp()
    await fillLogin(wrapper)
    faults.connect = new Error('Invalid WebSocket URL')
    await submitLogin(wrapper)
    expect(card().error).toBe('Invalid WebSocket URL')
    expect(phones[0].disconnect).toHaveBeenCalled()
    expect(savedCredentials()).not.toBeNull()
    expect(intervals.size).toBe(0)
  })
})

describe('successful login', () => {
  it('creates, connects and shows the phone with the answer and the typed password', async () => {
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper, { server: 'http://127.0.0.1:8088/', username: 'frontdesk', password: 'pw ' })
    await submitLogin(wrapper)
    const [phone] = phones
    expect(phone.options).toMatchObject({
      wsUrl: 'wss://pbx.example.test:8443', domain: 'pbx.example.test', iceServers: LOGIN_ANSWER.sip.ice_servers,
    })
    expect(phone.options.audioElement()).toBe(wrapper.find('audio.hidden-audio').element)
    expect(phone.unlockAudio).toHaveBeenCalled()
    expect(phone.connect).toHaveBeenCalledWith({ username: '1001', password: 'pw ', displayName: 'Front Desk', extension: '1001' })
    expect(phone.unlockAudio.mock.invocationCallOrder[0]).toBeLessThan(phone.connect.mock.invocationCallOrder[0])
    expect(JSON.parse(savedCredentials())).toEqual({ serverUrl: 'http://127.0.0.1:8088', username: 'frontdesk', password: 'pw ' })
    expect(savedCredentials()).toBe('{"serverUrl":"http://127.0.0.1:8088","username":"frontdesk","password":"pw "}')
    // Until the first copy the header shows the typed name and "Offline".
    expect(wrapper.find('.status-pill').text()).toBe('Ext frontdesk · Offline')
    await tick()
    expect(wrapper.find('.status-pill').text()).toBe('Ext 1001 · Connecting...')
    phone.register()
    await tick()
    expect(wrapper.find('.status-pill').text()).toBe('Ext 1001 · Online')
  })

  it.each([
    { name: 'missing display name', answer: { ...LOGIN_ANSWER, display_name: undefined, extension: 204 }, displayName: 204 },
    { name: 'empty display name', answer: { ...LOGIN_ANSWER, display_name: '', extension: '204' }, displayName: '204' },
  ])('$name registers with the extension as display name', async ({ answer, displayName }) => {
    answerLoginWith(jsonResponse(answer))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(phones[0].connect.mock.calls[0][0].displayName).toBe(displayName)
  })

  it('with remember unticked writes nothing and keeps an older saved login', async () => {
    storeCredentials('{"serverUrl":"https://old.example","username":"9","password":""}')
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await wrapper.find('.accent-checkbox').setValue(false)
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(wrapper.find('.dialer-view').exists()).toBe(true)
    expect(savedCredentials()).toBe('{"serverUrl":"https://old.example","username":"9","password":""}')
  })

  it('Disconnect Extension disconnects, forgets the login and returns to the filled card', async () => {
    const intervals = trackIntervals()
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    phones[0].register()
    await tick()
    await wrapper.findAll('.nav-item')[2].trigger('click')
    await wrapper.find('.btn-disconnect').trigger('click')
    await flushPromises()
    expect(phones[0].disconnect).toHaveBeenCalledTimes(1)
    expect(savedCredentials()).toBeNull()
    expect(intervals.size).toBe(0)
    expect(card()).toMatchObject({ error: null, button: 'Connect Extension', values: ['https://corvane.cloud', '1001', 'secret'] })
    // Logging in again shows the settings panel and an empty recents list from the new phone.
    phones[0].state.history.push({ id: 'a', direction: 'out', remote: '7', outcome: 'ended', seconds: 3, at: null })
    await submitLogin(wrapper)
    expect(phones).toHaveLength(2)
    expect(wrapper.find('.settings-panel').exists()).toBe(true)
    await tick()
    await wrapper.findAll('.nav-item')[1].trigger('click')
    expect(wrapper.find('.empty-state').exists()).toBe(true)
  })
})

describe('restoring the saved login on mount', () => {
  it.each([
    {
      name: 'complete record logs in by itself',
      stored: '{"serverUrl":"https://pbx.example.com","username":"1001","password":"secret"}',
      values: ['https://pbx.example.com', '1001', 'secret'], logsIn: true,
    },
    {
      name: 'empty serverUrl falls back to the default',
      stored: '{"serverUrl":"","username":"1001","password":"secret"}',
      values: ['https://corvane.cloud', '1001', 'secret'], logsIn: true,
    },
    {
      name: 'user name without password fills and waits',
      stored: '{"serverUrl":"https://pbx.example.com","username":"1001","password":""}',
      values: ['https://pbx.example.com', '1001', ''], logsIn: false,
    },
    {
      name: 'missing password fills and waits',
      stored: '{"username":"1001"}',
      values: ['https://corvane.cloud', '1001', ''], logsIn: false,
    },
    { name: 'nothing stored', stored: null, values: ['https://corvane.cloud', '', ''], logsIn: false },
    { name: 'empty text', stored: '', values: ['https://corvane.cloud', '', ''], logsIn: false },
  ])('$name', async ({ stored, values, logsIn }) => {
    if (stored !== null) storeCredentials(stored)
    let answer
    const fetchMock = answerLoginWith(() => new Promise((resolve) => { answer = resolve }))
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    wrapper = await mountApp()
    expect(card().values).toEqual(values)
    expect(card().remember).toBe(true)
    expect(fetchMock).toHaveBeenCalledTimes(logsIn ? 1 : 0)
    expect(errors).not.toHaveBeenCalled()
    if (logsIn) {
      expect(card()).toMatchObject({ button: 'Connecting to PBX...', disabled: true })
      answer(jsonResponse(LOGIN_ANSWER))
      await flushPromises()
      expect(wrapper.find('.dialer-view').exists()).toBe(true)
    }
  })

  it.each([
    { name: 'JSON null', stored: 'null' },
    { name: 'not JSON', stored: '{serverUrl: oops' },
  ])('$name is logged, the form keeps its initial values and the text stays', async ({ stored }) => {
    storeCredentials(stored)
    const fetchMock = answerLoginWith(jsonResponse(LOGIN_ANSWER))
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    wrapper = await mountApp()
    expect(errors).toHaveBeenCalledWith('Failed to parse saved credentials', expect.any(Error))
    expect(card().values).toEqual(['https://corvane.cloud', '', ''])
    expect(fetchMock).not.toHaveBeenCalled()
    expect(savedCredentials()).toBe(stored)
  })

  it('storage that cannot be read is logged the same way', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => { throw new DOMException('denied', 'SecurityError') })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    wrapper = await mountApp()
    expect(errors).toHaveBeenCalledWith('Failed to parse saved credentials', expect.any(DOMException))
    expect(card().values).toEqual(['https://corvane.cloud', '', ''])
  })
})

describe('the desktop\'s network events', () => {
  it.each([
    { event: 'network-changed', passed: true },
    { event: 'resumed', passed: true },
    { event: 'suspending', passed: false },
    { event: 42, passed: false },
    { event: { toString: () => 'resumed' }, passed: false },
  ])('$event reaches the phone: $passed', async ({ event, passed }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    // Before login there is no phone to tell, and nothing fails.
    window.corvaneDesktop.networkEvent(event)
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    window.corvaneDesktop.networkEvent(event)
    expect(phones[0].networkEvent.mock.calls).toEqual(passed ? [[event]] : [])
  })
})

describe('removal of App', () => {
  it('stops the refresh timer and disconnects the phone', async () => {
    const intervals = trackIntervals()
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(intervals.size).toBe(1)
    wrapper.unmount()
    wrapper = null
    expect(intervals.size).toBe(0)
    expect(phones[0].disconnect).toHaveBeenCalledTimes(1)
  })
})

describe('incoming calls and the desktop', () => {
  afterEach(() => {
    delete window.webkit
  })

  it('tells the shell what the phone reports, and passes the notification\'s Answer and Decline to the phone', async () => {
    const posted = []
    window.webkit = { messageHandlers: { corvaneCalls: { postMessage: vi.fn(async (text) => posted.push(JSON.parse(text))) } } }
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    const event = { event: 'ringing', callId: '1', caller: 'Ada Park', number: '101' }
    phones[0].options.onCallEvent(event)
    await flushPromises()
    expect(posted).toEqual([event])
    window.corvaneDesktop.answerCall('1')
    window.corvaneDesktop.declineCall('2')
    expect(phones[0].answerIncoming.mock.calls).toEqual([['1']])
    expect(phones[0].declineIncoming.mock.calls).toEqual([['2']])
  })

  it('a shell that refuses the event is logged, and the phone goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    window.webkit = { messageHandlers: { corvaneCalls: { postMessage: vi.fn(async () => { throw new Error('not allowed for this page') }) } } }
    answerLoginWith(jsonResponse(LOGIN_ANSWER))
    wrapper = await mountApp()
    await fillLogin(wrapper)
    await submitLogin(wrapper)
    expect(() => phones[0].options.onCallEvent({ event: 'ended', callId: '1' })).not.toThrow()
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('The desktop did not take the call event:', 'not allowed for this page')
  })
})
