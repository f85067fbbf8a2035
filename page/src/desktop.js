// The page's side of the desktop app. The shell calls into the page through
// the hooks on `window.corvaneDesktop` (sign out before the program ends;
// tell the phone that the network changed or the machine woke up). In a
// plain browser nobody calls them.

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
