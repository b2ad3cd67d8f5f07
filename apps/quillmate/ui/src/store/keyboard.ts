// The window's shortcuts.
import { nextTick } from 'vue'
import { compareKey } from '../compare/session'
import type { AppStore } from './types'

const FIELD_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT'])

export function isEditable(el: unknown): boolean {
  if (!el || typeof el !== 'object') return false
  const e = el as { tagName?: string; isContentEditable?: boolean }
  return FIELD_TAGS.has(String(e.tagName).toUpperCase()) || e.isContentEditable === true
}

export function useKeyboard(s: AppStore) {
  /** Focuses and selects the library search field once it is on the page. */
  let focusSearch: (() => void) | null = null
  return {
    registerSearchField(focus) {
      focusSearch = focus
    },

    /** Answers whether the key was taken. */
    handleKey(e) {
      const mod = s.platform.isMac ? e.metaKey : e.ctrlKey
      const key = e.key.toLowerCase()
      const frameShown = s.folders !== null && !s.onboarding
      if (mod && !e.altKey && key === 'f') {
        if (!frameShown) return false
        e.preventDefault()
        if (s.sheet || s.pairRequest) return true
        if (s.view !== 'library') s.go('library')
        void nextTick(() => focusSearch?.())
        return true
      }
      if (mod && !e.shiftKey && !e.altKey && key === 'z') {
        if (!s.toast?.undo || isEditable(e.target)) return false
        e.preventDefault()
        void s.undo()
        return true
      }
      if (e.key === 'Escape' && !s.pairRequest && s.sheet) {
        e.preventDefault()
        s.dismissSheet()
        return true
      }
      if (frameShown && !s.sheet && !s.pairRequest && !isEditable(e.target) && compareKey(s, e)) {
        e.preventDefault()
        return true
      }
      return false
    },
  } satisfies Pick<AppStore, 'registerSearchField' | 'handleKey'>
}
