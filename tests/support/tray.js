// A tray on the test's session bus: sn-watcher.py owns the StatusNotifierItem
// watcher's name and reads and clicks registered items as a desktop's tray
// would. Every line it prints is kept, so a test can wait for registrations
// that came before it looked.
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { waitFor } from './display.js'

const script = fileURLToPath(new URL('./sn-watcher.py', import.meta.url))

/** Starts the watcher on the bus of `env`. Resolves { lines, until(test), ask(command), stop() }. */
export async function startTray({ env }) {
  // /usr/bin/python3: the first python3 on PATH may have no gi module.
  const proc = spawn('/usr/bin/python3', [script], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] })
  const lines = []
  let partial = ''
  let stderr = ''
  proc.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n')
    partial = parts.pop()
    for (const part of parts) if (part.trim()) lines.push(JSON.parse(part))
  })
  proc.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolve) => proc.on('exit', resolve))

  const until = (test, what) => waitFor(() => lines.find(test), { what, timeout: 15_000 })
  const tray = {
    lines,
    until,
    /** Sends a command and resolves the next line printed after it. */
    async ask(command) {
      const seen = lines.length
      proc.stdin.write(`${command}\n`)
      const answer = await waitFor(() => lines[seen], { what: `the tray's answer to ${command}`, timeout: 15_000 })
      if (answer.error) throw new Error(`tray ${command}: ${answer.error}`)
      return answer
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.stdin.end()
        proc.kill('SIGTERM')
        await exited
      }
    },
  }
  try {
    await until((l) => l.ready, 'the tray watcher')
  } catch (err) {
    await tray.stop()
    throw new Error(`${err.message}: ${stderr.trim()}`)
  }
  return tray
}
