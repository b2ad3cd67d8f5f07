// The "Set aside" view's groups: by kind, and the files the user set aside by
// the song they came from.
import type { SetAsideItem, SetAsideKind } from '../types'

export const KIND_ORDER: readonly SetAsideKind[] = ['hidden', 'set', 'silent', 'short', 'not_music']

export const KIND_TEXT: Record<SetAsideKind, { title: string; explain: string }> = {
  hidden: { title: 'You set these aside', explain: 'Out of the library because you said so. Put one back and it joins its song again.' },
  set: { title: 'Sets and mixes', explain: 'Long files that contain several songs. A set holds songs; it isn’t a version of one.' },
  silent: { title: 'Silent', explain: 'Nothing above −40 dB. Usually a bounce with the master muted.' },
  short: { title: 'Very short', explain: 'Under 20 seconds: samples, one-shots, cut-off exports.' },
  not_music: { title: 'Not music', explain: 'You marked these. Files with the same audio stay out too.' },
}

export interface KindGroup {
  kind: SetAsideKind
  items: SetAsideItem[]
}

export function groupByKind(items: readonly SetAsideItem[]): KindGroup[] {
  return KIND_ORDER.map((kind) => ({ kind, items: items.filter((i) => i.kind === kind) })).filter((g) => g.items.length > 0)
}

export interface SongGroup {
  /** The song named by the items' note; null for "Other versions". */
  song: string | null
  items: SetAsideItem[]
}

/** Files the user set aside, grouped by the song their note names ("from {song}"). */
export function groupBySong(items: readonly SetAsideItem[]): SongGroup[] {
  const groups = new Map<string | null, SetAsideItem[]>()
  for (const item of items) {
    const song = item.note?.startsWith('from ') ? item.note.slice(5) : null
    groups.set(song, [...(groups.get(song) ?? []), item])
  }
  const out = [...groups].map(([song, list]) => ({ song, items: list }))
  // "Other versions" goes last.
  return [...out.filter((g) => g.song !== null), ...out.filter((g) => g.song === null)]
}
