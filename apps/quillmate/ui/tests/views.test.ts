// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest'
import FirstRun from '../src/views/FirstRun.vue'
import SongDetail from '../src/views/SongDetail.vue'
import StatusStrip from '../src/views/StatusStrip.vue'
import PhonesView from '../src/views/PhonesView.vue'
import PairingSheet from '../src/sheets/PairingSheet.vue'
import { meetingTrouble } from '../src/lib/meeting'
import { problemWords } from '../src/lib/problems'
import ProblemsSheet from '../src/sheets/ProblemsSheet.vue'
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

describe('the song detail beside a search', () => {
  it('shows no song while the search matches none, and the selected one again once it is cleared', async () => {
    const m = await mountWith(SongDetail, { library: async () => library([song('s1', ['k1', 'k2']), song('s2', ['k3'])]) })
    unmount = m.unmount
    m.store.selectSong('s1')
    await settle()
    expect(text(m.root.querySelector('h1'))).toBe('Song s1')
    m.store.search = 'no such export'
    await settle()
    expect(m.root.querySelector('h1')).toBeNull()
    expect(text(m.root.querySelector('h2'))).toBe('Pick a song')
    m.store.search = ''
    await settle()
    expect(text(m.root.querySelector('h1'))).toBe('Song s1')
  })
})

const RESOLVER = "can't reach the meeting point (Host not found (non-authoritative), try again later)"
const away = { meeting: 'offline', vantryId: 'ab', vantryName: 'Studio PC', phonesConnected: 0, error: RESOLVER }
const phone = { deviceId: '3f9a0c1d2e4b5a6978c0d1e2f3a4b5c6', name: 'Sam’s iPhone', pairedAt: '2026-02-01T10:00:00.000Z', lastSeenAt: null, connected: false, path: null }

describe('the phone link in the status strip', () => {
  it.each([
    ['never paired, not pairing', [], false, null],
    ['a phone paired', [phone], false, "Phones can't connect"],
    ['pairing under way', [], true, "Phones can't connect"],
  ])('%s', async (_n, phones, pairing, word) => {
    const m = await mountWith(StatusStrip, { phones: async () => phones, peerStatus: async () => away, pairingStart: () => new Promise(() => {}) })
    unmount = m.unmount
    if (pairing) void m.store.startPairing()
    await settle()
    const link = m.root.querySelector('.qv-strip-peer')
    expect(link ? text(link) : null).toBe(word)
    if (link) expect(link.getAttribute('title')).not.toContain('Host not found')
  })
})

describe('an unreachable meeting point', () => {
  const offer = { url: 'https://pair.example/p#abc', expiresAt: new Date(Date.now() + 300_000).toISOString() }

  it('the pairing sheet says phones cannot reach this computer, in plain words', async () => {
    const m = await mountWith(PairingSheet, { peerStatus: async () => away, pairingStart: async () => offer })
    unmount = m.unmount
    await m.store.startPairing()
    await settle()
    const alert = text(m.root.querySelector('[role=alert]'))
    expect(alert).toBe("Phones can't reach this computer right now. This computer can't find the meeting point on the internet. Check that it's online. Velmaro keeps trying.")
    expect(text(m.root)).not.toContain('Host not found')
  })

  it('the pairing sheet stays quiet while the meeting point is reached', async () => {
    const m = await mountWith(PairingSheet, { pairingStart: async () => offer })
    unmount = m.unmount
    await m.store.startPairing()
    await settle()
    expect(m.root.querySelector('[role=alert]')).toBeNull()
    expect(text(m.root)).toContain('Waiting for a phone')
  })

  it('the phones view gives the same words, not the resolver text', async () => {
    const m = await mountWith(PhonesView, { peerStatus: async () => away })
    unmount = m.unmount
    const banner = text(m.root.querySelector('.qv-meeting'))
    expect(banner).toContain("Phones can't reach this computer. This computer can't find the meeting point on the internet.")
    expect(banner).not.toContain('Host not found')
  })

  it.each([
    [null, 'The meeting point is unreachable.'],
    ["can't reach the meeting point (Connection refused)", "This computer can't reach the meeting point. Check its internet connection."],
    ["can't reach the meeting point (certificate has expired)", "The meeting point couldn't prove who it is, so Velmaro didn't connect."],
    ['the meeting point stopped answering', 'The connection to the meeting point dropped.'],
    ['another copy of this vantry connected to the meeting point', 'Velmaro on another computer took over the connection.'],
    ['reading the identity key: Permission denied', "The phone connection didn't start."],
    ['something new', 'The meeting point is unreachable.'],
  ])('%j reads %j', (error, words) => {
    expect(meetingTrouble(error)).toBe(words)
  })
})

describe('problem files', () => {
  const NOT_AUDIO = "FFmpeg can't read this as audio: it isn't an audio file, or not one FFmpeg knows."
  const DAMAGED = "The file looks damaged or cut short, so FFmpeg couldn't read it."
  it.each([
    ["ffmpeg exited 1: [wav @ 0x56530cff5b40] no 'fmt ' or 'XMA2' tag found\n/home/sam/a.wav: Invalid data found when processing input", NOT_AUDIO],
    ['ffmpeg exited 1: [aiff @ 0x55ff10ce3880] could not find COMM tag or invalid block_align value', NOT_AUDIO],
    ['ffmpeg exited 1: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x560d52eb9880] moov atom not found\n/x/cut.m4a: Invalid data found when processing input', DAMAGED],
    ['ffmpeg exited 1: /x/cut.flac: End of file', DAMAGED],
    ['no audio decoded', "There's no sound in this file to listen to."],
    ['ffmpeg exited signal 9: ', 'FFmpeg stopped before it finished reading this file.'],
    ['opening /x/a.wav: Permission denied', "Velmaro couldn't open this file."],
    ['writing the listening copy: No space left on device', "The disk is full, so Velmaro couldn't keep a listening copy of this file."],
    ['something FFmpeg never said before', "FFmpeg couldn't read this file."],
    ['not an audio file: its name ends in .wav, but it does not begin like a WAV, AIFF, FLAC, MP3 or M4A file',
      "Its name says audio, but it doesn't begin like a WAV, AIFF, FLAC, MP3 or M4A file."],
    ['not an audio file: it is empty', 'This file is empty.'],
    ['reading its first bytes: Permission denied', "Velmaro couldn't open this file."],
  ])('%j', (message, words) => {
    expect(problemWords(message)).toBe(words)
  })

  it('the sheet shows what happened, not FFmpeg’s output', async () => {
    const message = "ffmpeg exited 1: [wav @ 0x56530cff5b40] no 'fmt ' or 'XMA2' tag found"
    const m = await mountWith(ProblemsSheet, { status: async () => ({ ...idle, errors: [{ path: '/home/sam/Bounces/notes.wav', message }] }) })
    unmount = m.unmount
    const row = text(m.root.querySelector('li'))
    expect(row).toContain('notes.wav')
    expect(row).toContain(NOT_AUDIO)
    expect(row).not.toMatch(/0x|ffmpeg exited|fmt/)
  })
})

describe('a failed update check in the strip', () => {
  it('shows once, in words, beside the version, and goes when a check works', async () => {
    const check = vi.fn().mockRejectedValueOnce('updater: GET https://updates.example/latest.json: Connection refused').mockResolvedValue(null)
    const m = await mountWith(StatusStrip, {
      hostKind: 'window', appVersion: async () => '0.1.0', canUpdateQuietly: async () => false, updaterCheck: check,
    })
    unmount = m.unmount
    await settle()
    const strip = text(m.root)
    expect(strip.match(/Couldn't check for updates/g)).toHaveLength(1)
    expect(strip).toContain('v0.1.0')
    expect(strip).not.toContain('Connection refused')
    await m.updates.poll()
    await settle()
    expect(text(m.root)).not.toContain("Couldn't check for updates")
  })
})
