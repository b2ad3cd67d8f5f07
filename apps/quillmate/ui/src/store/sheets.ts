// The one sheet at a time over the frame: focus goes back where it was when
// the sheet closes, and a kind of sheet may do more than close when dismissed.
import type { AppStore, SheetKind, StoreContext } from './types'

export function useSheets(s: AppStore, ctx: StoreContext) {
  let sheetReturn: Element | null = null
  /** What closing a sheet of a kind does beyond closing it (pairing ends, the next folder). */
  const dismissers: Partial<Record<SheetKind, () => void>> = {}
  return {
    sheet: null,
    openSheet(sheet) {
      if (!s.sheet) sheetReturn = ctx.doc?.activeElement ?? null
      s.sheet = sheet
    },
    closeSheet() {
      if (!s.sheet) return
      s.sheet = null
      const back = sheetReturn
      sheetReturn = null
      if (back && 'focus' in back) {
        ctx.nextFrame(() => {
          if (back.isConnected) (back as HTMLElement).focus()
        })
      }
    },
    /** Closing by the close control, Escape or the scrim. */
    dismissSheet() {
      const kind = s.sheet?.kind
      if (!kind) return
      const dismiss = dismissers[kind]
      if (dismiss) dismiss()
      else s.closeSheet()
    },
    onDismiss(kind, fn) {
      dismissers[kind] = fn
    },
  } satisfies Pick<AppStore, 'sheet' | 'openSheet' | 'closeSheet' | 'dismissSheet' | 'onDismiss'>
}
