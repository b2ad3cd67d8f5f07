import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'

const SRC = join(__dirname, '..', 'src')
const components = (readdirSync(SRC, { recursive: true }) as string[]).filter((f) => f.endsWith('.vue'))

describe('component styles', () => {
  // A global rule in one component reaches every other: the pairing steps once
  // stacked the comparison's bar-step keys.
  it.each(components)('%s keeps its rules to itself', (file) => {
    const text = readFileSync(join(SRC, file), 'utf8')
    const blocks = [...text.matchAll(/<style\b([^>]*)>/g)].map((m) => m[1]!.trim())
    expect(blocks.filter((attrs) => !/\bscoped\b/.test(attrs))).toEqual([])
  })
})
