/*
 * Shows the application's page in a GTK window with a WebKit view and connects that page to the
 * core. run_window creates the Window, starts setup on a second thread and enters the main loop;
 * GTK and WebKit callbacks run there, and other threads return to it through on_main. Files reach
 * the page through on_scheme, page calls go through on_message and dispatch to Commands, and
 * events go back through the current EventSession. Calls that arrive before setup has finished
 * wait in pending_ and are replayed in order.
 */
#include "window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/thread.h"
#include "quillmate_lib/startup.h"
#include "quillmate_lib/updater_plugin.h"
#include "media_server.h"
#include "range_stream.h"

namespace quillmate {
namespace {

using nlohmann::json;

// The page and the asset protocol share this one origin.
constexpr const char* kScheme = "quillmate";
constexpr std::string_view kOrigin = "quillmate://app/";

auto log() { return base::log::get("quillmate_lib"); }

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn) {
  // The heap copy of `fn` lives until GLib calls the destroy function, so a caller on another
  // thread may return before it runs. Returning G_SOURCE_REMOVE makes a queued call run only once.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// One response header; `finish` appends these in the order given.
struct Header {
  std::string name, value;
};

// Answers a scheme request; main thread only. Takes the stream's reference.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* stream, gint64 length,
            std::string_view type, const std::vector<Header>& headers) {
  // The response holds its own reference to the stream, so the one passed in can be dropped at the
  // end, once the request has been finished.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  // Given headers replace the response's own, so the type goes in there too.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", std::string(type).c_str());
  for (const auto& header : headers) soup_message_headers_append(h, header.name.c_str(), header.value.c_str());
  // The response takes ownership of `h`, which is why it is not released here, unlike the response
  // and the stream below.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& text) {
  // g_bytes_new copies the text, so the stream stays valid after the caller's string has gone.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, status, reason, stream, static_cast<gint64>(text.size()), "text/plain; charset=utf-8",
         {{"Cache-Control", "no-store"}});
}

// The page's policy in the window: media and fetch also from the loopback
// media address, whose port is chosen at setup.
std::string window_policy() {
  std::string csp = content_security_policy("http://127.0.0.1:* " + std::string(report_endpoint()));
  // The 16 is the length of "media-src 'self'", so exactly that text is exchanged and the sources
  // after it stay in the directive. The policy must contain the text in this spelling: if find
  // returns npos, replace throws std::out_of_range.
  return csp.replace(csp.find("media-src 'self'"), 16, "media-src 'self' http://127.0.0.1:*");
}

// Owns the core and what is built on it, and acts as the ShellHost that commands use for dialogs
// and window state. Its address is handed to signal handlers, the setup thread and Commands, so it
// must stay in place for as long as they may call it. The usual order is open, start_setup, the
// main loop, then join_setup.
class Window : public ShellHost {
 public:
  Window(const AppContext& context, bool automation) : context_(context), automation_(automation) {}

  // Takes things down from user to used: the media server stops first, then Commands goes, which
  // was built on the app's state and pool, and the app itself goes last.
  ~Window() override {
    if (media_) media_->stop();
    commands_.reset();
    media_.reset();
    app_.reset();
  }

  bool open(const WindowSettings& settings);
  void start_setup();
  void quit() { gtk_main_quit(); }

  void open_dialog(const json& options, Responder done) override;
  void window_query(std::string_view query, Responder done) override;

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_event_called(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  void serve_asset(WebKitURISchemeRequest* request, std::string_view encoded);
  void dispatch(const std::string& name, const json& args, Responder respond);
  void fit_to_monitor();
  void new_page_session();

  const AppContext& context_;
  bool automation_;
  // GTK owns the widgets; window_ and view_ are plain pointers that this class does not release.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Main thread only, like everything below.
  std::unique_ptr<App> app_;
  std::unique_ptr<MediaServer> media_;  // the listening copies for <audio>
  std::unique_ptr<Commands> commands_;
  // Belongs to the document now shown and is replaced on each committed load. It is passed along
  // with every command, so the command layer knows which page is calling.
  std::shared_ptr<EventSession> session_;
  struct Pending {
    std::string name;
    json args;
    Responder respond;
  };
  std::vector<Pending> pending_;  // calls made before setup finished
  std::thread setup_thread_;
  // Set just before the loop is told to quit, and read by run_window after the loop has returned.
  bool restart_ = false;

 public:
  bool restart_requested() const { return restart_; }
  // Must run before the Window is destroyed: the setup thread uses `this`, and destroying a
  // std::thread that is still joinable ends the process. The test lets it pass when no thread was
  // started.
  void join_setup() {
    if (setup_thread_.joinable()) setup_thread_.join();
  }
};

// Builds the context, the message channel, the view and the window, in that order, because the
// view takes the context and content manager only at construction. The scheme handler is
// registered before the first load, which asks for a quillmate address itself.
bool Window::open(const WindowSettings& settings) {
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail after "::" has to equal the name registered on the next line, or on_message is not
  // called. Connecting before registering means no message can arrive without a handler.
  g_signal_connect(content, "script-message-with-reply-received::quillmate", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmate", nullptr);

  // The page is our own: its audio may start without a click, as in a browser tab the user opened.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The view keeps its own references to the context, content manager and policies, so the local
  // ones are dropped right after. Whether it is controlled by automation can only be chosen here,
  // and on_automation_started needs it set to hand out this view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, "is-controlled-by-automation", automation_, "website-policies",
                                       policies, nullptr));
  g_object_unref(policies);
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(settings.width), static_cast<int>(settings.height));
  // The minimum size is requested on the view and not on the window, so it holds for the page area
  // itself, without the title bar.
  gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(settings.min_width),
                              static_cast<int>(settings.min_height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends gtk_main, which lets run_window go on to its cleanup.
  g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](Window* w) { w->quit(); }), this);
  gtk_widget_show_all(window_);

  // Gives calls a session even before the first document is committed; on_load_changed then
  // replaces it.
  new_page_session();
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + settings.start_page).c_str());
  return true;
}

// Maximises the window when window_needs_maximise finds its frame too large for the monitor's work
// area. It needs the window to have been shown, since there is no GdkWindow before that; without
// one, or without a monitor, the size is left as it is.
void Window::fit_to_monitor() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (!monitor) return;
  GdkRectangle frame{}, area{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_window_get_scale_factor(gdk_window);
  // GDK reports both sizes in logical pixels, and the check gets device pixels. At scale 2, a
  // frame of 1280 by 800 is passed as 2560 by 1600.
  if (window_needs_maximise(static_cast<uint32_t>(frame.width * scale), static_cast<uint32_t>(frame.height * scale),
                            static_cast<uint32_t>(area.width * scale), static_cast<uint32_t>(area.height * scale)))
    gtk_window_maximize(GTK_WINDOW(window_));
}

// Setup opens the database and starts threads: it runs off the main loop,
// and calls made meanwhile wait in `pending_`.
void Window::start_setup() {
  fit_to_monitor();
  auto t = base::spawn_named("setup", [this] {
    SetupOptions options;
    options.start_peer = start_phone_link;
    auto made = setup_app(context_, std::move(options));
    // The app crosses to the main thread as a plain pointer because std::function needs a copyable
    // lambda and a unique_ptr capture is not copyable. app_ takes ownership again below.
    App* raw = made ? made->release() : nullptr;
    std::string failure = made ? "" : made.error().display();
    on_main([this, raw, failure] {
      // A failed setup ends the process with status 1, since the page could get no answers without
      // the core.
      if (!raw) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", failure.c_str());
        std::exit(1);
      }
      app_.reset(raw);
      auto media = MediaServer::bind(*app_, std::string(kOrigin.substr(0, kOrigin.size() - 1)));
      if (!media) {
        std::fprintf(stderr, "Failed to setup app: %s\n", media.error().context("serving the listening copies").display().c_str());
        std::exit(1);
      }
      media_ = std::move(*media);
      media_->serve();
      commands_ = std::make_unique<Commands>(context_, app_->state, *this, app_->pool, media_->asset_base(),
                                             Commands::CallerThread::stays_free);
      // The restart request goes through on_main so that restart_ and the main loop are touched on
      // the main thread only.
      wire_plugins(context_, *app_, *commands_, [this] {
        on_main([this] {
          restart_ = true;
          quit();
        });
      });
      // Pages may load before or after setup ends. A session made earlier is attached here, and
      // one made later is attached by new_page_session, which sees app_ set.
      if (session_) app_->events->attach(session_);
      // commands_ is set by now, so dispatch invokes these calls and does not queue them again.
      // Moving the list out first keeps the loop apart from pending_, and the calls run in the
      // order they arrived.
      auto waiting = std::move(pending_);
      for (auto& p : waiting) dispatch(p.name, p.args, std::move(p.respond));
    });
  });
  if (!t) {
    std::fprintf(stderr, "Failed to setup app: %s\n", t.error().display().c_str());
    std::exit(1);
  }
  setup_thread_ = std::move(*t);
}

// Replaces the session with a fresh one that delivers events to the view. The sender may be called
// on any thread; the script call itself is moved to the main thread, where WebKit must be used.
void Window::new_page_session() {
  session_ = std::make_shared<EventSession>(
      [this](const std::string& name, const std::string& payload, const EventSession::Failed& failed) {
        on_main([this, name, payload, failed] {
          GVariantBuilder args;
          // Name and payload travel as string arguments of the function, not as part of the script
          // text, so quotes or line breaks in them need no escaping. The page receives the payload
          // as JSON text and parses it itself.
          g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
          g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
          // The call fails when the page is gone or its handler throws.
          auto* told = failed ? new EventSession::Failed(failed) : nullptr;
          webkit_web_view_call_async_javascript_function(
              view_, "if (typeof window.__quillmateEvent === 'function') window.__quillmateEvent(name, payload);", -1,
              g_variant_builder_end(&args), nullptr, nullptr, nullptr, told ? &Window::on_event_called : nullptr,
              told);
        });
      });
  if (app_) app_->events->attach(session_);
}

// Ends the script call started by new_page_session and passes on the error text if there was one.
// The unique_ptr frees the callback copy on success too, and the returned value is released
// because only success or failure matters.
void Window::on_event_called(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventSession::Failed> failed(static_cast<EventSession::Failed*>(data));
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(v);
  if (error) {
    (*failed)(error->message);
    g_error_free(error);
  }
}

// The command layer sends the application commands' work to the pool, the
// short ones too (the window's commands stay off the main loop); shell
// commands run here, where the dialog and the window live.
void Window::dispatch(const std::string& name, const json& args, Responder respond) {
  // commands_ is the sign that setup has finished. Until then the call is stored together with its
  // responder, and the page's promise stays open.
  if (!commands_) {
    pending_.push_back({name, args, std::move(respond)});
    return;
  }
  // The address is null until the view has one, and the caller then counts as not being our page.
  // Address and session are read at this point, so a call replayed from pending_ gets the values
  // current when setup ended.
  const char* uri = webkit_web_view_get_uri(view_);
  Caller caller{"main", uri && std::string_view(uri).starts_with(kOrigin), session_};
  commands_->invoke(name, args, caller, std::move(respond));
}

// Turns one postMessage call into a command and its later reply. Returning TRUE tells WebKit that
// the reply is taken care of, either already given, as for a malformed call, or to come later.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* w = static_cast<Window*>(self);
  char* text = jsc_value_to_json(value, 0);
  // A JavaScript value with no JSON form gives a null text. The reader then gets an empty string,
  // and anything that does not parse becomes a null `msg`, which the object check below turns
  // away.
  auto read = base::json::read(text ? text : "");
  g_free(text);
  json msg = read ? std::move(*read) : json();
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a call is an object with \"cmd\" and \"args\"");
    return TRUE;
  }
  // The reply usually comes after this handler has returned, so the context and the reply object
  // each get an extra reference. The responder releases both, so it must be called exactly once: a
  // second call would release them again, and with no call the promise stays pending.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  json args = msg.contains("args") ? msg["args"] : json::object();
  w->dispatch(msg["cmd"].get<std::string>(), args, [js, reply](Reply r) {
    // Replies may come from a pool thread, but JavaScript values may be created and returned only
    // on the main thread.
    on_main([js, reply, r] {
      if (r.ok) {
        JSCValue* v = jsc_value_new_from_json(js, r.value.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, r.value.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old page's listeners go with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(self)->new_page_session();
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default handling by
  // returning FALSE. TRUE means that the decision was made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the embedded pages load in the window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !std::string_view(uri).starts_with(kOrigin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void Window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, w->context_.package.name.c_str());
  webkit_application_info_set_version(info, 0, 1, 5);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A WebDriver session asks for a view to drive; it gets the existing one, so tests act on the
  // same page and session as a user would.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Window*>(self)->view_;
                   }),
                   w);
}

// Answers requests for the quillmate scheme: paths below asset/ are files on disk, and the rest
// are looked up among the embedded files. Embedded files need no core, so the page can load while
// setup is still running.
void Window::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<Window*>(self);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kOrigin)) return finish_text(request, 404, "Not Found", "not found");
  std::string_view rest = uri.substr(kOrigin.size());
  // Query and fragment are not part of the file name: "index.html?x=1" becomes "index.html". When
  // neither sign is present, find_first_of returns npos and the whole text is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("asset/")) return w->serve_asset(request, rest.substr(6));

  std::string path = rest.empty() ? "index.html" : std::string(rest);
  const EmbeddedAsset* a = w->context_.asset(path);
  if (!a) return finish_text(request, 404, "Not Found", "not found");
  // The stream reads the embedded bytes in place, without a copy or a free function, so they must
  // stay valid until the response has been read.
  GInputStream* stream = g_memory_input_stream_new_from_data(a->bytes.data(), static_cast<gssize>(a->bytes.size()),
                                                             nullptr);
  finish(request, 200, "OK", stream, static_cast<gint64>(a->bytes.size()), content_type_for(path),
         {{"Content-Security-Policy", window_policy()},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}});
}

// Serves a file in three steps: it reads the request on the main thread, resolves and opens the
// file on the pool, and answers on the main thread again. Until setup has finished there is no
// scope to check against, so the answer is 503.
void Window::serve_asset(WebKitURISchemeRequest* request, std::string_view encoded) {
  if (!app_) return finish_text(request, 503, "Service Unavailable", "still starting");
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  // Keeps the request alive across the pool and back; the matching unref follows the answer in the
  // last step, whichever branch was taken.
  g_object_ref(request);
  App* app = app_.get();
  // Resolving and opening the file wait on the disk: the pool does it.
  app->pool.post([app, request, encoded = std::string(encoded), range] {
    auto decoded = percent_decode(encoded);
    // Bad encoding, a path outside the scope and a file that cannot be opened all leave `opened`
    // empty, and the page gets the same 403 for each.
    auto file = decoded ? app->scope.resolve(*decoded) : std::nullopt;
    // Shared because the lambda for on_main must be copyable. The file is moved out of it when the
    // stream is made.
    std::shared_ptr<base::RegularFile> opened;
    if (file)
      if (auto f = base::RegularFile::open(*file)) opened = std::make_shared<base::RegularFile>(std::move(*f));
    uint64_t size = opened ? opened->size() : 0;
    auto answer = answer_range(range ? std::optional<std::string_view>(*range) : std::nullopt, size);
    std::string type = file ? std::string(content_type_for(*file)) : "";
    on_main([request, opened, size, answer, type] {
      if (!opened) {
        finish_text(request, 403, "Forbidden", "outside the asset scope");
      } else if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
        GInputStream* empty = g_memory_input_stream_new();
        finish(request, 416, "Range Not Satisfiable", empty, 0, "text/plain",
               {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
      } else {
        bool partial = answer.kind == RangeAnswer::Kind::Partial;
        // These headers replace the response's own, so the length has to be stated here as well.
        std::vector<Header> headers = {{"Accept-Ranges", "bytes"},
                                       {"Content-Length", std::to_string(answer.length)},
                                       {"Cache-Control", "no-store"}};
        // The last position in Content-Range is inclusive, hence the minus one: start 100 and
        // length 50 of a 1000-byte file give "bytes 100-149/1000".
        if (partial)
          headers.push_back({"Content-Range", "bytes " + std::to_string(answer.start) + "-" +
                                                  std::to_string(answer.start + answer.length - 1) + "/" +
                                                  std::to_string(size)});
        finish(request, partial ? 206 : 200, partial ? "Partial Content" : "OK",
               range_stream_new(std::move(*opened), answer.start, answer.length), static_cast<gint64>(answer.length), type, headers);
      }
      g_object_unref(request);
    });
  });
}

// Shows the native file chooser and returns at once; `done` is called when the user answers. The
// reply is null on cancel, an array of paths when `multiple` is set, and otherwise a single path.
void Window::open_dialog(const json& options, Responder done) {
  std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>()
                                                                                 : "Choose a folder";
  // Folders are the default: only an explicit false selects files. `multiple` works the other way
  // round and needs an explicit true. The contains test comes first because a const json object
  // must not be indexed with a missing key.
  bool directory = !options.contains("directory") || options["directory"] != false;
  bool multiple = options.contains("multiple") && options["multiple"] == true;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct State {
    Responder done;
    bool multiple;
  };
  // Outlives this function, since the response comes later from the main loop. The response
  // handler deletes it and drops the dialog's only reference held here, so neither may be used
  // after that.
  auto* state = new State{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                     auto* s = static_cast<State*>(p);
                     json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       json paths = json::array();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         paths.push_back(static_cast<const char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (s->multiple) answer = paths;
                       else if (!paths.empty()) answer = paths[0];
                     }
                     s->done(Reply::json(answer.dump()));
                     delete s;
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Answers with JSON text, so the title is quoted and the flag is a bare true or false. Any query
// other than the first two gets the size of the page area in device pixels: 800 logical pixels
// wide at scale 2 is reported as 1600.
void Window::window_query(std::string_view query, Responder done) {
  if (query == "title") return done(Reply::json(base::json::quote(gtk_window_get_title(GTK_WINDOW(window_)))));
  if (query == "is_maximized") return done(Reply::json(gtk_window_is_maximized(GTK_WINDOW(window_)) ? "true" : "false"));
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  done(Reply::json(json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale},
                        {"height", gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale}}
                       .dump()));
}

}  // namespace

int run_window(const AppContext& context, int argc, char** argv, bool automation) {
  // Unlike gtk_init, this returns false when no display can be opened, which leaves room for a
  // message and a normal return.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Velmaro Vantry needs a graphical display (DISPLAY or WAYLAND_DISPLAY is not usable)\n");
    return 1;
  }
  const WindowSettings* settings = context.window("main");
  if (!settings) {
    std::fprintf(stderr, "error while running Velmaro Vantry: no window \"main\" is configured\n");
    return 1;
  }
  int status = 0;
  {
    // The inner block destroys the Window, and the core with it, before the status is returned.
    // join_setup comes first because the setup thread still uses the Window.
    Window window(context, automation);
    window.open(*settings);
    window.start_setup();
    gtk_main();
    window.join_setup();
    if (window.restart_requested()) status = kWindowRestart;
  }
  (void)log;
  return status;
}

}  // namespace quillmate
