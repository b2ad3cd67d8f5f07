// The comparison engine as one classic script, for pages that take no module
// from us (the real window, through its driver); it sets window.__compare.
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const here = dirname(fileURLToPath(import.meta.url))

/** The script's text; run it in the page (it answers true). */
export async function engineScript() {
  const out = await mkdtemp(join(tmpdir(), 'quillmate-engine-script-'))
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      root: resolve(here, '..'),
      build: { outDir: out, emptyOutDir: false, minify: false, lib: { entry: join(here, 'compare-entry.ts'), formats: ['iife'], name: '__compareLib', fileName: () => 'engine.js' } },
    })
    return `${await readFile(join(out, 'engine.js'), 'utf8')}\nwindow.__compare = __compareLib; return true`
  } finally {
    await rm(out, { recursive: true, force: true })
  }
}
