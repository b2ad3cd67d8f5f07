import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The CMake build passes its own output folder; a plain `npm run build` writes dist/.
const outDir = process.env.QUILLMATE_UI_OUT || 'dist'
// Where problem reports go; the shell's content-security policy allows the same origin.
const reportEndpoint = process.env.QUILLMATE_REPORT_ENDPOINT || 'https://reports.dornwick-vantry.net'

// The mock backend is part of every mode but "production", the bundle the
// program embeds: the dev server, Vitest and `vite build --mode test` have it.
export default defineConfig(({ mode }) => ({
  plugins: [vue()],
  define: {
    __QUILLMATE_REPORT_ENDPOINT__: JSON.stringify(reportEndpoint),
    __QUILLMATE_MOCK__: JSON.stringify(mode !== 'production'),
  },
  base: './',
  build: {
    outDir,
    emptyOutDir: true,
    // The page runs under a strict content-security policy: no inline scripts or styles.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Fixtures made by FFmpeg take their time on a crowded machine.
    hookTimeout: 120_000,
    env: { TZ: 'UTC' },
  },
}))
