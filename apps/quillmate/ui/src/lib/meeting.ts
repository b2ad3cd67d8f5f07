// What the phone link's meeting-point error means to someone making music. The
// shell logs the error's own text; the window shows these words instead.

const TROUBLES: Array<[RegExp, string]> = [
  [/host not found|name or service not known|name resolution|resolv/i,
    "This computer can't find the meeting point on the internet. Check that it's online."],
  [/certificate|verify|can't be checked/i,
    "The meeting point couldn't prove who it is, so Velmaro didn't connect."],
  [/refused this vantry/i, 'The meeting point turned this computer away.'],
  [/another copy of this vantry/i, 'Velmaro on another computer took over the connection.'],
  [/phone connection (?:isn't available|not started)|identity/i, "The phone connection didn't start."],
  [/can't reach the meeting point/i,
    "This computer can't reach the meeting point. Check its internet connection."],
  [/stopped answering|didn't answer|closed|connection failed/i, 'The connection to the meeting point dropped.'],
]

export function meetingTrouble(error: string | null | undefined): string {
  if (error) {
    for (const [pattern, words] of TROUBLES) if (pattern.test(error)) return words
  }
  return 'The meeting point is unreachable.'
}
