import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'

// Integration and end-to-end tests start real servers, browsers and the shell:
// one file at a time, with generous limits for process start-up.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  test: {
    environment: 'node',
    include: ['**/*.test.js'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 90_000,
  },
})
