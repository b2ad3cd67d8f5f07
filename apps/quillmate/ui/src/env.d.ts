declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** The problem-report inbox's origin, a setting of the build. */
declare const __QUILLMATE_REPORT_ENDPOINT__: string

/** Whether this bundle has the mock backend (every build mode but "production"). */
declare const __QUILLMATE_MOCK__: boolean
