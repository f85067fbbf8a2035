// What a program and every process it started cost, read from /proc.
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'

// pid and all its descendants (WebKit's and Chromium's helper processes).
export function descendants(pid) {
  const children = new Map()
  for (const line of execFileSync('ps', ['-e', '-o', 'pid=,ppid=']).toString().trim().split('\n')) {
    const [p, pp] = line.trim().split(/\s+/).map(Number)
    if (!children.has(pp)) children.set(pp, [])
    children.get(pp).push(p)
  }
  const all = [pid]
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []))
  return all
}

// Proportional set size of the processes together, in MiB.
export function pssMiB(pids) {
  let kib = 0
  for (const pid of pids) {
    const file = `/proc/${pid}/smaps_rollup`
    if (!existsSync(file)) continue
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(file, 'utf8'))
    if (m) kib += Number(m[1])
  }
  return kib / 1024
}

// Memory that only these processes hold: their written pages (heap, stacks,
// relocated library data), in MiB. Unlike PSS it does not shrink when other
// programs on the machine happen to map the same libraries.
export function privateDirtyMiB(pids) {
  let kib = 0
  for (const pid of pids) {
    const file = `/proc/${pid}/smaps_rollup`
    if (!existsSync(file)) continue
    const m = /^Private_Dirty:\s+(\d+) kB/m.exec(readFileSync(file, 'utf8'))
    if (m) kib += Number(m[1])
  }
  return kib / 1024
}

// Where one process's memory goes: PSS and private dirty memory in KiB by
// mapping (a library's file, [heap], or [anon] for nameless mappings),
// largest PSS first. An empty list when the process is gone.
export function byMapping(pid) {
  let text
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8')
  } catch {
    return []
  }
  const sums = new Map()
  let entry = null
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line)
    if (head) {
      const name = head[1] || '[anon]'
      if (!sums.has(name)) sums.set(name, { name, pss: 0, dirty: 0 })
      entry = sums.get(name)
      continue
    }
    const field = /^(Pss|Private_Dirty):\s+(\d+) kB/.exec(line)
    if (field && entry) entry[field[1] === 'Pss' ? 'pss' : 'dirty'] += Number(field[2])
  }
  return [...sums.values()].sort((a, b) => b.pss - a.pss)
}

// The command a process runs, for labels.
export function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].split('/').pop()
  } catch {
    return String(pid)
  }
}
