// Ending the real shell in a call: the window manager's close button, SIGTERM
// and SIGINT all let the page hang up (BYE, or CANCEL while the far end
// rings) and unregister before the program exits 0, so the far end is not
// left in a silent call and the PBX keeps no registration of a phone that is
// gone. A page that never answers does not keep the program alive.
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { findWindow, x } from '../support/display.js'
import { waitFor } from '../support/pbx.js'
import { isRunning } from '../support/shell.js'
import { startShellCall } from '../support/shellCall.js'

// How long the shell gives its page to sign out, and what the test allows on
// top for a loaded machine to notice the process is gone.
const BOUND_MS = 2000
const SLACK_MS = 1500

let rig, pbx, screen, peer

// Each case ends a shell of its own, so the rig starts none.
beforeAll(async () => {
  rig = await startShellCall({ phones: ['102'], display: { windowManager: true }, shell: false })
  ;({ pbx, display: screen, peer } = rig)
}, 120_000)

afterAll(() => rig?.close())

async function startSignedInShell() {
  const statusFile = join(mkdtempSync(join(tmpdir(), 'corvane-status-')), 'status')
  const shell = await rig.openShell({ statusFile })
  return { shell, statusFile }
}

async function callPeer(shell) {
  await shell.dial('102')
  await peer.callState('incoming')
}

const gone = (pid) => !isRunning(pid)

const unregisterLines = () => pbx.kamailioLog().split('\n').filter((l) => /register sip:101@\S+ expires 0\b/.test(l)).length

// After the shell is gone, a call to its extension meets no stale contact:
// the PBX answers at once that the extension is not there.
async function expectExtensionGone() {
  const before = (await peer.state()).history.length
  await peer.op('call', '101')
  const state = await peer.until((s) => s.call === null && s.history.length > before, 'the call to 101 to fail')
  expect(state.history[0]).toMatchObject({ direction: 'out', outcome: 'Unavailable' })
}

const ends = {
  'the window manager closes the window': async () =>
    x(screen.display, 'wmctrl', ['-i', '-c', await findWindow(screen.display, 'Corvane Dialer')]),
  SIGTERM: (shell) => process.kill(shell.shellPid, 'SIGTERM'),
  SIGINT: (shell) => process.kill(shell.shellPid, 'SIGINT'),
}

describe('ending the shell', () => {
  it.each([
    { how: 'the window manager closes the window', answered: true, request: 'BYE' },
    { how: 'SIGTERM', answered: true, request: 'BYE' },
    { how: 'SIGINT', answered: false, request: 'CANCEL' },
  ])('$how: the peer gets a $request, the extension is unregistered, and the program exits 0', async ({ how, answered, request }) => {
    const { shell, statusFile } = await startSignedInShell()
    try {
      await callPeer(shell)
      if (answered) {
        await peer.op('answer')
        await peer.callState('active')
        await shell.untilConnected()
      }
      const unregistered = unregisterLines()
      const wireBefore = (await peer.wire()).length
      const start = Date.now()
      await ends[how](shell)
      const received = await waitFor(
        async () => (await peer.wire()).slice(wireBefore).find((m) => m.dir === 'in' && m.line.startsWith(`${request} `)),
        { timeout: BOUND_MS + SLACK_MS, message: `a ${request} at the peer` },
      )
      expect(received).toBeTruthy()
      await waitFor(() => gone(shell.shellPid), { timeout: BOUND_MS + SLACK_MS, message: 'the shell to exit' })
      expect(Date.now() - start).toBeLessThan(BOUND_MS + SLACK_MS)
      await waitFor(() => existsSync(statusFile), { message: 'the exit status' })
      expect(readFileSync(statusFile, 'utf8').trim()).toBe('0')
      expect(unregisterLines()).toBe(unregistered + 1)
      await peer.callState(null)
      await expectExtensionGone()
    } finally {
      await shell.close()
    }
  })

  it('still exits 0 within the bound when the page never answers', async () => {
    const { shell, statusFile } = await startSignedInShell()
    try {
      // A page stuck in a script for longer than the bound.
      await shell.execute(`window.corvaneDesktop = { prepareExit() { const end = Date.now() + 10000; while (Date.now() < end); } }`)
      const unregistered = unregisterLines()
      const start = Date.now()
      process.kill(shell.shellPid, 'SIGTERM')
      await waitFor(() => gone(shell.shellPid), { timeout: BOUND_MS + SLACK_MS, message: 'the shell to exit' })
      expect(Date.now() - start).toBeGreaterThanOrEqual(BOUND_MS - 100)
      await waitFor(() => existsSync(statusFile), { message: 'the exit status' })
      expect(readFileSync(statusFile, 'utf8').trim()).toBe('0')
      // The page was not asked in vain: it never signed out.
      expect(unregisterLines()).toBe(unregistered)
    } finally {
      await shell.close()
    }
  })
})
