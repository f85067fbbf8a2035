// One signed-in real shell and one browser phone that calls it, for the
// reachability tests and benchmark. The shell (extension 101) reaches the
// PBX over ws, which the tests cut; the browser phone (102) uses wss, so its
// own path stays whole and it can always call the shell. The shell sees a
// private system bus with a stand-in for logind.
import { startAudio } from '../support/audio.js'
import { startDisplay } from '../support/display.js'
import { startPbx, waitFor } from '../support/pbx.js'
import { pathTo, startSystemBus } from '../support/reachability.js'
import { makeHome, openShellSession } from '../support/shell.js'
import { startRig } from '../telephony/rig.js'

export async function startReachability() {
  const opened = []
  const keep = (thing) => {
    opened.push(thing)
    return thing
  }
  const close = async () => {
    for (const thing of opened.reverse()) await thing.close().catch(() => {})
  }
  try {
    const audio = await startAudio()
    keep({ close: () => audio.stop() })
    const pbx = await startPbx()
    keep({ close: () => pbx.close() })
    const display = await startDisplay()
    keep({ close: () => display.stop() })
    const bus = await startSystemBus()
    keep({ close: () => bus.stop() })
    const rig = keep(await startRig({ browsers: [{ frequency: 440, args: ['--ignore-certificate-errors'] }] }))
    const peer = rig.phones[0]
    const caller = pbx.user('102')
    await peer.page.evaluate((o) => window.corvane.start(o), {
      wsUrl: pbx.wssUrl, domain: pbx.domain, username: caller.username, password: caller.password,
      displayName: caller.username, extension: '102',
    })
    await peer.registered()
    const shell = await openShellSession({ display: display.display, env: { ...makeHome().env, ...audio.env, ...bus.env } })
    keep({ close: () => shell.close() })
    const path = pathTo(pbx.wsPort)
    keep({ close: () => path.restore() })
    await shell.signIn(pbx, '101', { online: false })
    const online = () => shell.execute('return !!document.querySelector(".status-pill.registered")')
    await waitFor(online, { timeout: 20_000, message: 'the shell "Online"' })

    // Registrations of the shell's extension that the PBX accepted so far.
    const registrations = () => pbx.kamailioLog().split('\n').filter((l) => /register sip:101@\S+ expires [1-9]/.test(l)).length

    return {
      shell, peer, pbx, bus, path, display, audio, online, registrations, close,
      /** Resolves the time at which the status first reads "Online" (polled every 50 ms). */
      async onlineAt({ timeout = 20_000 } = {}) {
        await waitFor(online, { timeout, interval: 50, message: 'the shell "Online"' })
        return Date.now()
      },
      /** Resolves the time at which the status no longer reads "Online". */
      async offlineAt({ timeout }) {
        await waitFor(async () => !(await online()), { timeout, interval: 250, message: 'the shell to leave "Online"' })
        return Date.now()
      },
      /** Resolves the time at which the PBX has accepted more than `count` registrations. */
      async registeredAt(count, { timeout = 20_000 } = {}) {
        await waitFor(() => registrations() > count, { timeout, interval: 50, message: 'a new registration of 101' })
        return Date.now()
      },
      /**
       * The browser phone calls the shell: resolves the time at which the
       * shell shows the incoming call, then the caller gives up and both
       * phones are idle again.
       */
      async ring({ timeout = 20_000 } = {}) {
        await peer.op('call', '101')
        try {
          await shell.waitForPage('return !!document.querySelector(".status-badge.incoming")', { what: 'the shell ringing', timeout, interval: 50 })
          return Date.now()
        } finally {
          await peer.op('hangup')
          await peer.callState(null)
          await shell.waitForPage('return !document.querySelector(".active-call-overlay")', { what: 'the shell idle', timeout: 20_000 })
        }
      },
    }
  } catch (err) {
    await close()
    throw err
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
