// Installed in the page before it loads: window.__laidOut(check) resolves
// with the time at which check() first holds after a change to the page,
// once layout has run.
export function installLaidOut() {
  window.__laidOut = (check) =>
    new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (!check()) return
        seen.disconnect()
        void document.body.offsetHeight
        resolve(performance.now())
      })
      seen.observe(document.body, { subtree: true, childList: true, characterData: true })
    })
}
