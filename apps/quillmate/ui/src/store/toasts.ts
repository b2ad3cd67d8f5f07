// The one toast at a time: a new one replaces the last, and each goes by itself
// after a while (longer when it offers an undo).
import { markRaw } from 'vue'
import type { AppStore, StoreContext } from './types'

export const TOAST_MS_WITH_UNDO = 8000
export const TOAST_MS = 5000

export function useToasts(s: AppStore, ctx: StoreContext) {
  let seq = 0
  let timer: unknown = null
  return {
    toast: null,
    showToast(message, tone = 'info', undo = null) {
      const { timers } = ctx
      if (timer !== null) timers.clearTimeout(timer)
      const id = ++seq
      s.toast = { id, message, tone, undo: undo ? markRaw(undo) : null }
      timer = timers.setTimeout(() => {
        if (s.toast?.id === id) {
          s.toast = null
          timer = null
        }
      }, undo ? TOAST_MS_WITH_UNDO : TOAST_MS)
    },
    dismissToast() {
      if (timer !== null) ctx.timers.clearTimeout(timer)
      timer = null
      s.toast = null
    },
  } satisfies Pick<AppStore, 'toast' | 'showToast' | 'dismissToast'>
}
