import { describe, expect, it } from 'vitest'
import { MEDIA_TIMEOUT_MS, lastHeard, mediaLost } from '../../src/phone/mediaWatch.js'

// Readings every 2 s, as the phone takes them: [received, held].
function run(readings) {
  let heard = null
  const lost = []
  readings.forEach(([received, held = false], i) => {
    const at = i * 2000
    heard = lastHeard(heard, { received, at, held })
    lost.push(mediaLost(heard, at))
  })
  return lost.indexOf(true)
}

const steps = (n, value, held) => Array.from({ length: n }, () => [value, held])
const silentReadings = MEDIA_TIMEOUT_MS / 2000

describe('whether a call still hears its far end', () => {
  it.each([
    { name: 'audio that flows', readings: [[10], [60], [110], [160]], lostAt: -1 },
    // The count last moved at the second reading.
    { name: 'a count that stops, from the timeout on', readings: [[10], ...steps(silentReadings + 1, 60)], lostAt: silentReadings + 1 },
    { name: 'one reading short of the timeout', readings: [[10], ...steps(silentReadings, 60)], lostAt: -1 },
    { name: 'a cut that heals before the timeout', readings: [[10], ...steps(10, 60), [70], ...steps(10, 70)], lostAt: -1 },
    { name: 'no inbound statistics at all', readings: steps(silentReadings + 1, null), lostAt: silentReadings },
    // The shell's engine forgets a source some seconds after its last packet.
    { name: 'a count that stops and then vanishes', readings: [[10], [60], ...steps(silentReadings, null)], lostAt: silentReadings + 1 },
    { name: 'silence while held', readings: [[10], ...steps(silentReadings * 2, 60, true)], lostAt: -1 },
    { name: 'silence after a hold ends counts from the resume', readings: [[10], ...steps(20, 60, true), ...steps(silentReadings + 1, 60)], lostAt: 20 + silentReadings },
    // A far end that restarts its stream (a transfer) counts from zero again.
    { name: 'a count that goes down', readings: [[500], [3], [40]], lostAt: -1 },
  ])('$name', ({ readings, lostAt }) => {
    expect(run(readings)).toBe(lostAt)
  })
})
