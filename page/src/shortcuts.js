// The keyboard: which action a key press asks for, given what is on screen
// and where the focus is. App carries the action out; this stays pure so the
// whole mapping can be read, and tested, as one table.

// The call shortcuts, with the names the buttons show for them.
export const CALL_SHORTCUTS = Object.freeze({
  answer: { letter: 'a', label: 'Ctrl+Shift+A', aria: 'Control+Shift+A' },
  hangup: { letter: 'd', label: 'Ctrl+Shift+D', aria: 'Control+Shift+D' },
  mute: { letter: 'm', label: 'Ctrl+Shift+M', aria: 'Control+Shift+M' },
  hold: { letter: 'h', label: 'Ctrl+Shift+H', aria: 'Control+Shift+H' },
})

const DIAL_KEYS = new Set(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '#', '+'])
const DTMF_KEYS = new Set(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '#'])
const ENDABLE = new Set(['incoming', 'calling', 'ringing', 'active'])

// The letter of a Ctrl+Shift press. With Shift held the engine reports the
// capital, and on a layout without Latin letters it reports another script,
// so the key's position stands in then.
function shortcutLetter({ key, code }) {
  if (typeof key === 'string' && /^[a-z]$/i.test(key)) return key.toLowerCase()
  const match = /^Key([A-Z])$/.exec(code ?? '')
  return match ? match[1].toLowerCase() : null
}

function callShortcut(letter, callState) {
  const ask = (name, allowed) => (letter === CALL_SHORTCUTS[name].letter && allowed ? { action: name } : null)
  return (
    ask('answer', callState === 'incoming') ??
    ask('hangup', ENDABLE.has(callState)) ??
    ask('mute', callState === 'active') ??
    ask('hold', callState === 'active')
  )
}

/**
 * The action a key press asks for, or null for none.
 *
 * `press`: { key, code, ctrlKey, shiftKey, altKey, metaKey, repeat } as a
 * KeyboardEvent has them.
 * `screen`: { panel, callState, dtmfOpen, focus } where panel is 'login',
 * 'dialer', 'history', 'settings' or 'call'; callState the call's state or
 * null; dtmfOpen whether the in-call keypad shows; focus 'text' for a field
 * where keys mean text, 'control' for a button or checkbox (which takes
 * Enter and Space itself), otherwise 'none'.
 *
 * Actions: { action: 'answer' | 'hangup' | 'mute' | 'hold' | 'delete' | 'call' }
 * and { action: 'dial' | 'dtmf', key }.
 */
export function keyAction(press, screen) {
  const { ctrlKey, shiftKey, altKey, metaKey, repeat } = press
  if (ctrlKey && shiftKey && !altKey && !metaKey) {
    // Ctrl+Shift with a letter never types text, so it works in fields too;
    // a held key does not toggle mute or hold over and over.
    if (repeat || screen.panel !== 'call') return null
    return callShortcut(shortcutLetter(press), screen.callState)
  }
  if (ctrlKey || altKey || metaKey || screen.focus === 'text') return null
  const { key } = press
  if (screen.panel === 'dialer') {
    if (key === 'Backspace') return { action: 'delete' }
    if (repeat) return null
    if (DIAL_KEYS.has(key)) return { action: 'dial', key }
    if (key === 'Enter' && screen.focus !== 'control') return { action: 'call' }
    return null
  }
  if (screen.panel === 'call' && screen.callState === 'active' && screen.dtmfOpen && !repeat && DTMF_KEYS.has(key)) {
    return { action: 'dtmf', key }
  }
  return null
}

/** Where the focus is, in keyAction's terms, from the focused element. */
export function focusKind(el) {
  if (!el || typeof el.tagName !== 'string') return 'none'
  const tag = el.tagName.toLowerCase()
  if (tag === 'textarea' || el.isContentEditable) return 'text'
  if (tag === 'input') {
    const type = (el.getAttribute('type') || 'text').toLowerCase()
    return ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(type) ? 'control' : 'text'
  }
  if (tag === 'button' || tag === 'select' || tag === 'a' || el.getAttribute('role') === 'button') return 'control'
  return 'none'
}
