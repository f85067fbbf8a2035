import { describe, expect, it } from 'vitest'
import { focusKind, keyAction } from '../src/shortcuts.js'

// A key press as the engine reports it: 'Ctrl+Shift+A' or a plain key name.
function press(text, extra = {}) {
  const parts = text === '+' ? ['+'] : text.split('+')
  const key = parts.at(-1)
  return {
    key,
    code: /^[A-Z]$/i.test(key) ? `Key${key.toUpperCase()}` : '',
    ctrlKey: parts.includes('Ctrl'),
    shiftKey: parts.includes('Shift'),
    altKey: parts.includes('Alt'),
    metaKey: parts.includes('Meta'),
    repeat: false,
    ...extra,
  }
}

const dialer = { panel: 'dialer', callState: null, dtmfOpen: false, focus: 'none' }
const inCall = (callState, more = {}) => ({ panel: 'call', callState, dtmfOpen: false, focus: 'none', ...more })

describe('key to action', () => {
  it.each([
    // The keypad panel: keys typed anywhere dial, Backspace deletes, Enter calls.
    { name: 'a digit on the keypad', key: '7', screen: dialer, action: { action: 'dial', key: '7' } },
    { name: 'star', key: '*', screen: dialer, action: { action: 'dial', key: '*' } },
    { name: 'hash with Shift', key: 'Shift+#', screen: dialer, action: { action: 'dial', key: '#' } },
    { name: 'plus', key: '+', screen: dialer, action: { action: 'dial', key: '+' } },
    { name: 'Backspace', key: 'Backspace', screen: dialer, action: { action: 'delete' } },
    { name: 'Backspace held', key: 'Backspace', extra: { repeat: true }, screen: dialer, action: { action: 'delete' } },
    { name: 'Enter', key: 'Enter', screen: dialer, action: { action: 'call' } },
    { name: 'a digit on a focused dial key', key: '5', screen: { ...dialer, focus: 'control' }, action: { action: 'dial', key: '5' } },
    { name: 'Enter on a focused button, which presses it', key: 'Enter', screen: { ...dialer, focus: 'control' }, action: null },
    { name: 'a held digit', key: '7', extra: { repeat: true }, screen: dialer, action: null },
    { name: 'a letter', key: 'a', screen: dialer, action: null },
    { name: 'Ctrl with a digit', key: 'Ctrl+1', screen: dialer, action: null },
    { name: 'Alt with a digit', key: 'Alt+1', screen: dialer, action: null },
    // Text fields keep their keys.
    { name: 'a digit in the display', key: '7', screen: { ...dialer, focus: 'text' }, action: null },
    { name: 'Backspace in the display', key: 'Backspace', screen: { ...dialer, focus: 'text' }, action: null },
    { name: 'Enter in the display, which has its own handler', key: 'Enter', screen: { ...dialer, focus: 'text' }, action: null },
    { name: 'a digit on the login card', key: '7', screen: { ...dialer, panel: 'login' }, action: null },
    { name: 'a digit on Recents', key: '7', screen: { ...dialer, panel: 'history' }, action: null },
    // The in-call keypad.
    { name: 'a digit with the in-call keypad open', key: '9', screen: inCall('active', { dtmfOpen: true }), action: { action: 'dtmf', key: '9' } },
    { name: 'hash with the in-call keypad open', key: 'Shift+#', screen: inCall('active', { dtmfOpen: true }), action: { action: 'dtmf', key: '#' } },
    { name: 'plus with the in-call keypad open', key: '+', screen: inCall('active', { dtmfOpen: true }), action: null },
    { name: 'a digit with the in-call keypad closed', key: '9', screen: inCall('active'), action: null },
    { name: 'a digit in the transfer field', key: '9', screen: inCall('active', { dtmfOpen: true, focus: 'text' }), action: null },
    { name: 'Backspace in a call', key: 'Backspace', screen: inCall('active', { dtmfOpen: true }), action: null },
    // Call shortcuts.
    { name: 'answer an incoming call', key: 'Ctrl+Shift+A', screen: inCall('incoming'), action: { action: 'answer' } },
    { name: 'answer with the lower-case key', key: 'Ctrl+Shift+a', screen: inCall('incoming'), action: { action: 'answer' } },
    { name: 'answer on another layout', key: 'Ctrl+Shift+ф', extra: { code: 'KeyA' }, screen: inCall('incoming'), action: { action: 'answer' } },
    { name: 'answer a call already active', key: 'Ctrl+Shift+A', screen: inCall('active'), action: null },
    { name: 'decline an incoming call', key: 'Ctrl+Shift+D', screen: inCall('incoming'), action: { action: 'hangup' } },
    { name: 'end a call being placed', key: 'Ctrl+Shift+D', screen: inCall('calling'), action: { action: 'hangup' } },
    { name: 'end a ringing call', key: 'Ctrl+Shift+D', screen: inCall('ringing'), action: { action: 'hangup' } },
    { name: 'end an active call', key: 'Ctrl+Shift+D', screen: inCall('active'), action: { action: 'hangup' } },
    { name: 'end from the transfer field', key: 'Ctrl+Shift+D', screen: inCall('active', { focus: 'text' }), action: { action: 'hangup' } },
    { name: 'mute', key: 'Ctrl+Shift+M', screen: inCall('active'), action: { action: 'mute' } },
    { name: 'hold', key: 'Ctrl+Shift+H', screen: inCall('active'), action: { action: 'hold' } },
    { name: 'mute before the call is answered', key: 'Ctrl+Shift+M', screen: inCall('ringing'), action: null },
    { name: 'hold an incoming call', key: 'Ctrl+Shift+H', screen: inCall('incoming'), action: null },
    { name: 'mute held down', key: 'Ctrl+Shift+M', extra: { repeat: true }, screen: inCall('active'), action: null },
    { name: 'end without a call', key: 'Ctrl+Shift+D', screen: dialer, action: null },
    { name: 'Ctrl without Shift', key: 'Ctrl+D', screen: inCall('active'), action: null },
    { name: 'Ctrl+Alt+Shift', key: 'Ctrl+Alt+Shift+D', screen: inCall('active'), action: null },
    { name: 'Ctrl+Meta+Shift', key: 'Ctrl+Meta+Shift+D', screen: inCall('active'), action: null },
    { name: 'Meta with a digit', key: 'Meta+1', screen: dialer, action: null },
    { name: 'another letter', key: 'Ctrl+Shift+X', screen: inCall('active'), action: null },
  ])('$name', ({ key, extra, screen, action }) => {
    expect(keyAction(press(key, extra), screen)).toEqual(action)
  })
})

describe('focus kind', () => {
  const el = (html) => {
    const box = document.createElement('div')
    box.innerHTML = html
    return box.firstElementChild
  }
  it.each([
    ['<input type="text">', 'text'],
    ['<input>', 'text'],
    ['<input type="password">', 'text'],
    ['<input type="url">', 'text'],
    ['<textarea></textarea>', 'text'],
    ['<input type="checkbox">', 'control'],
    ['<button>Call</button>', 'control'],
    ['<div role="button">x</div>', 'control'],
    ['<div class="history-card"></div>', 'none'],
  ])('%s is %s', (html, kind) => {
    expect(focusKind(el(html))).toBe(kind)
  })

  it('nothing focused, the body or the window is none', () => {
    for (const target of [null, document.body, window]) expect(focusKind(target)).toBe('none')
  })
})
