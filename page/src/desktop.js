// The page's side of the desktop app. The shell calls into the page through
// the hooks on `window.corvaneDesktop` (sign out before the program ends;
// tell the phone that the network changed or the machine woke up; put the
// number of a phone link on the keypad). In a plain browser nobody calls them.

import { cleanNumber } from './phone/callRules.js'

const HOOKS = 'corvaneDesktop'

/**
 * Offers `hooks` to the shell. Returns the function that takes them back,
 * which leaves hooks installed by someone else alone.
 */
export function offerDesktopHooks(hooks) {
  const offered = Object.freeze({ ...hooks })
  window[HOOKS] = offered
  return () => {
    if (window[HOOKS] === offered) delete window[HOOKS]
  }
}

// What the shell may say about the machine's network. The hook takes only
// these names; anything else is dropped.
export const NETWORK_EVENTS = Object.freeze(['network-changed', 'resumed'])

export function isNetworkEvent(value) {
  return typeof value === 'string' && NETWORK_EVENTS.includes(value)
}

// The shell has checked a link's number already; the page still takes only a
// short string and keeps what a keypad can send, like anything typed.
export const LINK_NUMBER_MAX = 64

/** The dialable number in `value`, or null when it is not one. */
export function linkNumber(value) {
  if (typeof value !== 'string' || value.length > LINK_NUMBER_MAX) return null
  return cleanNumber(value) || null
}

/**
 * Tells the shell what an incoming call does, so the desktop can show it
 * (a notification, the window's urgency hint) while the window is behind
 * others. `event` is what the phone reports; outside the shell nobody
 * listens and this does nothing.
 */
export function tellShellAboutCall(event) {
  const channel = window.webkit?.messageHandlers?.corvaneCalls
  if (!channel) return
  Promise.resolve()
    .then(() => channel.postMessage(JSON.stringify(event)))
    .catch((err) => console.warn('The desktop did not take the call event:', err?.message ?? String(err)))
}

// The desktop app's own settings, kept in local storage beside the page's
// other state. The shell acts on them (closing hides the window; an autostart
// entry) and learns them through its "corvaneDesktop" channel, which exists
// only in the desktop app: its presence is how the page knows where it runs.
export const DESKTOP_SETTINGS_KEY = 'corvane_desktop_settings'

export function desktopChannel() {
  return window.webkit?.messageHandlers?.corvaneDesktop ?? null
}

/**
 * { keepRunning, startAtLogin, doNotDisturb, autoAnswer }: each off unless
 * stored as true. The last two are the phone's and work in a browser too.
 */
export function readDesktopSettings() {
  let saved = null
  try {
    saved = JSON.parse(window.localStorage.getItem(DESKTOP_SETTINGS_KEY) ?? 'null')
  } catch {
    // An unreadable record reads as the defaults and is replaced on the next change.
  }
  return {
    keepRunning: saved?.keepRunning === true,
    startAtLogin: saved?.startAtLogin === true,
    doNotDisturb: saved?.doNotDisturb === true,
    autoAnswer: saved?.autoAnswer === true,
  }
}

export function saveDesktopSettings({ keepRunning, startAtLogin, doNotDisturb, autoAnswer }) {
  window.localStorage.setItem(DESKTOP_SETTINGS_KEY, JSON.stringify({ keepRunning, startAtLogin, doNotDisturb, autoAnswer }))
}

/**
 * Tells the shell what it acts on: the two desktop switches, and "Do not
 * disturb", which its tray menu shows and can flip. A refused or failed
 * message is logged and changes nothing else.
 */
export async function sendDesktopSettings(channel, { keepRunning, startAtLogin, doNotDisturb }) {
  try {
    await channel.postMessage(JSON.stringify({ op: 'settings', keepRunning, startAtLogin, doNotDisturb }))
  } catch (err) {
    console.warn('The desktop did not take the settings:', err?.message ?? String(err))
  }
}

// What the desktop's tray icon says about the phone. The shell takes only
// these names and words the tooltip itself.
export const PHONE_STATES = Object.freeze(['offline', 'connecting', 'online', 'failed', 'ringing', 'in-call'])

/** The one name for the phone's registration `status` and its `call`, if any. */
export function phoneStateName(status, call) {
  if (call?.state === 'incoming') return 'ringing'
  if (call) return 'in-call'
  if (status === 'registered') return 'online'
  if (status === 'connecting' || status === 'failed') return status
  return 'offline'
}

// The caller as the shell names it to the desktop (the media player's track):
// one line of at most this many characters.
export const CALLER_LINE_MAX = 64

/** `remote` without control characters, cut to CALLER_LINE_MAX characters; '' for none. */
export function callerLine(remote) {
  if (typeof remote !== 'string') return ''
  const line = remote.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim()
  return [...line].slice(0, CALLER_LINE_MAX).join('').trim()
}

/**
 * Tells the shell the phone's state and how many new voicemails wait, for the
 * tray's tooltip, and during a call who it is with, for the media keys' player;
 * a refused or failed message is logged and changes nothing else.
 */
export async function sendPhoneState(channel, phone, voicemail = 0, caller = '') {
  const message = { op: 'status', phone, voicemail }
  if (caller && (phone === 'ringing' || phone === 'in-call')) message.caller = caller
  try {
    await channel.postMessage(JSON.stringify(message))
  } catch (err) {
    console.warn('The desktop did not take the phone state:', err?.message ?? String(err))
  }
}
