import { inject, onBeforeUnmount, ref, type InjectionKey, type Ref } from 'vue'
import type { AppStore } from './store'

export const STORE: InjectionKey<AppStore> = Symbol('AppStore')

export function useStore(): AppStore {
  const store = inject(STORE)
  if (!store) throw new Error('no AppStore provided')
  return store
}

/** The current time, refreshed every 15 s, for relative times on screen. */
export function useNow(intervalMs = 15_000): Ref<number> {
  const now = ref(Date.now())
  const timer = setInterval(() => (now.value = Date.now()), intervalMs)
  onBeforeUnmount(() => clearInterval(timer))
  return now
}

/** The "Add folder" action with its busy flag, so the button can't start two dialogs at once. */
export function useAddFolders(store: AppStore): { adding: Ref<boolean>; add: () => Promise<void> } {
  const adding = ref(false)
  async function add() {
    adding.value = true
    try {
      await store.addFolders()
    } finally {
      adding.value = false
    }
  }
  return { adding, add }
}
