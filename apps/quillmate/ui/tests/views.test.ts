// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest'
import FirstRun from '../src/views/FirstRun.vue'
import { idle } from './fixtures'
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
