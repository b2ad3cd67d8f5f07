// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest'
import FirstRun from '../src/views/FirstRun.vue'
import SongDetail from '../src/views/SongDetail.vue'
import type { ReviewItem } from '../src/types'
import { idle, library, song } from './fixtures'
import { mountWith, settle, text } from './mount'

let unmount = () => {}
afterEach(() => unmount())

describe('first-run screen', () => {
  it('counts the files listened to out of all found', async () => {
    const m = await mountWith(FirstRun, { status: async () => ({ ...idle, phase: 'processing', queued: 88, done: 2 }) })
    unmount = m.unmount
    await settle()
    expect(text(m.root.querySelector('[role=status]'))).toBe('Listening: 2 of 90 files, newest first')
  })
})

describe('the review column', () => {
  const item: ReviewItem = { id: 'check:k2', kind: 'check', assetKey: 'k2', songId: 's1', targetSongId: null, score: 0.6, message: 'Is “v k2” a version of Song s1?' }
  it.each([
    ['items listed, none selected', [item], 'Pick an item'],
    ['no items', [], 'Nothing to check'],
  ])('%s', async (_n, review, heading) => {
    const m = await mountWith(SongDetail, { library: async () => library([song('s1', ['k1', 'k2'])], review) })
    unmount = m.unmount
    m.store.go('check')
    await settle()
    expect(text(m.root.querySelector('h2'))).toBe(heading)
  })
})
