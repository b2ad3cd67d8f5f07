#pragma once
// The real window (GTK 3 + WebKitGTK 4.1) and its side of the bridge:
//
// - The page is served from the custom scheme "quillmate" (registered secure
//   and CORS-enabled): quillmate://app/index.html and every embedded file
//   below quillmate://app/, with the page's content-security policy.
// - Commands: window.webkit.messageHandlers.quillmate.postMessage({cmd, args})
//   returns a Promise that resolves with the reply value, or rejects with an
//   Error whose message is the error text (WebKit rejects with an Error only).
// - Events: window.__quillmateEvent(name, payloadJson) is called with the two
//   texts as arguments, for events the page listened to; a new document
//   starts with no listeners.
// - Listening copies: stream_url answers
//   http://127.0.0.1:<port>/<token>/asset/<encoded path>, a loopback address
//   serving the asset protocol only, with CORS for quillmate://app alone:
//   WebKitGTK's media player loads no custom scheme. The same files, by the
//   same encoded path, are also at quillmate://app/asset/<encoded path> for
//   fetch.
// - Only quillmate://app/ pages load in the window; other navigations are
//   dropped. WebDriver automation is allowed only with --automation.

#include "quillmate_lib/app_context.h"

namespace quillmate {

// What run_window returns when the page asked for a restart; the window and
// the core are gone by then.
inline constexpr int kWindowRestart = -1;

// Opens the window "main", runs setup inside the main loop and returns when
// the window closes. Without a display: one line on standard error, status 1.
int run_window(const AppContext& context, int argc, char** argv, bool automation);

}  // namespace quillmate
