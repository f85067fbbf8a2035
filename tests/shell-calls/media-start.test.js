// GStreamer in the real shell starts on a worker thread when the page first
// asks for a call, not before: an idle phone does not hold its registry. A
// peer connection the page asks for at once, in a new home whose plugin
// registry is still to be built, waits for it and then works; with the
// elements a call needs missing, the page still opens and idles without a
// word about them, a peer connection fails with a clear error, and the log
// says why in one line.
// Runs in the test namespace (scripts/in-testnet).
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startShellCall } from '../support/shellCall.js'

// Each case starts a shell of its own, in a new home.
let rig, noPlugins

// Creates a peer connection and an offer in the page; resolves its audio
// lines, or the error the page got.
const offer = (shell) =>
  shell.executeAsync(`const done = arguments[arguments.length - 1]
    const pc = new RTCPeerConnection()
    pc.createOffer()
      .then((o) => { pc.close(); done({ media: o.sdp.split('\\r\\n').filter((l) => l.startsWith('m=')) }) },
        (e) => { pc.close(); done({ error: e.name + ': ' + e.message }) })`)

beforeAll(async () => {
  rig = await startShellCall({
    pbx: false,
    async setUp({ own }) {
      noPlugins = mkdtempSync(join(tmpdir(), 'corvane-no-plugins-'))
      own(() => rmSync(noPlugins, { recursive: true, force: true }))
    },
    shell: false,
  })
}, 60_000)

afterAll(() => rig?.close())

describe('GStreamer started at the first call', () => {
  it('makes a peer connection asked for at once in a new home, once GStreamer is up', async () => {
    const shell = await rig.openShell({ signIn: null })
    try {
      const result = await offer(shell)
      expect(result.error).toBeUndefined()
      expect(result.media).toEqual([expect.stringMatching(/^m=audio /)])
    } finally {
      await shell.close()
    }
  }, 60_000)

  it('opens the page without the elements a call needs, and a peer connection fails saying so', async () => {
    // GStreamer itself starts, but finds no plugin at all.
    const env = { GST_PLUGIN_SYSTEM_PATH_1_0: noPlugins, GST_PLUGIN_PATH_1_0: noPlugins }
    const shell = await rig.openShell({ signIn: null, env })
    try {
      await shell.waitForPage('return !!document.querySelector(".login-form")', { what: 'the login card' })
      // Without plugins GStreamer starts within milliseconds, so a start
      // before any call would have logged by now.
      await new Promise((resolve) => setTimeout(resolve, 2000))
      expect(shell.driverLog).not.toMatch(/calls are off/)
      const result = await offer(shell)
      expect(result.error).toMatch(/^OperationError: calls are not available/)
      expect(shell.driverLog.match(/calls are off/g)).toHaveLength(1)
      expect(shell.driverLog).toMatch(/webrtcbin is missing/)
    } finally {
      await shell.close()
    }
  }, 60_000)
})
