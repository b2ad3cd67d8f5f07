// Keyboard focus inside a sheet or a prompt: Tab and Shift+Tab cycle through its visible controls.

const CONTROLS = 'button, input, textarea, select'

function usable(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false
  if (el.closest('[inert]') !== null && el.closest('[inert]') !== el) return false
  return el.getClientRects().length > 0
}

export function controlsIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(usable)
}

/** The element Tab (or Shift+Tab) moves to, wrapping at both ends. */
export function nextInCycle<T>(items: T[], current: T | null, backwards: boolean): T | null {
  if (items.length === 0) return null
  const at = current === null ? -1 : items.indexOf(current)
  if (at === -1) return backwards ? items[items.length - 1]! : items[0]!
  const step = backwards ? -1 : 1
  return items[(at + step + items.length) % items.length]!
}

/** Handles Tab inside `root`; answers whether it moved the focus. */
export function trapTab(e: KeyboardEvent, root: HTMLElement): boolean {
  if (e.key !== 'Tab') return false
  const next = nextInCycle(controlsIn(root), document.activeElement as HTMLElement | null, e.shiftKey)
  e.preventDefault()
  next?.focus()
  return true
}

/** The element marked for autofocus, else the first button or input; a marked text is selected. */
export function focusFirst(root: HTMLElement): void {
  const target = root.querySelector<HTMLElement>('[data-autofocus]') ?? controlsIn(root)[0] ?? null
  target?.focus()
  if (target instanceof HTMLInputElement && target.hasAttribute('data-select')) target.select()
}
