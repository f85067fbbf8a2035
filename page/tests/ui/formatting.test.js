import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { normalizeServerUrl } from '../../src/login.js'
import { formatCallTimer, formatDuration, formatTime } from '../../src/format.js'

describe('normalizeServerUrl', () => {
  it.each([
    { value: 'https://pbx.example.com', base: 'https://pbx.example.com' },
    { value: '  https://pbx.example.com//  ', base: 'https://pbx.example.com' },
    { value: 'pbx.example.com', base: 'https://pbx.example.com' },
    { value: 'pbx.example.com/', base: 'https://pbx.example.com' },
    { value: 'acme', base: 'https://acme.corvane.cloud' },
    { value: ' acme ', base: 'https://acme.corvane.cloud' },
    { value: 'HTTPS://pbx.example.com', base: 'https://HTTPS://pbx.example.com' },
    { value: 'Http://pbx', base: 'https://Http://pbx.corvane.cloud' },
    { value: 'http://127.0.0.1:8088', base: 'http://127.0.0.1:8088' },
    { value: 'https://pbx.example.com/tenant/7/', base: 'https://pbx.example.com/tenant/7' },
    { value: '10.0.0.5:8088', base: 'https://10.0.0.5:8088' },
    { value: '', base: 'https://corvane.cloud' },
    { value: '/', base: 'https://corvane.cloud' },
    { value: ' /// ', base: 'https://corvane.cloud' },
    { value: null, base: 'https://corvane.cloud' },
    { value: undefined, base: 'https://corvane.cloud' },
  ])('$value -> $base', ({ value, base }) => {
    expect(normalizeServerUrl(value)).toBe(base)
  })
})

describe('formatDuration', () => {
  it.each([
    [null, '0s'],
    [undefined, '0s'],
    [0, '0s'],
    [-5, '0s'],
    [1, '1s'],
    [42, '42s'],
    [59, '59s'],
    [60, '1m 0s'],
    [75, '1m 15s'],
    [3600, '60m 0s'],
    [3725, '62m 5s'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text)
  })
})

describe('formatTime', () => {
  const savedTz = process.env.TZ
  beforeAll(() => { process.env.TZ = 'UTC' })
  afterAll(() => { process.env.TZ = savedTz })

  it.each([
    ['2026-12-13T09:05:30.000Z', /^0?9[:.]05(\s?[AP]M)?$/i],
    ['2026-12-13T21:47:59.999Z', /^(21[:.]47|0?9[:.]47\s?PM)$/i],
  ])('%s shows hour and minute without seconds', (at, shape) => {
    expect(formatTime(at)).toMatch(shape)
  })

  it.each([null, undefined, '', 'not a time', '2026-13-45T99:00:00Z'])('%s gives no text', (at) => {
    expect(formatTime(at)).toBe('')
  })
})

describe('call timer', () => {
  const start = Date.UTC(2026, 11, 13, 10, 0, 0)
  it.each([
    { call: null, elapsed: 5000, text: '00:00' },
    { call: { state: 'calling', startedAt: null }, elapsed: 5000, text: '00:00' },
    { call: { state: 'ringing', startedAt: start }, elapsed: 5000, text: '00:00' },
    { call: { state: 'active', startedAt: null }, elapsed: 5000, text: '00:00' },
    { call: { state: 'active', startedAt: start }, elapsed: 0, text: '00:00' },
    { call: { state: 'active', startedAt: start }, elapsed: 999, text: '00:00' },
    { call: { state: 'active', startedAt: start }, elapsed: 9_500, text: '00:09' },
    { call: { state: 'active', startedAt: start }, elapsed: 62 * 60_000 + 5_000, text: '62:05' },
    { call: { state: 'active', startedAt: start }, elapsed: 100 * 60_000, text: '100:00' },
  ])('$call.state after $elapsed ms reads $text', ({ call, elapsed, text }) => {
    expect(formatCallTimer(call, start + elapsed)).toBe(text)
  })
})
