// Decoding on contexts of their own: the buffers are the ones the playing
// context decodes itself, sample for sample, and play through it unchanged.
import { after, test } from 'node:test'
import { join } from 'node:path'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { closePage } from './harness.mjs'
import { SWEEP, enginePages, makeListeningCopy } from './compare-page.mjs'
import { DECODERS_CHECK, assertSameBuffers } from './compare-decoders-check.mjs'

let dir
const open = enginePages(async () => {
  dir = await mkdtemp(join(tmpdir(), 'quillmate-decoders-'))
  await makeListeningCopy(join(dir, 'sweep.m4a'), SWEEP, 8)
  return { 'sweep.m4a': join(dir, 'sweep.m4a') }
})
after(() => (dir ? rm(dir, { recursive: true, force: true }) : undefined))

test('pieces decoded on the decoding contexts equal pieces decoded on the playing context, and render unchanged', async () => {
  const session = await open()
  try {
    assertSameBuffers(await session.page.evaluate(`(${DECODERS_CHECK})('sweep.m4a')`))
  } finally {
    await closePage(session)
  }
})
