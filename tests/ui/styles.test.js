// The look of the dialer as Chromium computes it from the production
// stylesheet: tokens, sizes, radii, typefaces, the colours of every state,
// transitions and animations. Elements carrying the component classes are
// laid over the real page, so the rules are read exactly as the views use them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startStack, VIEWPORT } from './appDriver.js'

let stack
let page
const requests = []

const fixture = `
<div id="fx" style="position: fixed; inset: 0; overflow: auto; z-index: 10; background: #fff">
  <button class="btn-primary" id="primary">Connect</button>
  <button class="btn-primary" disabled>Busy</button>
  <input class="form-input" id="field">
  <button class="dial-key" id="key"><span class="key-digit num-font">5</span><span class="key-letters">JKL</span></button>
  <div class="call-action-box"><button class="btn-call-primary" id="call">Call</button></div>
  <div class="call-action-box"><button class="btn-call-primary" disabled>Call</button></div>
  <div class="display-row"><input class="phone-input num-font"><button class="btn-delete">x</button></div>
  <div class="login-view"><div class="login-card"><div class="brand-badge-row"><img class="brand-logo-img">
    <div><h1 class="brand-name">Corvane</h1><p class="brand-tag">tag</p></div></div>
    <form class="login-form"><div class="alert-error">e</div><div class="form-group"><label class="form-label">L</label></div>
    <div class="remember-box"><label class="remember-label"><input type="checkbox" class="accent-checkbox">R</label></div></form></div></div>
  <header class="app-header"><div class="header-left"><img class="header-logo-mark"><span class="header-title">Corvane</span></div>
    <div class="status-pill idle" id="pill-idle"><span class="status-dot idle"></span><span>x</span></div>
    <div class="header-right"><button class="voicemail-indicator" id="voicemail"><span class="voicemail-count num-font">2</span></button>
    <div class="status-pill registered dnd" id="pill-registered"><span class="status-dot registered"></span><span class="status-dnd" id="dnd"></span></div></div>
    <div class="status-pill connecting" id="pill-connecting"><span class="status-dot connecting"></span></div>
    <div class="status-pill failed" id="pill-failed"><span class="status-dot failed"></span></div></header>
  <div class="keypad-grid"><button class="dial-key">1</button><button class="dial-key">2</button><button class="dial-key">3</button></div>
  <nav class="bottom-nav"><button class="nav-item">K</button><button class="nav-item active">R</button></nav>
  <div class="history-panel"><div class="panel-header"><span class="panel-title">Recent</span></div>
    <div class="history-list"><div class="history-card"><div class="history-icon out"></div>
      <div class="history-info"><div class="history-num num-font">1</div><div class="history-meta"><span>ended</span></div></div>
      <button class="btn-call-back"></button></div></div></div>
  <div class="settings-panel"><div class="settings-box"><div class="settings-avatar"></div><span class="status-chip">Online</span></div>
    <div class="settings-box"><div class="settings-section-title">PBX Network</div>
      <div class="settings-row" id="row1"><span>a</span><span>b</span></div><div class="settings-row" id="row2"><span>a</span><span>b</span></div></div>
    <div><button class="btn-disconnect">Disconnect</button></div></div>
  <div class="active-call-overlay">
    <div class="call-top-status">
      <div class="status-badge calling"><span class="dot-ping"></span><span>Calling...</span></div>
      <div class="status-badge ringing"><span class="dot-pulse"></span></div>
      <div class="status-badge incoming"><span class="dot-ping"></span></div>
      <div class="status-badge connected"><span class="dot-online"></span></div>
    </div>
    <div class="call-identity-box"><div class="caller-avatar"></div><div class="caller-number">102</div>
      <div class="caller-timer"><span class="timer-active">00:01</span></div></div>
    <div class="dtmf-popup-overlay"><div class="dtmf-popup-header"><span>DTMF</span><button class="btn-close-dtmf">x</button></div>
      <div class="dtmf-grid-popup"><button class="dtmf-popup-btn">1</button></div></div>
    <div class="transfer-popup-overlay"><div class="transfer-popup-header"><span>T</span></div><p class="transfer-help">h</p>
      <div class="transfer-quick-grid"><button class="btn-ext-quick">Ext 102</button></div>
      <div class="transfer-input-row"><input class="transfer-input"><button class="btn-transfer-action">Transfer</button></div></div>
    <div class="incall-action-grid"><button class="action-tile" id="tile">Mute</button><button class="action-tile tile-active">Keypad</button><button class="action-tile">S</button></div>
    <div class="call-bottom-action"><button class="btn-answer-full">Answer</button><button class="btn-hangup-full" id="hangup">Decline</button></div>
  </div>
</div>`

// Parses a computed colour (rgb()/rgba()) or a #rrggbb[aa] text into [r, g, b, alpha].
function rgba(text) {
  const hex = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(text)
  if (hex) {
    const n = parseInt(hex[1], 16)
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, hex[2] ? parseInt(hex[2], 16) / 255 : 1]
  }
  const m = /^rgba?\(([^)]+)\)$/.exec(text)
  if (!m) throw new Error(`not a colour: ${text}`)
  const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number)
  return [r, g, b, a]
}

function expectColour(actual, expected, what) {
  const [a, e] = [rgba(actual), rgba(expected)]
  expect(a.slice(0, 3), what).toEqual(e.slice(0, 3))
  expect(Math.abs(a[3] - e[3]), `${what} alpha ${a[3]} vs ${e[3]}`).toBeLessThan(0.01)
}

// Three equal grid columns, up to the engine's sub-pixel rounding.
function threeEqualColumns(value, what) {
  const widths = value.split(' ').map(parseFloat)
  expect(widths, what).toHaveLength(3)
  expect(Math.max(...widths) - Math.min(...widths), what).toBeLessThan(0.1)
}

const colourProps = new Set(['color', 'backgroundColor', 'borderTopColor', 'borderBottomColor', 'accentColor'])

async function computed(selector, props, pseudo) {
  return page.evaluate(({ selector, props, pseudo }) => {
    const el = document.querySelector(selector)
    if (!el) throw new Error(`no element ${selector}`)
    const style = getComputedStyle(el, pseudo)
    return Object.fromEntries(props.map((p) => [p, style[p]]))
  }, { selector, props, pseudo })
}

async function expectLook(selector, look, pseudo) {
  const got = await computed(selector, Object.keys(look), pseudo)
  for (const [prop, want] of Object.entries(look)) {
    if (colourProps.has(prop)) expectColour(got[prop], want, `${selector} ${prop}`)
    else if (want instanceof RegExp) expect(got[prop], `${selector} ${prop}`).toMatch(want)
    else if (typeof want === 'function') want(got[prop], `${selector} ${prop}`)
    else expect(got[prop], `${selector} ${prop}`).toBe(want)
  }
}

beforeAll(async () => {
  // The look needs no PBX: the page is read on its login card.
  stack = await startStack({ pbx: false })
  const context = await stack.browser.newContext({ viewport: VIEWPORT })
  page = await context.newPage()
  page.on('request', (r) => requests.push(r.url()))
  await page.goto(stack.site.url)
  await page.locator('.login-card').waitFor()
  await page.evaluate(() => document.fonts.ready)
  await page.evaluate((html) => document.body.insertAdjacentHTML('beforeend', html), fixture)
}, 120_000)
afterAll(() => stack?.close())

describe('colour tokens', () => {
  it.each([
    ['--color-canvas', '#f4f6f7'],
    ['--color-card', '#fff'],
    ['--color-subtle', '#f8fafb'],
    ['--color-line', '#e3e8ec'],
    ['--color-field', '#d5dde3'],
    ['--color-ink', '#0b1a2b'],
    ['--color-accent', '#ea580c'],
    ['--color-accent-strong', '#c2410c'],
    ['--color-ok', '#0f8a5f'],
    ['--color-bad', '#ef4444'],
  ])('%s is %s', async (token, value) => {
    const got = await page.evaluate((t) => getComputedStyle(document.documentElement).getPropertyValue(t).trim(), token)
    expect(got).toBe(value)
  })
})

describe('base rules and typefaces', () => {
  it('body: canvas, ink, 14px Plus Jakarta Sans with its fallbacks, never scrolling', async () => {
    await expectLook('body', {
      backgroundColor: '#f4f6f7', color: '#0b1a2b', fontSize: '14px', overflow: 'hidden',
      fontFamily: '"Plus Jakarta Sans", system-ui, -apple-system, sans-serif',
    })
    await expectLook('#fx .header-title', { boxSizing: 'border-box', marginTop: '0px', userSelect: 'none' })
  })

  it.each([
    ['#fx .num-font', '"IBM Plex Mono", monospace'],
    ['#fx .caller-number', '"IBM Plex Mono", monospace'],
    ['#fx .timer-active', '"IBM Plex Mono", monospace'],
  ])('%s uses %s', async (selector, family) => {
    await expectLook(selector, { fontFamily: family })
  })

  it('serves the three families from the page itself, with swap, in the weights of the design', async () => {
    const faces = await page.evaluate(() => [...document.fonts].map((f) => `${f.family.replaceAll('"', '')} ${f.weight} ${f.display}`).sort())
    expect(faces).toEqual([
      'IBM Plex Mono 500 swap', 'IBM Plex Mono 600 swap',
      'IBM Plex Sans 400 swap', 'IBM Plex Sans 500 swap', 'IBM Plex Sans 600 swap', 'IBM Plex Sans 700 swap',
      'Plus Jakarta Sans 500 swap', 'Plus Jakarta Sans 600 swap', 'Plus Jakarta Sans 700 swap',
    ])
    expect(await page.evaluate(() => document.fonts.check('500 14px "Plus Jakarta Sans"'))).toBe(true)
    const origin = new URL(stack.site.url).origin
    expect(requests.filter((u) => new URL(u).origin !== origin)).toEqual([])
    expect(requests.some((u) => /plus-jakarta-sans-latin-\d+-normal-.*\.woff2$/.test(u))).toBe(true)
  })
})

describe('component looks', () => {
  it.each([
    ['.login-card', { backgroundColor: '#ffffff', borderTopColor: '#e3e8ec', borderTopWidth: '1px', borderTopLeftRadius: '14px', maxWidth: '330px', paddingTop: '24px' }],
    ['.brand-logo-img', { width: '44px', height: '44px', borderTopLeftRadius: '10px', objectFit: 'contain' }],
    ['.brand-name', { color: '#0b1a2b', fontSize: '18px', fontWeight: '700' }],
    ['.brand-tag', { color: '#5b6b78', fontSize: '11px' }],
    ['.login-form', { display: 'flex', flexDirection: 'column', rowGap: '14px' }],
    ['.form-label', { color: '#3b4c59', fontSize: '11px', fontWeight: '600' }],
    ['.form-input', { height: '38px', backgroundColor: '#f8fafb', borderTopColor: '#d5dde3', borderTopLeftRadius: '8px', fontSize: '13px', transitionDuration: '0.15s' }],
    ['.remember-label', { color: '#5b6b78', fontSize: '12px', cursor: 'pointer', columnGap: '8px' }],
    ['.accent-checkbox', { accentColor: '#ea580c' }],
    ['.alert-error', { color: '#c4452a', backgroundColor: '#fdf2f0', borderTopColor: '#c4452a', borderTopLeftRadius: '8px', fontSize: '12px', textAlign: 'center' }],
    ['#primary', { backgroundColor: '#ea580c', color: '#ffffff', height: '42px', borderTopLeftRadius: '8px', fontWeight: '600', transitionDuration: '0.15s' }],
    ['.btn-primary:disabled', { opacity: '0.6', cursor: 'not-allowed' }],
    ['.app-header', { backgroundColor: '#ffffff', borderBottomColor: '#e3e8ec', paddingTop: '10px', paddingLeft: '14px', justifyContent: 'space-between' }],
    ['.header-logo-mark', { width: '22px', height: '22px', borderTopLeftRadius: '6px' }],
    ['.header-title', { color: '#0b1a2b', fontSize: '13px', fontWeight: '700' }],
    ['#pill-idle', { color: '#5b6b78', fontSize: '12px', fontWeight: '500', backgroundColor: '#00000000' }],
    ['#pill-registered', { color: '#5b6b78' }],
    ['#pill-connecting', { color: '#c27803' }],
    ['.header-right', { display: 'flex', alignItems: 'center', columnGap: '8px' }],
    ['#voicemail', { color: '#c2410c', backgroundColor: '#f8fafb', borderTopColor: '#e3e8ec', borderTopLeftRadius: '11px', height: '22px', fontSize: '11px', fontWeight: '700' }],
    ['#dnd', { color: '#c2410c' }],
    ['#pill-failed', { color: '#c4452a' }],
    ['#pill-idle .status-dot', { width: '6px', height: '6px', backgroundColor: '#0f8a5f', borderTopLeftRadius: '50%' }],
    ['#pill-registered .status-dot', { backgroundColor: '#0f8a5f' }],
    ['#pill-connecting .status-dot', { backgroundColor: '#c27803' }],
    ['#pill-failed .status-dot', { backgroundColor: '#c4452a' }],
    ['.phone-input', { color: '#0b1a2b', fontSize: '26px', fontWeight: '700', letterSpacing: '1.5px', textAlign: 'center' }],
    ['.btn-delete', { color: '#8a98a3', position: 'absolute', borderTopLeftRadius: '6px', transitionDuration: '0.15s' }],
    ['.keypad-grid', { display: 'grid', rowGap: '9px', gridTemplateColumns: threeEqualColumns }],
    ['#key', { height: '48px', backgroundColor: '#ffffff', borderTopColor: '#e3e8ec', borderTopLeftRadius: '12px', transitionDuration: '0.1s', transitionProperty: 'all' }],
    ['.key-digit', { color: '#0b1a2b', fontSize: '19px', fontWeight: '700' }],
    ['.key-letters', { color: '#8a98a3', fontSize: '9px', fontWeight: '600', letterSpacing: '1.1px' }],
    ['#call', { backgroundColor: '#ea580c', color: '#ffffff', height: '44px', borderTopLeftRadius: '10px', boxShadow: /rgba\(234, 88, 12, 0\.25\d*\) 0px 2px 6px/ }],
    ['.btn-call-primary:disabled', { backgroundColor: '#d5dde3', color: '#8a98a3', boxShadow: 'none', cursor: 'not-allowed' }],
    ['.bottom-nav', { backgroundColor: '#ffffff', borderTopColor: '#e3e8ec', justifyContent: 'space-around' }],
    ['.nav-item', { color: '#5b6b78', fontSize: '10px', fontWeight: '600', transitionDuration: '0.15s' }],
    ['.nav-item.active', { color: '#ea580c' }],
    ['.history-panel', { overflowY: 'auto' }],
    ['.panel-title', { textTransform: 'uppercase', color: '#5b6b78', fontSize: '12px', fontWeight: '700', letterSpacing: '0.5px' }],
    ['.history-card', { backgroundColor: '#ffffff', borderTopLeftRadius: '10px', transitionDuration: '0.12s', cursor: 'pointer' }],
    ['.history-icon', { width: '32px', height: '32px', backgroundColor: '#f8fafb', borderTopLeftRadius: '8px' }],
    ['.history-num', { color: '#0b1a2b', fontSize: '13px', fontWeight: '700' }],
    ['.history-meta', { color: '#8a98a3', fontSize: '11px', columnGap: '4px' }],
    ['.btn-call-back', { width: '28px', height: '28px', backgroundColor: '#fff3ec', borderTopColor: '#ffd4bd', borderTopLeftRadius: '6px' }],
    ['.settings-panel', { overflowY: 'auto', rowGap: '12px' }],
    ['.settings-box', { backgroundColor: '#ffffff', borderTopLeftRadius: '12px', paddingTop: '12px' }],
    ['.settings-avatar', { width: '38px', height: '38px', backgroundColor: '#fff3ec', borderTopLeftRadius: '10px' }],
    ['.status-chip', { color: '#067647', backgroundColor: '#e6f7ef', fontSize: '10px', fontWeight: '700' }],
    ['.settings-section-title', { textTransform: 'uppercase', color: '#5b6b78', fontSize: '11px' }],
    ['#row1', { borderBottomColor: '#f1f5f9', borderBottomStyle: 'solid' }],
    ['#row2', { borderBottomStyle: 'none' }],
    ['.btn-disconnect', { color: '#c4452a', backgroundColor: '#fdf2f0', borderTopColor: '#fca5a5', height: '40px', borderTopLeftRadius: '10px' }],
    ['.active-call-overlay', { backgroundColor: '#0b1a2b', color: '#ffffff', justifyContent: 'space-between' }],
    ['.status-badge', { borderTopLeftRadius: '14px', fontSize: '12px', fontWeight: '600' }],
    ['.status-badge.calling', { color: '#fbbf24', backgroundColor: '#f59e0b33' }],
    ['.status-badge.ringing', { color: '#a5b4fc', backgroundColor: '#6366f133' }],
    ['.status-badge.incoming', { color: '#6ee7b7', backgroundColor: '#10b98133' }],
    ['.status-badge.connected', { color: '#34d399', backgroundColor: '#10b98133' }],
    ['.calling .dot-ping', { backgroundColor: '#fbbf24', width: '6px', height: '6px' }],
    ['.ringing .dot-pulse', { backgroundColor: '#a5b4fc' }],
    ['.incoming .dot-ping', { backgroundColor: '#6ee7b7' }],
    ['.dot-online', { backgroundColor: '#10b981', animationName: 'none' }],
    ['.caller-avatar', { width: '68px', height: '68px', backgroundColor: '#15273d', borderTopColor: '#203a5a', borderTopWidth: '2px', borderTopLeftRadius: '50%' }],
    ['.caller-number', { fontSize: '24px', fontWeight: '700', letterSpacing: '0.5px' }],
    ['.caller-timer', { color: '#94a3b8', fontSize: '13px' }],
    ['.timer-active', { color: '#34d399', fontWeight: '600' }],
    ['.incall-action-grid', { gridTemplateColumns: threeEqualColumns, rowGap: '10px' }],
    ['#tile', { height: '58px', color: '#cbd5e1', backgroundColor: '#ffffff14', borderTopColor: '#ffffff0f', borderTopLeftRadius: '12px', transitionDuration: '0.1s' }],
    ['.action-tile.tile-active', { backgroundColor: '#ea580c', borderTopColor: '#ea580c', color: '#ffffff' }],
    ['.dtmf-popup-overlay', { backgroundColor: '#112338', borderTopColor: '#1e3a5f', borderTopLeftRadius: '14px', paddingTop: '10px' }],
    ['.transfer-popup-overlay', { backgroundColor: '#112338', paddingTop: '12px' }],
    ['.btn-close-dtmf', { color: '#fca5a5' }],
    ['.dtmf-popup-btn', { height: '34px', backgroundColor: '#172c45', borderTopColor: '#234268', fontSize: '13px' }],
    ['.btn-ext-quick', { height: '32px', backgroundColor: '#172c45', fontSize: '11px' }],
    ['.transfer-input', { height: '34px', backgroundColor: '#0f1d2f', color: '#ffffff', fontSize: '12px' }],
    ['.btn-transfer-action', { height: '34px', backgroundColor: '#ea580c', fontWeight: '600' }],
    ['#hangup', { height: '48px', backgroundColor: '#ef4444', borderTopLeftRadius: '12px', fontWeight: '700', transitionDuration: '0.15s' }],
    ['.btn-answer-full', { height: '48px', backgroundColor: '#0f8a5f', transitionDuration: '0s' }],
  ])('%s', async (selector, look) => {
    await expectLook(`#fx ${selector}`, look)
  })

  it('the placeholder of the dial display is lighter and grey', async () => {
    const rule = await page.evaluate(() => {
      for (const sheet of document.styleSheets) {
        for (const r of sheet.cssRules) {
          if (r.selectorText === '.phone-input::placeholder') return { color: r.style.color, fontWeight: r.style.fontWeight }
        }
      }
      return null
    })
    expect(rule.fontWeight).toBe('400')
    expectColour(rule.color, '#8a98a3', 'placeholder colour')
  })

  it('the phone-shaped window lays out the real login card centred at 330px', async () => {
    const box = await page.locator('.login-view .login-card').first().boundingBox()
    expect(box.width).toBe(330)
    expect(Math.round(box.x + box.width / 2)).toBe(VIEWPORT.width / 2)
  })
})

describe('interaction states', () => {
  it.each([
    ['#primary', { backgroundColor: '#c2410c' }],
    ['#key', { backgroundColor: '#fff8f5', borderTopColor: '#ea580c66' }],
    ['#call', { backgroundColor: '#c2410c' }],
    ['#tile', { backgroundColor: '#ffffff24' }],
    ['#hangup', { backgroundColor: '#dc2626' }],
    ['.nav-item', { color: '#0b1a2b' }],
    ['.btn-delete', { color: '#ef4444' }],
    ['.history-card', { borderTopColor: '#ea580c' }],
    ['.btn-disconnect', { backgroundColor: '#fee2e2' }],
  ])('hover on %s', async (selector, look) => {
    await page.locator(`#fx ${selector}`).first().hover()
    await page.waitForTimeout(250)
    await expectLook(`#fx ${selector}`, look)
    await page.mouse.move(0, 0)
  })

  it.each([
    ['#key', 'matrix(0.96, 0, 0, 0.96, 0, 0)', '#ffede6'],
    ['#call', 'matrix(0.99, 0, 0, 0.99, 0, 0)', null],
  ])('pressing %s shrinks it on the spot', async (selector, transform, background) => {
    const el = page.locator(`#fx ${selector}`)
    const layout = () => el.evaluate((e) => ({
      box: [e.offsetLeft, e.offsetTop, e.offsetWidth, e.offsetHeight],
      drawnWidth: e.getBoundingClientRect().width,
    }))
    await el.hover()
    const before = await layout()
    await page.mouse.down()
    await page.waitForTimeout(250)
    const look = { transform }
    if (background) look.backgroundColor = background
    await expectLook(`#fx ${selector}`, look)
    const during = await layout()
    await page.mouse.up()
    await page.mouse.move(0, 0)
    // Drawn smaller about its own centre; its layout box, and so its neighbours, stay put.
    expect(during.box).toEqual(before.box)
    expect(during.drawnWidth).toBeCloseTo(before.drawnWidth * parseFloat(transform.slice(7)), 1)
  })

  it('a disabled Call button shows no hover look', async () => {
    const disabled = page.locator('#fx .btn-call-primary:disabled')
    await disabled.hover({ force: true })
    await page.waitForTimeout(250)
    await expectLook('#fx .btn-call-primary:disabled', { backgroundColor: '#d5dde3' })
    await page.mouse.move(0, 0)
  })

  it('a focused login field takes the accent border on white', async () => {
    await page.locator('#fx #field').focus()
    await page.waitForTimeout(250)
    await expectLook('#fx #field', { borderTopColor: '#ea580c', backgroundColor: '#ffffff', outlineStyle: 'none' })
  })
})

describe('animations', () => {
  it.each([
    ['.calling .dot-ping', 'ping', 'cubic-bezier(0, 0, 0.2, 1)'],
    ['.incoming .dot-ping', 'ping', 'cubic-bezier(0, 0, 0.2, 1)'],
    ['.ringing .dot-pulse', 'pulse', 'cubic-bezier(0.4, 0, 0.6, 1)'],
  ])('%s runs %s for ever', async (selector, name, timing) => {
    await expectLook(`#fx ${selector}`, {
      animationName: name, animationDuration: '1.5s', animationTimingFunction: timing, animationIterationCount: 'infinite',
    })
  })

  it('keyframes: ping grows to twice and fades by 75 %, pulse dims to half at 50 %', async () => {
    const frames = await page.evaluate(() => {
      const found = {}
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule instanceof CSSKeyframesRule) {
            found[rule.name] = [...rule.cssRules].map((k) => [k.keyText, k.style.transform, k.style.opacity])
          }
        }
      }
      return found
    })
    expect(frames.ping).toEqual([['75%, 100%', 'scale(2)', '0']])
    expect(frames.pulse).toEqual([['0%, 100%', '', '1'], ['50%', '', '0.5']])
  })
})
