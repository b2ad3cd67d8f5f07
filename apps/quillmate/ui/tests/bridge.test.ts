import { describe, expect, it } from 'vitest'
import { loopbackToken } from '../src/bridge/loopback-host'
import { mockScenario } from '../src/bridge/bridge'

describe('loopback host detection', () => {
  const token = '0123456789abcdef0123456789abcdef'
  it.each([
    ['http:', '127.0.0.1', `/${token}/index.html`, token],
    ['http:', '127.0.0.1', `/${token}/`, token],
    ['https:', '127.0.0.1', `/${token}/index.html`, null],
    ['http:', 'localhost', `/${token}/index.html`, null],
    ['http:', '127.0.0.1', `/${token.toUpperCase()}/index.html`, null],
    ['http:', '127.0.0.1', `/${token.slice(1)}/index.html`, null],
    ['http:', '127.0.0.1', '/index.html', null],
    ['http:', '127.0.0.1', `/x/${token}/index.html`, null],
  ])('%s//%s%s', (protocol, hostname, pathname, expected) => {
    expect(loopbackToken({ protocol, hostname, pathname })).toBe(expected)
  })
})

describe('mock scenario', () => {
  it.each([
    ['?mock=ready', 'ready'],
    ['?mock=busy', 'busy'],
    ['?mock=error', 'error'],
    ['?mock=nonsense', 'empty'],
    ['', 'empty'],
  ])('%s', (search, expected) => {
    expect(mockScenario(search)).toBe(expected)
  })
})
