import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { securityPolicy } from './securityPolicy.js'

const root = fileURLToPath(new URL('.', import.meta.url))

// The shell embeds whatever lands in outDir; CMake passes its own build folder
// through CORVANE_PAGE_OUT so that a build never writes into the source tree.
export default defineConfig({
  root,
  base: '/',
  plugins: [vue(), securityPolicy()],
  build: {
    outDir: process.env.CORVANE_PAGE_OUT || fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
})
