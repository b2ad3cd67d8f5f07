// Pages served on loopback for the test files that drive them: one server and
// one chromium for the whole file, a fresh context for every page.
import { after, before } from 'node:test'
import { launch, openPage, serveDist } from './harness.mjs'

/**
 * Starts `serve()` (resolving with {base, stop}) and chromium before the
 * calling file's tests and ends them after. Answers `open(path, options)`: a
 * page from openPage (its size and colour options) on `<base><path>`, the fake
 * clock installed first when `options.clock`, and `ready(page)` awaited when
 * given. `timeout` bounds the start, for servers that make their files first.
 */
export function servedPages(serve, { ready, timeout } = {}) {
  let server
  let browser
  before(async () => {
    server = await serve()
    browser = await launch()
  }, timeout ? { timeout } : {})
  after(async () => {
    await browser?.close()
    await server?.stop()
  })
  return async function open(path, options = {}) {
    const session = await openPage(browser, options)
    if (options.clock) await session.page.clock.install()
    await session.page.goto(`${server.base}${path}`)
    if (ready) await ready(session.page)
    return session
  }
}

/**
 * The built page on its mock backend. Answers `open(scenario, options)` on
 * `index.html?mock=<scenario><options.query>`, otherwise as servedPages.
 */
export function mockPages({ ready } = {}) {
  const open = servedPages(serveDist, { ready })
  return (scenario, options = {}) => open(`index.html?mock=${scenario}${options.query ?? ''}`, options)
}
