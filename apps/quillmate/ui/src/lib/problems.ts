// What went wrong with a file, in the producer's words. FFmpeg's own text (with
// its memory addresses) stays in the log, which the problem report carries.
import { countNoun } from './format'
import type { ScanError, WatchFolder } from '../types'

const PROBLEMS: Array<[RegExp, string]> = [
  // The scan's own refusals: FFmpeg never saw these files.
  [/^not an audio file: it is empty/, 'This file is empty.'],
  [/^not an audio file/, "Its name says audio, but it doesn't begin like a WAV, AIFF, FLAC, MP3 or M4A file."],
  [/no space left/i, "The disk is full, so Velmaro couldn't keep a listening copy of this file."],
  [/permission denied|operation not permitted|no such file/i, "Velmaro couldn't open this file."],
  [/signal \d+|killed/i, 'FFmpeg stopped before it finished reading this file.'],
  [/no audio decoded|does not contain any stream|matches no streams|no audio/i, "There's no sound in this file to listen to."],
  [/end of file|truncated|moov atom not found|invalid frame|error while decoding|corrupt|failed to read frame/i,
    "The file looks damaged or cut short, so FFmpeg couldn't read it."],
  [/invalid data found|tag found|could not find .* tag|unknown format|could not find codec|invalid argument/i,
    "FFmpeg can't read this as audio: it isn't an audio file, or not one FFmpeg knows."],
]

export function problemWords(message: string): string {
  for (const [pattern, words] of PROBLEMS) if (pattern.test(message)) return words
  return "FFmpeg couldn't read this file."
}

/** The problem files inside the folder, at any depth. The core counts each of them among the folder's audio files. */
export function problemsIn(folder: Pick<WatchFolder, 'path'>, errors: readonly ScanError[]): number {
  const root = folder.path.endsWith('/') ? folder.path : `${folder.path}/`
  return errors.filter((e) => e.path.startsWith(root)).length
}

/** "22 audio files, including 3 problem files": those read and those that can't be, so they add up. */
export function audioFilesText(audioFiles: number, problems: number): string {
  const all = countNoun(audioFiles, 'audio file')
  return problems > 0 ? `${all}, including ${countNoun(problems, 'problem file')}` : all
}
