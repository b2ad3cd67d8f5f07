import { createApp } from 'vue'
import App from './App.vue'
import { connect } from './bridge/bridge'
import { createApi } from './bridge/api'
import { createStore } from './store/store'
import { STORE } from './store/use'
import { UPDATES, createUpdateAgent } from './lib/updates'
import './styles/base.css'

const store = createStore({ api: createApi(connect(window)) })
createApp(App).provide(STORE, store).provide(UPDATES, createUpdateAgent(store)).mount('#app')
