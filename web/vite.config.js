import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))
const sharedDir = here('./shared/')

// Everything both pages need (the Vue runtime, the bridge and bundler helpers)
// goes into one module, so each page ships exactly one script of its own.
function chunkFor(id) {
  // Libraries only the main page uses stay in its own script, so that the
  // wallpaper page does not load them.
  if (/\/node_modules\/(@headlessui|@tanstack|focus-trap|tabbable)\//.test(id)) {
    return undefined
  }
  if (id.includes('/node_modules/') || id.startsWith('\0') || id.startsWith(sharedDir)) {
    return 'runtime'
  }
  return undefined
}

export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The web views we target support <link rel="modulepreload">; the polyfill
    // would only add code to every page.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: here('./index.html'),
        wallpaper: here('./wallpaper.html'),
      },
      output: {
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    // The first test of a file loads the whole page; on a loaded machine that alone can take
    // seconds.
    testTimeout: 30000,
  },
})
