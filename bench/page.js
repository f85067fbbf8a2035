#!/usr/bin/env node
// Prints the page's figures (asserts nothing):
//   - script and stylesheet sizes of the production build, raw and Brotli
//     (quality 11, as the shell stores them), plus fonts and image;
//   - time from the start of the page load to the login card painted, in a
//     fresh Chromium context each run (medians);
//   - time from pressing "Connect Extension" to the header reading "Online"
//     against the local PBX (medians).
//
// Run inside the test namespace:  scripts/in-testnet node bench/page.js [runs]
import { readdirSync, readFileSync, rmSync } from 'node:fs'
import { extname, join } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'
import { buildPage, openApp, startStack, VIEWPORT } from '../tests/ui/appDriver.js'

const runs = Number(process.argv[2] || 7)

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}
const kib = (n) => `${(n / 1024).toFixed(1).padStart(7)} KiB`
const ms = (v) => `${v.toFixed(0).padStart(5)} ms`
const spread = (values) => `median ${ms(median(values))}   min ${ms(Math.min(...values))}   max ${ms(Math.max(...values))}   (${values.length} runs)`

function sizes(dir) {
  const groups = { script: ['.js'], stylesheet: ['.css'], fonts: ['.woff2', '.woff'], images: ['.png', '.svg'], document: ['.html'] }
  const files = [join(dir, 'index.html'), ...readdirSync(join(dir, 'assets')).map((f) => join(dir, 'assets', f))]
  console.log('Page build sizes (raw / Brotli q11)')
  let totalRaw = 0
  let totalBr = 0
  for (const [name, exts] of Object.entries(groups)) {
    let raw = 0
    let br = 0
    for (const file of files.filter((f) => exts.includes(extname(f)))) {
      const bytes = readFileSync(file)
      raw += bytes.length
      br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
    }
    totalRaw += raw
    totalBr += br
    console.log(`  ${name.padEnd(11)} ${kib(raw)}   ${kib(br)}`)
    if (name === 'script') {
      // The entry script paints the login card; the phone's chunk (the SIP library) loads at login.
      for (const file of files.filter((f) => extname(f) === '.js')) {
        const bytes = readFileSync(file)
        const br1 = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
        console.log(`    ${file.split('/').pop().replace(/-[\w-]{8}\.js$/, '.js').padEnd(20)}${kib(bytes.length)}   ${kib(br1)}`)
      }
    }
  }
  console.log(`  ${'all files'.padEnd(11)} ${kib(totalRaw)}   ${kib(totalBr)}`)
}

// In the page from its first script on: the time (since the navigation
// started) of the first animation frame after the login card is in the DOM,
// which is when it is painted.
const cardPaintProbe = `
window.__cardPainted = new Promise((resolve) => {
  const seen = () => {
    if (!document.querySelector('.login-card')) return false
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))
    return true
  }
  new MutationObserver((_, observer) => { if (seen()) observer.disconnect() })
    .observe(document, { childList: true, subtree: true })
})
`

async function cardPaint(stack) {
  const times = []
  const fcp = []
  for (let i = 0; i < runs; i++) {
    const context = await stack.browser.newContext({ viewport: VIEWPORT })
    await context.addInitScript({ content: cardPaintProbe })
    const page = await context.newPage()
    await page.goto(stack.site.url)
    times.push(await page.evaluate(() => window.__cardPainted))
    fcp.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN))
    await context.close()
  }
  console.log('Page load to login card painted')
  console.log(`  card painted         ${spread(times)}`)
  if (fcp.every(Number.isFinite)) console.log(`  first contentful     ${spread(fcp)}`)
}

async function connectToOnline(stack) {
  const times = []
  for (let i = 0; i < runs; i++) {
    const app = await openApp(stack)
    const user = stack.pbx.user(101)
    const inputs = app.page.locator('.form-input')
    await inputs.nth(0).fill(stack.pbx.loginBase)
    await inputs.nth(1).fill(user.username)
    await inputs.nth(2).fill(user.password)
    await app.page.locator('.accent-checkbox').setChecked(false)
    const elapsed = await app.page.evaluate(() => new Promise((resolve, reject) => {
      const start = performance.now()
      const deadline = setTimeout(() => reject(new Error('not Online within 20 s')), 20_000)
      const check = () => {
        if (document.querySelector('.status-pill')?.textContent.includes('Online')) {
          clearTimeout(deadline)
          resolve(performance.now() - start)
        } else {
          requestAnimationFrame(check)
        }
      }
      document.querySelector('.btn-primary').click()
      check()
    }))
    times.push(elapsed)
    await app.close()
  }
  console.log('"Connect Extension" to "Online" (local PBX, ws on 127.0.0.1; includes the 500 ms state copy)')
  console.log(`  online               ${spread(times)}`)
}

const pageDir = await buildPage()
try {
  sizes(pageDir)
  const stack = await startStack({ pageDir })
  try {
    await cardPaint(stack)
    await connectToOnline(stack)
  } finally {
    await stack.close()
  }
} finally {
  rmSync(pageDir, { recursive: true, force: true })
}
