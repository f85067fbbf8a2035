// A phone link puts its number on the keypad from outside the window, and the
// window comes to the front with it. An Enter that the user meant for the
// window they were typing in can then land on our keypad and call a number
// they never chose. So the Enter that calls a link's number must come after
// the user has seen it: once the number has been on screen in the focused,
// visible window for SEEN_AFTER_MS. The Call button and the keypad keep
// working at once; only the keyboard's Enter waits.

// Longer than a key press already on its way when the window took the focus,
// and than anyone takes to notice a window that came up unasked and react.
export const SEEN_AFTER_MS = 1000

/**
 * Whether Enter may call now. `shownAt`: when a link's number went on the
 * keypad, or null when none waits to be seen. `focusedSince`: since when the
 * window has had the focus and been visible, or null when it has not now.
 */
export function enterMayCall({ shownAt, focusedSince, now }) {
  if (shownAt === null) return true
  if (focusedSince === null) return false
  return now - Math.max(shownAt, focusedSince) >= SEEN_AFTER_MS
}

/**
 * Follows the window's focus and visibility for enterMayCall. Returns
 * { shown, enterMayCall, stop }: `shown()` when a link's number goes on the
 * keypad, `enterMayCall()` before Enter calls, and `stop()` removes the
 * listeners. The window, document and clock are given so tests can drive
 * them.
 */
export function watchLinkSight({ win = window, doc = document, now = () => performance.now() } = {}) {
  let shownAt = null
  let focusedSince = null
  const inSight = () => doc.hasFocus() && doc.visibilityState === 'visible'
  const follow = (event) => {
    if (event?.type === 'blur' || !inSight()) focusedSince = null
    else if (focusedSince === null) focusedSince = now()
  }
  follow()
  win.addEventListener('focus', follow)
  win.addEventListener('blur', follow)
  doc.addEventListener('visibilitychange', follow)
  return {
    shown() {
      shownAt = now()
    },
    enterMayCall() {
      follow()
      if (!enterMayCall({ shownAt, focusedSince, now: now() })) return false
      shownAt = null
      return true
    },
    stop() {
      win.removeEventListener('focus', follow)
      win.removeEventListener('blur', follow)
      doc.removeEventListener('visibilitychange', follow)
    },
  }
}
