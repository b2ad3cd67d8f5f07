// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest'
import FirstRun from '../src/views/FirstRun.vue'
import FoldersView from '../src/views/FoldersView.vue'
import { audioFilesText, problemsIn } from '../src/lib/problems'
import type { ScanError } from '../src/types'
import { folder, idle } from './fixtures'
import { mountWith, text } from './mount'

let unmount = () => {}
afterEach(() => unmount())

const problem = (path: string): ScanError => ({ path, message: 'not an audio file: it is empty' })

describe('problem files of a folder', () => {
  const errors = [
    problem('/home/sam/A/Broken take.wav'),
    problem('/home/sam/A/Old/Cut short.wav'),
    problem('/home/sam/AB/Other.wav'),
    problem('/home/sam/B/Empty.flac'),
  ]
  it.each([
    ['at any depth, never in a folder whose name only begins the same', '/home/sam/A', 2],
    ['a path given with its trailing slash', '/home/sam/A/', 2],
    ['a folder inside another counts its own', '/home/sam/A/Old', 1],
    ['none', '/home/sam/C', 0],
    ['the root holds all', '/', 4],
  ])('%s', (_n, path, count) => {
    expect(problemsIn({ path }, errors)).toBe(count)
  })

  it.each([
    [20, 0, '20 audio files'],
    [22, 3, '22 audio files, including 3 problem files'],
    [1, 1, '1 audio file, including 1 problem file'],
  ])('%i audio files with %i problems read "%s"', (audio, problems, words) => {
    expect(audioFilesText(audio, problems)).toBe(words)
  })
})

// Folder A as a producer checks it: 22 files named as audio, 19 read into
// the library, 3 that can't be (one damaged, two the scan refuses).
describe('the folder views count the problem files among the audio files', () => {
  const a = { ...folder('A'), audioFiles: 22, onlineOnly: 1 }
  const status = {
    ...idle,
    errors: [problem('/home/sam/A/Damaged.wav'), problem('/home/sam/A/Stems/Not audio.wav'), problem('/home/sam/A/Empty.flac'), problem('/home/sam/B/x.wav')],
  }
  const overrides = { folders: async () => [a, folder('B')], status: async () => status }

  it('in the folders view, with the problem files a key to their list', async () => {
    const m = await mountWith(FoldersView, overrides)
    unmount = m.unmount
    const facts = [...m.root.querySelectorAll('.qv-facts-grid')].map((grid) =>
      [...grid.querySelectorAll('div')].map((d) => `${text(d.querySelector('dt'))}: ${text(d.querySelector('dd'))}`))
    expect(facts[0]?.slice(0, 2)).toEqual(['Audio files: 22, including 3 problem files', 'Online-only: 1'])
    expect(facts[1]?.[0]).toBe('Audio files: 1, including 1 problem file')
    m.root.querySelector<HTMLButtonElement>('.qv-facts-grid dd button')!.click()
    expect(m.store.sheet).toEqual({ kind: 'problems' })
  })

  it('on the first-run screen', async () => {
    const m = await mountWith(FirstRun, { ...overrides, folders: async () => [a, { ...folder('C'), audioFiles: 4 }] })
    unmount = m.unmount
    expect([...m.root.querySelectorAll('.qv-first-folders li .muted')].map(text)).toEqual([
      '22 audio files, including 3 problem files, 1 online-only',
      '4 audio files',
    ])
  })
})
