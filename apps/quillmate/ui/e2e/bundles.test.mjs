// The bundle the program embeds carries no mock backend; the test bundle
// (Vite's "test" mode) does. The mock's demo library is the witness: its
// words and home folder exist nowhere else in the page.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const MOCK_ONLY = ['Saltwater', '/home/sam']

function scripts(dir) {
  const out = []
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true }))
    if (entry.isFile() && entry.name.endsWith('.js')) out.push(readFileSync(join(entry.parentPath ?? entry.path, entry.name), 'utf8'))
  return out.join('\n')
}

test('the embedded bundle has no mock backend, the test bundle has one', () => {
  const embedded = scripts(process.env.QUILLMATE_UI_DIST)
  const testing = scripts(process.env.QUILLMATE_UI_TEST_DIST)
  assert.ok(embedded.length > 0 && testing.length > 0)
  for (const text of MOCK_ONLY) {
    assert.equal(embedded.includes(text), false, `the embedded bundle holds ${text}`)
    assert.equal(testing.includes(text), true, `the test bundle lacks ${text}`)
  }
})
