import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  ConnectionKeeper, hintAction, CLOCK_JUMP_MS, HEARTBEAT_MS, KEEPALIVE_DEADLINE_MS, KEEPALIVE_INTERVAL_MS, RETRY_MS,
} from '../../src/phone/connectionKeeper.js'

// The agent's connection as the keeper sees it: open or not, the probes sent
// (each answered or failed by the test), and the renewals asked for. A
// renewal leaves the link down until the test says it connected.
function fakeLink() {
  const link = {
    up: true,
    probes: [],
    reconnects: [],
    refreshes: 0,
    connected: () => link.up,
    probe(settle) {
      const p = { settle, cancelled: false }
      link.probes.push(p)
      return () => {
        p.cancelled = true
      }
    },
    reconnect() {
      link.reconnects.push(Date.now())
      link.up = false
    },
    refreshCall() {
      link.refreshes += 1
    },
  }
  return link
}

let link
let keeper
let inCall
let warn

function startKeeper() {
  link = fakeLink()
  inCall = false
  keeper = ConnectionKeeper({ link, inCall: () => inCall })
  keeper.start()
  return keeper
}

// The library reports its new socket open.
function connects() {
  link.up = true
  keeper.connected()
}

const answerAll = () => link.probes.forEach((p) => p.settle(true))

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-03-01T10:00:00.000Z'))
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  keeper?.stop()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('hints from the desktop', () => {
  it.each([
    { hint: 'network-changed', inCall: false, action: 'reconnect' },
    { hint: 'resumed', inCall: false, action: 'reconnect' },
    { hint: 'network-changed', inCall: true, action: 'probe' },
    { hint: 'resumed', inCall: true, action: 'probe' },
    { hint: 'suspending', inCall: false, action: null },
    { hint: '', inCall: false, action: null },
    { hint: undefined, inCall: false, action: null },
    { hint: { toString: () => 'resumed' }, inCall: false, action: null },
  ])('$hint with a call $inCall: $action', ({ hint, inCall: calling, action }) => {
    expect(hintAction(hint, { inCall: calling })).toBe(action)
  })
})

describe('a call whose path may have changed', () => {
  // What happens, in order, and how often the call is renegotiated.
  it.each([
    { name: 'a hint in a call whose connection answers', calling: true, steps: ['hint', 'answer'], refreshes: 1, reconnects: 0 },
    { name: 'a hint in a call whose connection is dead', calling: true, steps: ['hint', 'fail', 'connect'], refreshes: 1, reconnects: 1 },
    { name: 'a hint in a call, the deadline passing', calling: true, steps: ['hint', 'deadline', 'connect'], refreshes: 1, reconnects: 1 },
    { name: 'a hint while a keep-alive is already out', calling: true, steps: ['interval', 'hint', 'answer'], refreshes: 1, reconnects: 0 },
    { name: 'a plain keep-alive in a call', calling: true, steps: ['interval', 'answer'], refreshes: 0, reconnects: 0 },
    { name: 'a connection lost by itself in a call', calling: true, steps: ['connect'], refreshes: 1, reconnects: 0 },
    { name: 'a hint without a call', calling: false, steps: ['hint', 'connect'], refreshes: 0, reconnects: 1 },
    { name: 'a call that ended before the answer', calling: true, steps: ['hint', 'hang up', 'answer'], refreshes: 0, reconnects: 0 },
  ])('$name: $refreshes renegotiation(s)', ({ calling, steps, refreshes, reconnects }) => {
    startKeeper()
    inCall = calling
    for (const step of steps) {
      if (step === 'hint') keeper.hint('network-changed')
      if (step === 'interval') vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
      if (step === 'answer') answerAll()
      if (step === 'fail') link.probes.at(-1).settle(false)
      if (step === 'deadline') vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS)
      if (step === 'connect') connects()
      if (step === 'hang up') inCall = false
    }
    expect(link.refreshes).toBe(refreshes)
    expect(link.reconnects).toHaveLength(reconnects)
    // A later keep-alive answer alone does not renegotiate again.
    inCall = calling
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    answerAll()
    expect(link.refreshes).toBe(refreshes)
  })
})

describe('keep-alive', () => {
  it('a silent path is noticed within 45 s: no answer by the deadline renews the connection', () => {
    startKeeper()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    expect(link.probes).toHaveLength(1)
    vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS - 1)
    expect(link.reconnects).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(link.reconnects).toHaveLength(1)
    expect(link.reconnects[0] - new Date('2026-03-01T10:00:00.000Z').getTime()).toBeLessThanOrEqual(45_000)
    expect(link.probes[0].cancelled).toBe(true)
    expect(warn).toHaveBeenCalledWith('[SIP] Reconnecting:', 'no answer to the keep-alive')
  })

  it.each([
    { name: 'a success', answer: true, reconnects: 0 },
    { name: 'an error answer of the registrar', answer: true, reconnects: 0 },
    { name: 'a transport that cannot carry it', answer: false, reconnects: 1 },
  ])('a probe settled by $name renews the connection $reconnects times', ({ answer, reconnects }) => {
    startKeeper()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    link.probes[0].settle(answer)
    expect(link.reconnects).toHaveLength(reconnects)
    // Neither a late second word about the same probe nor its deadline
    // changes anything.
    link.probes[0].settle(!answer)
    connects()
    vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS)
    expect(link.reconnects).toHaveLength(reconnects)
  })

  it('a healthy connection gets one probe per interval and is never renewed', () => {
    startKeeper()
    for (let i = 0; i < 4; i++) {
      vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
      answerAll()
    }
    expect(link.probes).toHaveLength(4)
    expect(link.reconnects).toHaveLength(0)
  })

  it('sends no probe while the connection is down', () => {
    startKeeper()
    link.up = false
    vi.advanceTimersByTime(3 * KEEPALIVE_INTERVAL_MS)
    expect(link.probes).toHaveLength(0)
  })
})

describe('renewing the connection', () => {
  it('replaces an attempt that has not connected every RETRY_MS, and stops once one connects', () => {
    startKeeper()
    keeper.hint('network-changed')
    expect(link.reconnects).toHaveLength(1)
    vi.advanceTimersByTime(3 * RETRY_MS)
    expect(link.reconnects).toHaveLength(4)
    connects()
    vi.advanceTimersByTime(3 * RETRY_MS)
    expect(link.reconnects).toHaveLength(4)
  })

  it('a connection the library lost gets an attempt of the phone when the library has none open within RETRY_MS', () => {
    startKeeper()
    link.up = false
    keeper.lost()
    vi.advanceTimersByTime(RETRY_MS - 1)
    expect(link.reconnects).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(link.reconnects).toHaveLength(1)
  })

  it('a connection the library reopened by itself needs nothing more', () => {
    startKeeper()
    link.up = false
    keeper.lost()
    connects()
    vi.advanceTimersByTime(2 * RETRY_MS)
    expect(link.reconnects).toHaveLength(0)
  })

  it.each([
    { name: 'outside a call the network change renews at once', calling: false, answer: null, reconnects: 1 },
    { name: 'in a call a probe that is answered keeps the connection', calling: true, answer: true, reconnects: 0 },
    { name: 'in a call a probe that fails renews it', calling: true, answer: false, reconnects: 1 },
  ])('$name', ({ calling, answer, reconnects }) => {
    startKeeper()
    inCall = calling
    keeper.hint('network-changed')
    if (answer !== null) {
      expect(link.probes).toHaveLength(1)
      link.probes[0].settle(answer)
    }
    expect(link.reconnects).toHaveLength(reconnects)
  })
})

describe('a keep-alive still out when the connection is renewed', () => {
  // The renewal cancels the probe, but the old socket's end may still reach
  // it afterwards, before or while the next probe is out: that word is about
  // a connection that is gone and must change nothing.
  it.each([
    { name: 'a desktop hint, its probe failing late', renew: 'hint', late: false, when: 'before the new connection' },
    { name: 'a desktop hint, its probe answered late', renew: 'hint', late: true, when: 'before the new connection' },
    { name: 'a desktop hint, its probe failing during the next one', renew: 'hint', late: false, when: 'during the next probe' },
    { name: 'a desktop hint, its probe answered during the next one', renew: 'hint', late: true, when: 'during the next probe' },
    { name: 'a clock jump, its probe failing during the next one', renew: 'freeze', late: false, when: 'during the next probe' },
  ])('$name', ({ renew, late, when }) => {
    startKeeper()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    expect(link.probes).toHaveLength(1)
    const old = link.probes[0]
    if (renew === 'hint') keeper.hint('network-changed')
    else {
      vi.setSystemTime(Date.now() + 2 * CLOCK_JUMP_MS)
      vi.advanceTimersByTime(HEARTBEAT_MS)
    }
    expect(link.reconnects).toHaveLength(1)
    expect(old.cancelled).toBe(true)
    if (when === 'before the new connection') old.settle(late)
    connects()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    expect(link.probes).toHaveLength(2)
    if (when === 'during the next probe') old.settle(late)
    expect(link.reconnects).toHaveLength(1)
    // The next probe keeps its own deadline, to the millisecond.
    vi.advanceTimersByTime(KEEPALIVE_DEADLINE_MS - 1)
    expect(link.reconnects).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(link.reconnects).toHaveLength(2)
    expect(link.probes[1].cancelled).toBe(true)
  })
})

describe('sleep and frozen processes', () => {
  it.each([
    { name: 'a two-minute freeze', frozenMs: 120_000, reconnects: 1 },
    { name: 'a gap the heartbeat allows for', frozenMs: CLOCK_JUMP_MS, reconnects: 0 },
    { name: 'a gap just beyond what the heartbeat allows for', frozenMs: CLOCK_JUMP_MS + 1, reconnects: 1 },
  ])('$name: renewed $reconnects times on the first heartbeat after it', ({ frozenMs, reconnects }) => {
    startKeeper()
    // The wall clock moves while no timer runs, as after SIGCONT or a resume.
    vi.setSystemTime(Date.now() + frozenMs)
    vi.advanceTimersByTime(HEARTBEAT_MS)
    expect(link.reconnects).toHaveLength(reconnects)
  })
})

describe('ownership', () => {
  it('stop releases every timer and the probe in flight, and later hints do nothing', () => {
    startKeeper()
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS)
    keeper.stop()
    expect(link.probes[0].cancelled).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
    keeper.hint('network-changed')
    link.probes[0].settle(false)
    expect(link.reconnects).toHaveLength(0)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stop during a renewal leaves no retry behind', () => {
    startKeeper()
    keeper.hint('resumed')
    keeper.stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
