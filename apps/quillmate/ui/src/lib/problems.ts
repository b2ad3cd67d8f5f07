// What went wrong with a file, in the producer's words. FFmpeg's own text (with
// its memory addresses) stays in the log, which the problem report carries.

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
