/** The rows of a virtual list to render: those in view plus a margin on each side. */
export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 6): [number, number] {
  if (count === 0 || rowHeight <= 0) return [0, 0]
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  const last = Math.min(count, Math.ceil((scrollTop + Math.max(viewport, rowHeight)) / rowHeight) + overscan)
  return [first, Math.max(first, last)]
}

/** The scroll position that brings a row fully into view, moving as little as possible. */
export function scrollFor(index: number, scrollTop: number, viewport: number, rowHeight: number): number {
  const top = index * rowHeight
  if (top < scrollTop) return top
  if (top + rowHeight > scrollTop + viewport) return top + rowHeight - viewport
  return scrollTop
}

/** A context menu moved so that it stays at least `margin` px inside the window. */
export function placeMenu(x: number, y: number, width: number, height: number, winW: number, winH: number, margin = 8): { x: number; y: number } {
  const px = Math.max(margin, Math.min(x, winW - width - margin))
  const py = Math.max(margin, Math.min(y, winH - height - margin))
  return { x: px, y: py }
}
