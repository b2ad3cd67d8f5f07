// The preview: one audio element playing listening copies through their
// stream address.
import { markRaw } from 'vue'
import { errorText } from '../lib/errors'
import type { AppStore, AudioLike, Player, StoreContext } from './types'

export const STILL_ENCODING = 'Still encoding. Try again in a moment.'
export const DID_NOT_PLAY = 'The listening copy did not play.'
/** How far inside the element's end a seek lands: more than one AAC frame (23 ms). */
const END_MARGIN_S = 0.05

/**
 * A position the element plays on from. The deck reaches the version's whole
 * length, but a seek at or past the element's own (short) count ends it at
 * once; from just inside that count it plays on to the true end.
 */
function inside(audio: AudioLike, seconds: number): number {
  const playable = Number.isFinite(audio.duration) ? audio.duration - END_MARGIN_S : Infinity
  return Math.max(0, Math.min(seconds, playable))
}

/**
 * A play that a pause or a new source cut short: not a failure. The window's
 * media engine keeps a play pending until a "playing" event it may never send
 * (after a seek while paused), so a pause then ends it this way.
 */
const interrupted = (e: unknown) => (e as { name?: unknown } | null)?.name === 'AbortError'

export function usePreview(s: AppStore, ctx: StoreContext) {
  let element: AudioLike | null = null
  let warming = false
  // The version's own length: the window's media engine counts a fragmented
  // copy short by its last fragment until playback reaches it.
  let knownS = 0
  const make = () => markRaw((ctx.audio ?? (() => new Audio() as unknown as AudioLike))())
  return {
    player: { state: 'idle' },

    ensureAudio() {
      if (element) return element
      const audio = make()
      audio.preload = 'auto'
      const p = () => s.player
      audio.addEventListener('timeupdate', () => {
        if (p().state === 'idle') return
        s.player.current = audio.currentTime
        // After a seek while paused the window's media engine plays on from
        // "waiting" without a "playing" event: a moving position is playing.
        if (audio.paused === false && (p().state === 'paused' || p().state === 'loading')) s.player.state = 'playing'
      })
      audio.addEventListener('durationchange', () => {
        if (p().state !== 'idle') s.player.duration = Math.max(Number.isFinite(audio.duration) ? audio.duration : 0, knownS)
      })
      audio.addEventListener('playing', () => {
        if (p().state !== 'idle' && p().state !== 'error') s.player.state = 'playing'
      })
      audio.addEventListener('pause', () => {
        if (p().state === 'playing') s.player.state = 'paused'
      })
      audio.addEventListener('ended', () => {
        if (p().state === 'idle') return
        s.player.state = 'paused'
        audio.currentTime = 0
      })
      audio.addEventListener('error', () => {
        if (audio.getAttribute('src') && p().state !== 'idle') s.player = { ...p(), state: 'error', error: DID_NOT_PLAY }
      })
      element = audio
      return audio
    },

    /**
     * Loads the first ready version's copy once, muted, into an element of
     * its own and lets it go: the window's web view starts its media engine
     * (GStreamer, its plugins, the sound output) on the first load, which
     * would otherwise hold the first preview for a second or more.
     */
    async warmAudio() {
      if (warming || element) return
      const version = s.library?.songs.flatMap((song) => song.versions).find((v) => v.ready)
      if (!version) return
      warming = true
      let url: string | null = null
      try {
        url = await s.api.streamUrl(version.assetKey)
      } catch {
        // A later library tries again.
      }
      if (url === null || element) {
        warming = element !== null
        return
      }
      const scratch = make()
      let done = false
      const letGo = () => {
        if (done) return
        done = true
        scratch.removeAttribute('src')
        scratch.load()
      }
      scratch.addEventListener('loadedmetadata', letGo)
      scratch.addEventListener('error', letGo)
      scratch.muted = true
      scratch.preload = 'metadata'
      scratch.src = url
    },

    /** Stops a running comparison before the preview takes the speakers. */
    closeCompare() {
      s.endCompare()
    },

    async play(song, version) {
      s.closeCompare()
      const audio = s.ensureAudio()
      const key = version.assetKey
      const now = s.player
      if (now.assetKey === key && now.state !== 'error' && now.state !== 'idle') {
        s.toggle()
        return
      }
      audio.pause()
      knownS = version.durationS ?? 0
      s.player = { state: 'loading', assetKey: key, songId: song.id, label: version.label, songName: song.name, current: 0, duration: 0, error: undefined }
      let url: string | null
      try {
        url = await s.api.streamUrl(key)
      } catch (e) {
        if (s.player.assetKey === key) s.player = { ...s.player, state: 'error', error: errorText(e) }
        return
      }
      if (s.player.assetKey !== key || s.player.state !== 'loading') return
      if (url === null) {
        s.player = { ...s.player, state: 'error', error: STILL_ENCODING }
        return
      }
      audio.src = url
      try {
        await audio.play()
      } catch (e) {
        const p: Player = s.player
        if (p.assetKey === key && p.state !== 'idle' && !interrupted(e)) s.player = { ...p, state: 'error', error: errorText(e) }
      }
    },

    toggle() {
      const audio = element
      const state = s.player.state
      if (!audio || state === 'idle' || state === 'loading' || state === 'error') return
      if (state === 'playing') audio.pause()
      else {
        s.closeCompare()
        // Paused in the tail past the element's count, the element reads as
        // ended, and a play from there would start over.
        const from = inside(audio, audio.currentTime)
        if (from !== audio.currentTime) audio.currentTime = from
        audio.play().catch((e: unknown) => {
          if (s.player.state !== 'idle' && !interrupted(e)) s.player = { ...s.player, state: 'error', error: errorText(e) }
        })
      }
    },

    seek(seconds) {
      const audio = element
      if (!audio || s.player.state === 'idle') return
      const to = inside(audio, seconds)
      audio.currentTime = to
      s.player.current = to
    },

    stop() {
      const audio = element
      s.player = { state: 'idle' }
      if (!audio) return
      audio.pause()
      audio.removeAttribute('src')
      audio.load()
    },

    /** The preview gives the speakers to a comparison. */
    pausePreview() {
      if (s.player.state === 'playing') element?.pause()
    },
  } satisfies Pick<AppStore, 'player' | 'ensureAudio' | 'warmAudio' | 'closeCompare' | 'play' | 'toggle' | 'seek' | 'stop' | 'pausePreview'>
}
