// Context menus: placed at the pointer, or beside the element when a keyboard
// opened them, and focus goes back to where it was.
import { markRaw } from 'vue'
import type { AppStore, StoreContext } from './types'

export function useMenus(s: AppStore, ctx: StoreContext) {
  return {
    menu: null,
    openMenu(event, label, items) {
      const returnFocus = (ctx.doc?.activeElement as HTMLElement | null) ?? null
      let x: number
      let y: number
      const el = (event.currentTarget ?? event.target) as Element | null
      const pointer =
        event.pointerType !== '' &&
        typeof event.clientX === 'number' &&
        typeof event.clientY === 'number' &&
        (event.clientX !== 0 || event.clientY !== 0)
      if (pointer || !el || typeof el.getBoundingClientRect !== 'function') {
        x = event.clientX ?? 0
        y = event.clientY ?? 0
      } else {
        const r = el.getBoundingClientRect()
        x = r.left + 24
        y = r.top + r.height / 2
      }
      s.menu = { x, y, label, items, returnFocus: returnFocus ? markRaw(returnFocus) : null }
    },
    closeMenu(returnFocus = false) {
      const menu = s.menu
      if (!menu) return
      s.menu = null
      if (returnFocus && menu.returnFocus?.isConnected) menu.returnFocus.focus()
    },
    chooseMenuItem(item) {
      s.closeMenu(true)
      item.run()
    },
  } satisfies Pick<AppStore, 'menu' | 'openMenu' | 'closeMenu' | 'chooseMenuItem'>
}
