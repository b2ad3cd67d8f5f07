// Names that come from a phone are shown as text, and without the characters
// that reorder the text around them: a name must not be able to make the
// prompt read as something else.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g
const OTHER_CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g

export function remoteName(name: string): string {
  const clean = String(name).replace(BIDI_CONTROLS, '').replace(OTHER_CONTROLS, ' ').trim()
  return clean
}
