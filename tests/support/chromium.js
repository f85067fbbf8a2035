// Test helpers for Debian's headless Chromium as a WebRTC peer: the launch
// flags that work on these machines, a fake microphone with a known tone, a
// static file server for built pages, browser bundles of our modules, and an
// in-page probe that measures what a MediaStream sounds like.
import { mkdtempSync, writeFileSync, rmSync, createReadStream, statSync, existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve, sep, extname } from 'node:path'
import { chromium } from 'playwright-core'

export const chromiumPath = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium'

/**
 * The bytes of a 16-bit mono PCM WAV file: a sine of frequency Hz that sounds
 * for onMs and then is silent for offMs, once (Chromium loops the file). A
 * tone that pauses lets a test hear both directions of one call, since the
 * echo canceller ducks the microphone while a steady far-end tone plays.
 */
export function toneWav({ frequency = 440, onMs = 1000, offMs = 1000, amplitude = 0.5, sampleRate = 48_000 } = {}) {
  const onSamples = Math.round((sampleRate * onMs) / 1000)
  const samples = onSamples + Math.round((sampleRate * offMs) / 1000)
  const data = Buffer.alloc(samples * 2)
  // A 5 ms fade at both ends of the tone keeps clicks out of the spectrum.
  const fade = Math.max(1, Math.round(sampleRate * 0.005))
  for (let i = 0; i < onSamples; i++) {
    const envelope = Math.min(1, i / fade, (onSamples - 1 - i) / fade)
    const value = amplitude * envelope * Math.sin((2 * Math.PI * frequency * i) / sampleRate)
    data.writeInt16LE(Math.round(value * 32767), i * 2)
  }
  const header = Buffer.alloc(44)
  header.write('RIFF', 0)
  header.writeUInt32LE(36 + data.length, 4)
  header.write('WAVE', 8)
  header.write('fmt ', 12)
  header.writeUInt32LE(16, 16) // size of the fmt chunk
  header.writeUInt16LE(1, 20) // PCM
  header.writeUInt16LE(1, 22) // mono
  header.writeUInt32LE(sampleRate, 24)
  header.writeUInt32LE(sampleRate * 2, 28) // bytes per second
  header.writeUInt16LE(2, 32) // bytes per frame
  header.writeUInt16LE(16, 34) // bits per sample
  header.write('data', 36)
  header.writeUInt32LE(data.length, 40)
  return Buffer.concat([header, data])
}

/** Writes toneWav(options) to file and returns file. */
export function writeToneWav(file, options) {
  writeFileSync(file, toneWav(options))
  return file
}

/**
 * The Chromium flags for headless WebRTC tests; audioFile feeds the fake
 * microphone. With fakeMicrophone false, the page captures from the sound
 * server (PULSE_SERVER and PULSE_SOURCE in the browser's environment pick it).
 */
export function chromiumArgs({ audioFile, fakeMicrophone = true } = {}) {
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--use-fake-ui-for-media-stream',
    ...(fakeMicrophone ? ['--use-fake-device-for-media-stream'] : []),
    '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required',
    // Raw addresses in candidates instead of .local names, which nothing
    // in a test namespace resolves.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ]
  if (audioFile && fakeMicrophone) args.push(`--use-file-for-fake-audio-capture=${audioFile}`)
  return args
}

/**
 * Launches Debian's Chromium through playwright-core. Its fake microphone
 * plays audioFile, or a tone of frequency Hz (1 s on, 1 s off) written to a
 * temporary file; with fakeMicrophone false it has the sound server's
 * microphone instead. Resolves the playwright Browser; browser.close() also
 * removes the temporary tone.
 */
export async function launchChromium({ audioFile, frequency = 440, tone = {}, args = [], fakeMicrophone = true, ...launchOptions } = {}) {
  if (!existsSync(chromiumPath)) {
    throw new Error(`Chromium not found at ${chromiumPath} (scripts/bootstrap test installs the chromium package)`)
  }
  let toneDir
  if (!audioFile && fakeMicrophone) {
    toneDir = mkdtempSync(join(tmpdir(), 'corvane-tone-'))
    audioFile = writeToneWav(join(toneDir, `tone-${frequency}.wav`), { frequency, ...tone })
  }
  let browser
  try {
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [...chromiumArgs({ audioFile, fakeMicrophone }), ...args],
      ...launchOptions,
    })
  } catch (err) {
    if (toneDir) rmSync(toneDir, { recursive: true, force: true })
    throw err
  }
  if (toneDir) browser.on('disconnected', () => rmSync(toneDir, { recursive: true, force: true }))
  return browser
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wav': 'audio/wav',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.map': 'application/json',
}

/**
 * Serves the files of dir over http://host:port (port 0: any free one);
 * "/" serves index.html. Resolves { url, port, close() }.
 */
export function serveStatic(dir, { host = '127.0.0.1', port = 0 } = {}) {
  const root = resolve(dir)
  const server = createServer((req, res) => {
    let path
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    } catch {
      res.writeHead(400).end('bad path')
      return
    }
    if (path.endsWith('/')) path += 'index.html'
    const file = resolve(root, `.${path}`)
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end('outside the served folder')
      return
    }
    let stat
    try {
      stat = statSync(file)
    } catch {
      res.writeHead(404).end('not found')
      return
    }
    if (!stat.isFile()) {
      res.writeHead(404).end('not found')
      return
    }
    res.writeHead(200, {
      'Content-Type': contentTypes[extname(file)] || 'application/octet-stream',
      'Content-Length': stat.size,
      'Cache-Control': 'no-store',
    })
    createReadStream(file).pipe(res)
  })
  return new Promise((resolvePromise, reject) => {
    server.on('error', reject)
    server.listen(port, host, () => {
      const actual = server.address().port
      const urlHost = host.includes(':') ? `[${host}]` : host
      resolvePromise({
        url: `http://${urlHost}:${actual}/`,
        port: actual,
        close: () => new Promise((done) => {
          server.close(() => done())
          server.closeAllConnections()
        }),
      })
    })
  })
}

/**
 * Bundles an ES module (and what it imports from node_modules) into one
 * classic script for a test page, with Vite. The module's exports become the
 * global `name`. Resolves the path of the written file.
 */
export async function bundleForBrowser({ entry, outDir, name, fileName = 'bundle.js' }) {
  const { build } = await import('vite')
  await build({
    configFile: false,
    logLevel: 'warn',
    root: outDir,
    build: {
      outDir,
      emptyOutDir: false,
      minify: false,
      lib: { entry: resolve(entry), formats: ['iife'], name, fileName: () => fileName },
    },
  })
  return join(outDir, fileName)
}

/**
 * Source of an in-page helper, window.corvaneAudio, to pass to
 * page.addInitScript({ content: audioProbeScript }) or page.evaluate.
 *
 * corvaneAudio.measure(stream, { ms, interval, loud }) listens to a
 * MediaStream for ms milliseconds and resolves
 *   { maxRms, meanRms, loudFraction, dominantHz, readings }
 * where dominantHz is the strongest frequency during the loudest reading.
 * Chromium's Web Audio hears a remote WebRTC stream only while that stream
 * plays in a media element, so the probe attaches it to a muted one.
 */
/** The samples of corvaneAudio.record's answer, as floats. */
export function samplesFromBase64(text) {
  const bytes = Buffer.from(text, 'base64')
  const out = new Float32Array(bytes.length / 2)
  for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(i * 2) / 32768
  return out
}

export const audioProbeScript = `
window.corvaneAudio = {
  async measure(stream, { ms = 2500, interval = 50, loud = 0.01 } = {}) {
    if (!stream || stream.getAudioTracks().length === 0) throw new Error('no audio track to measure')
    const context = new AudioContext()
    await context.resume()
    const element = document.createElement('audio')
    element.muted = true
    element.srcObject = stream
    element.play().catch(() => {})
    const source = context.createMediaStreamSource(stream)
    const analyser = context.createAnalyser()
    analyser.fftSize = 4096
    analyser.smoothingTimeConstant = 0
    source.connect(analyser)
    const samples = new Float32Array(analyser.fftSize)
    const spectrum = new Float32Array(analyser.frequencyBinCount)
    let maxRms = 0, sum = 0, readings = 0, loudReadings = 0, dominantHz = 0
    try {
      const end = performance.now() + ms
      while (performance.now() < end) {
        await new Promise((r) => setTimeout(r, interval))
        analyser.getFloatTimeDomainData(samples)
        let energy = 0
        for (const s of samples) energy += s * s
        const rms = Math.sqrt(energy / samples.length)
        readings += 1
        sum += rms
        if (rms > loud) loudReadings += 1
        if (rms > maxRms) {
          maxRms = rms
          analyser.getFloatFrequencyData(spectrum)
          let best = 1
          for (let i = 2; i < spectrum.length; i++) if (spectrum[i] > spectrum[best]) best = i
          dominantHz = (best * context.sampleRate) / analyser.fftSize
        }
      }
    } finally {
      source.disconnect()
      element.srcObject = null
      await context.close()
    }
    return { maxRms, meanRms: readings ? sum / readings : 0, loudFraction: readings ? loudReadings / readings : 0, dominantHz, readings }
  },
  // The stream's samples for ms at 48000 Hz, as base64 of 16-bit integers
  // (decode with samplesFromBase64), for an analysis of its own by the test.
  async record(stream, { ms = 4000 } = {}) {
    if (!stream || stream.getAudioTracks().length === 0) throw new Error('no audio track to record')
    const context = new AudioContext({ sampleRate: 48000 })
    await context.resume()
    const element = document.createElement('audio')
    element.muted = true
    element.srcObject = stream
    element.play().catch(() => {})
    const source = context.createMediaStreamSource(stream)
    const recorder = context.createScriptProcessor(4096, 1, 1)
    const blocks = []
    recorder.onaudioprocess = (e) => blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)))
    source.connect(recorder)
    recorder.connect(context.destination)
    try {
      await new Promise((r) => setTimeout(r, ms))
    } finally {
      source.disconnect()
      recorder.disconnect()
      element.srcObject = null
      await context.close()
    }
    const out = new Int16Array(blocks.reduce((n, b) => n + b.length, 0))
    let o = 0
    for (const b of blocks) for (const x of b) out[o++] = Math.max(-32768, Math.min(32767, Math.round(x * 32767)))
    let text = ''
    const bytes = new Uint8Array(out.buffer)
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
    return btoa(text)
  },
}
`
