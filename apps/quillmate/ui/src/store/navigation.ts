// Which view shows and what is selected in it.
import type { AppStore, ViewName } from './types'

export const VIEWS: readonly ViewName[] = ['library', 'check', 'setaside', 'folders', 'phones']

export function useNavigation(s: AppStore) {
  return {
    view: 'library',
    onboarding: false,
    selectedSongId: null,
    selectedReviewId: null,
    highlightKey: null,
    go(view) {
      s.view = view
      s.closeSheet()
      s.highlightKey = view === 'check' ? (s.selectedReview?.assetKey ?? null) : null
    },
    selectSong(id) {
      s.selectedSongId = id
      s.highlightKey = null
    },
    selectReview(id) {
      s.selectedReviewId = id
      s.highlightKey = s.selectedReview?.assetKey ?? null
    },
    /** Ends onboarding and shows the library. */
    openLibrary() {
      s.onboarding = false
      s.go('library')
    },
  } satisfies Pick<AppStore, 'view' | 'onboarding' | 'selectedSongId' | 'selectedReviewId' | 'highlightKey' | 'go' | 'selectSong' | 'selectReview' | 'openLibrary'>
}
