import { createApp } from 'vue'
import App from './App.vue'
import { connect } from './bridge/bridge'
import { createApi } from './bridge/api'
import './styles/base.css'

const api = createApi(connect(window))
createApp(App, { api }).mount('#app')
