// The built page on its mock backend, for the test files that drive it: one
// loopback server and one chromium for the whole file, a fresh context for
// every page.
import { after, before } from 'node:test'
import { launch, openPage, serveDist } from './harness.mjs'

/**
 * Starts the server and chromium before the calling file's tests and ends
 * them after. Answers `open(scenario, options)`: a page from openPage (its
 * size and colour options) on `index.html?mock=<scenario><options.query>`,
 * the fake clock installed first when `options.clock`, and `ready(page)`
 * awaited when given.
 */
export function mockPages({ ready } = {}) {
  let server
  let browser
  before(async () => {
    server = await serveDist()
    browser = await launch()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })
  return async function open(scenario, options = {}) {
    const session = await openPage(browser, options)
    if (options.clock) await session.page.clock.install()
    await session.page.goto(`${server.base}index.html?mock=${scenario}${options.query ?? ''}`)
    if (ready) await ready(session.page)
    return session
  }
}
