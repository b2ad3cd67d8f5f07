// Mounts one component on a store driven by a fake backend, for tests run
// under jsdom (`// @vitest-environment jsdom` at the top of the file).
import { createApp, nextTick, type Component } from 'vue'
import { createStore, type AppStore } from '../src/store/store'
import { STORE } from '../src/store/use'
import { UPDATES, createUpdateAgent, UpdateAgent } from '../src/lib/updates'
import { fakeApi, flush } from './fixtures'

export async function mountWith(component: Component, overrides: Parameters<typeof fakeApi>[0] = {}) {
  const fake = fakeApi(overrides)
  const store: AppStore = createStore({ api: fake.api, doc: document, storage: null, nextFrame: (fn) => fn(), userAgent: 'Linux' })
  const updates: UpdateAgent = createUpdateAgent(store)
  const root = document.createElement('div')
  document.body.append(root)
  const app = createApp(component).provide(STORE, store).provide(UPDATES, updates)
  app.mount(root)
  await store.init()
  await settle()
  return { ...fake, store, updates, root, unmount: () => { app.unmount(); root.remove() } }
}

/** Lets pending replies and the re-render they cause land. */
export async function settle() {
  await flush()
  await nextTick()
}

export const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim()
