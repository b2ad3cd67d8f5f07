// The mock backend's scenarios, picked by the page's "?mock=" parameter.
export const MOCK_SCENARIOS = ['ready', 'busy', 'loading', 'error', 'empty'] as const
export type MockScenario = (typeof MOCK_SCENARIOS)[number]

export function mockScenario(search: string): MockScenario {
  const asked = new URLSearchParams(search).get('mock')
  return (MOCK_SCENARIOS as readonly string[]).includes(asked ?? '') ? (asked as MockScenario) : 'empty'
}
