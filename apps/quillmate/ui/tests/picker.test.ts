import { describe, expect, it } from 'vitest'
import {
  ancestorsOf, excludesAfter, pickerStart, nameExcludesFor, rowState, shownRows, summary, toggleExpanded, toggleRow,
} from '../src/lib/picker'
import { chooserSheet, folderName, samePathForm } from '../src/lib/chooser'
import type { Subfolder } from '../src/types'
import { folder } from './fixtures'

const row = (rel: string, audioFiles = 1, extra: Partial<Subfolder> = {}): Subfolder =>
  ({ rel, depth: rel.split('/').length, audioFiles, more: false, skippedByName: false, ...extra })

// Depth-first, as the core lists it.
const TREE: Subfolder[] = [
  row('Mixes', 4),
  row('Mixes/Old', 2),
  row('Stems', 10),
  row('Stems/Old', 6),
  row('Stems/Old/Deep', 1),
  row('stems', 3),
  row('Backup', 0, { skippedByName: true }),
  row('Backup/Inner', 5),
  row('Video', 120, { more: true }),
]

const names = (rows: { row: Subfolder }[]) => rows.map((r) => r.row.rel)

describe('subfolder picker tree', () => {
  it('starts with the folder\'s left-out entries unticked and their ancestors open; patterns go with the listing', () => {
    const f = { ...folder('f'), excludes: ['*.asd', './Stems/Old/Deep', 'Bounce*', './Mixes'] }
    expect(pickerStart(f)).toEqual({ unticked: ['Stems/Old/Deep', 'Mixes'], expanded: ['Stems', 'Stems/Old'] })
    expect(nameExcludesFor(f)).toEqual(['*.asd', 'Bounce*'])
    expect(pickerStart(null)).toEqual({ unticked: [], expanded: [] })
    expect(nameExcludesFor(null)).toBeNull()
    expect(ancestorsOf('a/b/c')).toEqual(['a', 'a/b'])
  })

  it.each<[string, string[], string[]]>([
    ['nothing open: direct children only', [], ['Mixes', 'Stems', 'stems', 'Backup', 'Video']],
    ['one open', ['Stems'], ['Mixes', 'Stems', 'Stems/Old', 'stems', 'Backup', 'Video']],
    ['a grandchild needs every ancestor open', ['Stems/Old'], ['Mixes', 'Stems', 'stems', 'Backup', 'Video']],
    ['all the way down', ['Stems', 'Stems/Old'], ['Mixes', 'Stems', 'Stems/Old', 'Stems/Old/Deep', 'stems', 'Backup', 'Video']],
  ])('shown rows: %s', (_n, expanded, shown) => {
    expect(names(shownRows(TREE, [], expanded))).toEqual(shown)
  })

  it.each<[string, number, string[], Partial<ReturnType<typeof rowState>>]>([
    ['a folder with children has a disclosure', 2, [], { disclosure: true, ticked: true, locked: false, label: 'Stems', count: '10 audio files' }],
    ['a leaf has none', 5, [], { disclosure: false, ticked: true, count: '3 audio files' }],
    ['a name skipped folder: no disclosure, unticked, locked', 6, [], { disclosure: false, ticked: false, locked: true, label: 'Backup, always skipped', count: 'always skipped' }],
    ['a count stopped early', 8, [], { count: '120+ audio files' }],
    ['one audio file', 4, [], { count: '1 audio file' }],
    ['unticked itself: can be ticked again', 2, ['Stems'], { ticked: false, locked: false, label: 'Stems' }],
    ['inside an unticked folder: locked', 3, ['Stems'], { ticked: false, locked: true, label: 'Stems/Old, left out with the folder above it' }],
    ['deeper inside: locked too', 4, ['Stems'], { ticked: false, locked: true }],
    ['a folder that differs only in case is another folder', 5, ['Stems'], { ticked: true, locked: false, label: 'stems' }],
    ['a name that only begins the same is not inside', 0, ['Mix'], { ticked: true, locked: false }],
  ])('row: %s', (_n, index, unticked, expected) => {
    expect(rowState(TREE, index, unticked, [])).toMatchObject(expected)
  })

  it.each<[string, string[], string, string[]]>([
    ['untick a folder', [], 'Stems', ['Stems']],
    ['unticking a folder drops the entries inside it', ['Stems/Old', 'Stems/Old/Deep', 'stems/x', 'Mixes'], 'Stems', ['stems/x', 'Mixes', 'Stems']],
    ['tick it again', ['Mixes', 'Stems'], 'Stems', ['Mixes']],
  ])('toggle: %s', (_n, unticked, rel, after) => {
    expect(toggleRow(unticked, rel)).toEqual(after)
  })

  it('hiding a row closes everything open inside it, and only that', () => {
    expect(toggleExpanded(['Stems', 'Stems/Old', 'stems', 'Mixes'], 'Stems')).toEqual(['stems', 'Mixes'])
    expect(toggleExpanded(['Mixes'], 'Stems')).toEqual(['Mixes', 'Stems'])
  })

  it.each<[string, Subfolder[], string[], string]>([
    ['nothing unticked: the direct children not skipped by name', TREE, [], 'All 137 audio files in subfolders watched'],
    ['unticked entries and their own counts', TREE, ['Stems', 'Mixes/Old'], '2 subfolders left out · 12 audio files'],
    ['one entry', TREE, ['stems'], '1 subfolder left out · 3 audio files'],
    ['an empty tree says nothing', [], [], ''],
  ])('summary: %s', (_n, tree, unticked, text) => {
    expect(summary(tree, unticked)).toBe(text)
  })

  it('saving a watched folder keeps its name patterns, then the left-out subfolders', () => {
    const f = { ...folder('f'), excludes: ['*.asd', './Old', 'Bounce*'] }
    expect(excludesAfter(f, ['Stems'])).toEqual(['*.asd', 'Bounce*', './Stems'])
    expect(excludesAfter(f, [])).toEqual(['*.asd', 'Bounce*'])
  })
})

describe('choosing a folder', () => {
  const watched = [{ ...folder('f1'), path: '/home/sam/Music/Bounces' }, { ...folder('f2'), path: '/' }]
  it.each<[string, string, string | null, string]>([
    ['the same path: that folder', '/home/sam/Music/Bounces', 'f1', '/home/sam/Music/Bounces'],
    ['with a trailing "/": that folder, by its stored path', '/home/sam/Music/Bounces//', 'f1', '/home/sam/Music/Bounces'],
    ['another letter case: a folder of its own', '/home/sam/music/bounces', null, '/home/sam/music/bounces'],
    ['a trailing backslash is part of the name', '/home/sam/Music/Bounces\\', null, '/home/sam/Music/Bounces\\'],
    ['a folder inside a watched one is not that one', '/home/sam/Music/Bounces/Stems', null, '/home/sam/Music/Bounces/Stems'],
    ['the root', '/', 'f2', '/'],
  ])('%s', (_n, path, id, shown) => {
    expect(chooserSheet(path, ['/q'], watched)).toEqual({ kind: 'subfolders', path: shown, folderId: id, queue: ['/q'] })
  })

  it('names a folder by the text after its last "/"', () => {
    expect(folderName('/home/sam/Bounces')).toBe('Bounces')
    expect(folderName('/home/sam/Bounces/')).toBe('Bounces')
    expect(folderName('Stems')).toBe('Stems')
    expect(samePathForm('/')).toBe('/')
  })
})
