// Prints the shell's figures: executable size, the page's compressed bytes,
// and over several runs (medians) the time from start to the painted page and
// the memory (PSS) of the shell with its WebKit processes at idle.
//
//   node bench/shell.js [runs]        (needs a build in build/ and Xvfb)
import { statSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'
import { startDisplay, findWindow, capture } from '../tests/support/display.js'
import { launchShell, makeHome, buildDir, shellBinary } from '../tests/support/shell.js'
import { descendants, pssMiB } from './processes.js'

const runs = Number(process.argv[2] || 5)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`

function pageBytes(dir) {
  let raw = 0
  let packed = 0
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue
    const data = readFileSync(join(entry.parentPath ?? entry.path, entry.name))
    raw += data.length
    packed += brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
  }
  return { raw, packed }
}

function colours(shot) {
  const seen = new Set()
  for (let y = 0; y < shot.height; y += 4) for (let x = 0; x < shot.width; x += 4) seen.add(shot.at(x, y).join())
  return seen.size
}

const screen = await startDisplay()
const paintMs = []
const pss = []
try {
  for (let i = 0; i < runs; i++) {
    const started = performance.now()
    const shell = launchShell({ display: screen.display, env: makeHome().env })
    const id = await findWindow(screen.display, 'Corvane Dialer')
    while (colours(await capture(screen.display, id)) <= 20) await new Promise((r) => setTimeout(r, 10))
    paintMs.push(performance.now() - started)
    await new Promise((r) => setTimeout(r, 3000))
    pss.push(pssMiB(descendants(shell.proc.pid)))
    await shell.stop()
  }
} finally {
  await screen.stop()
}

const page = pageBytes(join(buildDir, 'page', 'dist'))
console.log(`executable            ${kib(statSync(shellBinary).size)}`)
console.log(`page files            ${kib(page.raw)} raw, ${kib(page.packed)} Brotli-compressed`)
console.log(`start to painted page median ${median(paintMs).toFixed(0)} ms over ${runs} runs (${paintMs.map((v) => v.toFixed(0)).join(', ')})`)
console.log(`PSS at idle (shell + WebKit processes) median ${median(pss).toFixed(1)} MiB (${pss.map((v) => v.toFixed(1)).join(', ')})`)
