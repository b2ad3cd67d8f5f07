// Start-up, the library as the backend last answered it, and what is derived
// from it: lookups, the search, the selected song and review item.
import { computed, markRaw } from 'vue'
import type { ScanStatus, Song } from '../types'
import { errorText } from '../lib/errors'
import { buildSearchIndex, filterSongs } from '../lib/search'
import { songHolding } from '../lib/undo'
import type { AppStore, StoreContext } from './types'

export function useLibrary(s: AppStore, ctx: StoreContext) {
  let subscribed = false
  const songsById = computed(() => new Map((s.library?.songs ?? []).map((song) => [song.id, song])))
  const songOf = computed(() => {
    const m = new Map<string, Song>()
    for (const song of s.library?.songs ?? []) for (const v of song.versions) m.set(v.assetKey, song)
    return m
  })
  const searchIndex = computed(() => buildSearchIndex(s.library?.songs ?? []))
  // The index is built only while a search is typed.
  const filteredSongs = computed(() => (s.search.trim() === '' ? (s.library?.songs ?? []) : filterSongs(searchIndex.value, s.search)))
  const reviewCount = computed(() => s.library?.review.length ?? 0)
  const selectedSong = computed(() => {
    const byId = songsById.value
    if (s.view === 'check') {
      const item = s.selectedReview
      if (!item) return null
      const id = item.kind === 'suggestion' && item.targetSongId ? item.targetSongId : item.songId
      return byId.get(id) ?? null
    }
    // Beside "no match" the detail shows no song; the selection comes back with the songs.
    if (s.search.trim() !== '' && filteredSongs.value.length === 0) return null
    return s.selectedSongId ? (byId.get(s.selectedSongId) ?? null) : null
  })

  /** Builds the search index while the page is idle, so the first keystroke finds it ready. */
  function warmSearch(): void {
    const build = () => void searchIndex.value
    if (typeof requestIdleCallback === 'function') requestIdleCallback(build, { timeout: 2000 })
  }

  return {
    library: null,
    libraryError: null,
    search: '',
    get songsById() {
      return songsById.value
    },
    get songOf() {
      return songOf.value
    },
    get filteredSongs() {
      return filteredSongs.value
    },
    get reviewCount() {
      return reviewCount.value
    },
    get selectedSong() {
      return selectedSong.value
    },
    get selectedReview() {
      if (!s.selectedReviewId) return null
      return s.library?.review.find((r) => r.id === s.selectedReviewId) ?? null
    },

    async init() {
      // Listening before reading: a change that comes between the read and the
      // subscription would be lost, and the page would keep a status the core
      // has left. Whatever arrives last, event or reply, is the newest.
      const first = !subscribed
      if (first) {
        subscribed = true
        await Promise.all([
          ctx.api.listen('library-changed', () => {
            void s.loadLibrary()
            void s.loadFolders()
          }),
          ctx.api.listen('status-changed', (payload) => s.takeStatus(payload as ScanStatus)),
        ]).catch((e) => console.error('subscribing to the library failed', e))
      }
      await Promise.all([s.loadFolders(), s.loadStatus()])
      if (s.folders && s.folders.length === 0) s.onboarding = true
      await s.loadLibrary()
      if (first) await s.initPhones()
    },

    async loadLibrary() {
      try {
        const view = await ctx.api.library()
        s.setLibrary(view)
      } catch (e) {
        s.libraryError = errorText(e)
      }
    },

    /** A fresh library from a load or a decision's reply. */
    setLibrary(view) {
      // A library is replaced whole, never changed in place: deep reactivity over
      // thousands of versions would only cost time.
      s.library = markRaw(view)
      s.libraryError = null
      s.reconcileSelection()
      const songId = s.sheet?.songId
      if (songId && !s.songsById.has(songId)) s.closeSheet()
      warmSearch()
    },

    async retryLibrary() {
      s.libraryError = null
      s.library = null
      await s.loadLibrary()
    },

    reconcileSelection() {
      const lib = s.library
      if (!lib) return
      if (s.selectedSongId !== null && !s.songsById.has(s.selectedSongId)) {
        s.selectedSongId = lib.songs[0]?.id ?? null
      }
      if (s.selectedReviewId !== null && !lib.review.some((r) => r.id === s.selectedReviewId)) {
        s.selectedReviewId = lib.review[0]?.id ?? null
      }
    },

    /** The song that holds a version in the present library. */
    songHolding(assetKey) {
      return songHolding(s.library, assetKey)
    },
  } satisfies Pick<
    AppStore,
    | 'library' | 'libraryError' | 'search' | 'songsById' | 'songOf' | 'filteredSongs' | 'reviewCount' | 'selectedSong'
    | 'selectedReview' | 'init' | 'loadLibrary' | 'setLibrary' | 'retryLibrary' | 'reconcileSelection' | 'songHolding'
  >
}
