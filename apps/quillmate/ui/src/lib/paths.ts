// How a connected phone reaches this computer, in the user's words.
export const PATHS = {
  lan: { word: 'Same network', note: 'Straight across your Wi-Fi.' },
  internet: { word: 'Internet', note: 'Direct over the internet, end to end encrypted.' },
  relay: { word: 'Relay', note: 'Through a relay, still end to end encrypted. Streaming starts a little slower.' },
} as const
