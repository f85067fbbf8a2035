// The users file of the local development PBX: one parser for the login
// server, the Kamailio subscriber table and the tests, so that all three
// always agree on who may sign in.
import { readFileSync, writeFileSync, mkdirSync, renameSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const defaultUsersFile = fileURLToPath(new URL('./users', import.meta.url))

const extensionPattern = /^[0-9A-Za-z_.-]{1,32}$/

/**
 * Reads the text of a users file into a list of
 * { username, password, displayName, extension }. A malformed line throws an
 * error naming the file and the line, so a typo never silently drops a user.
 */
export function parseUsers(text, source = 'users file') {
  const users = []
  const seen = new Set()
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim()
    if (line === '' || line.startsWith('#')) return
    const where = `${source}, line ${index + 1}`
    const match = /^(\S+)\s+(\S+)(?:\s+(.*))?$/.exec(line)
    if (!match) throw new Error(`${where}: expected "extension password display name"`)
    const [, extension, password, name = ''] = match
    if (!extensionPattern.test(extension)) {
      throw new Error(`${where}: extension "${extension}" may only hold letters, digits, "_", "." and "-"`)
    }
    if (seen.has(extension)) throw new Error(`${where}: extension ${extension} is listed twice`)
    seen.add(extension)
    users.push({ username: extension, password, displayName: name.trim(), extension })
  })
  if (users.length === 0) throw new Error(`${source}: no extensions found`)
  return users
}

export function readUsers(file = defaultUsersFile) {
  let text
  try {
    text = readFileSync(file, 'utf8')
  } catch (err) {
    throw new Error(`cannot read the users file ${file}: ${err.message}`)
  }
  return parseUsers(text, file)
}

// db_text keeps one row a line with ":" between columns; these characters
// would otherwise end a value early.
function escapeDbText(value) {
  return value.replace(/[\\:\n\r\t]/g, (c) => ({ '\\': '\\\\', ':': '\\:', '\n': '\\n', '\r': '\\r', '\t': '\\t' })[c])
}

/** The db_text tables that Kamailio's auth_db reads: subscriber and version. */
export function dbTextTables(users, domain) {
  const subscriber = ['id(int,auto) username(string) domain(string) password(string)']
  users.forEach((u, i) => {
    subscriber.push([i + 1, u.username, domain, u.password].map((v) => escapeDbText(String(v))).join(':'))
  })
  const version = ['id(int,auto) table_name(string) table_version(int)', '1:subscriber:7']
  return { subscriber: subscriber.join('\n') + '\n', version: version.join('\n') + '\n' }
}

/** Writes the tables into dir; each file is replaced whole, never half written. */
export function writeDbText(users, domain, dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 })
  for (const [name, text] of Object.entries(dbTextTables(users, domain))) {
    const target = join(dir, name)
    writeFileSync(`${target}.new`, text, { mode: 0o600 })
    renameSync(`${target}.new`, target)
  }
}

export function describeUsers(users) {
  const width = Math.max(...users.map((u) => u.extension.length), 9)
  return users.map((u) => `  ${u.extension.padEnd(width)}  ${u.password.padEnd(14)}  ${u.displayName}`).join('\n')
}

// Command line for devpbx/start:
//   node users.js db-text USERS DOMAIN DIR   write Kamailio's tables
//   node users.js list USERS                 print extensions and passwords
function main(argv) {
  const [command, file, ...rest] = argv
  if (command === 'db-text' && rest.length === 2) {
    writeDbText(readUsers(resolve(file)), rest[0], rest[1])
  } else if (command === 'list' && rest.length === 0) {
    process.stdout.write(describeUsers(readUsers(resolve(file))) + '\n')
  } else {
    throw new Error('usage: users.js db-text USERS DOMAIN DIR | users.js list USERS')
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2))
  } catch (err) {
    process.stderr.write(`${err.message}\n`)
    process.exit(1)
  }
}
