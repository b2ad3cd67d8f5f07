/*
 * Runs real HTTP and WebSocket requests against the test host and the window's media server,
 * checking who may ask, which files are served, and that misbehaving clients don't stop the
 * answers. Hosted sets up a Shell, binds one of the two servers on a loopback port and splits its
 * address into port and token path. Its get() sends one request per connection, ipc() opens the
 * command socket, and RawClient holds a bare socket that can stay silent or stop reading. The last
 * case runs in a child process because it lowers that process's descriptor limit.
 */
#include "quillmate_testing/test_host.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "media_server.h"
#include "support/shell_fixture.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using quillmate_test::Shell;
using quillmate_test::write_file;

}  // namespace
}  // namespace quillmate

// Declared at global scope, which is why the namespaces are closed above and reopened below:
// inside them this would name a different function.
std::span<const quillmate::EmbeddedAsset> test_page_assets();

namespace quillmate {
namespace {

// Serves both as the file stem in the listen folder and as the assetKey argument, so stream_url
// finds the copy a test has written.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef-100";

// One running server over its own application. The constructor decides which: host and commands
// are set for the test host, only media for the media server, and the others stay null.
struct Hosted {
  Shell shell;
  std::unique_ptr<TestHost> host;
  std::unique_ptr<MediaServer> media;
  std::unique_ptr<Commands> commands;
  std::string base;  // "http://127.0.0.1:<port>/<token>/"
  std::string port;

  explicit Hosted(std::map<std::string, std::string> env = {}, TestHost::Options options = TestHost::Options())
      : shell(std::move(env)) {
    shell.context.assets = test_page_assets();
    host = std::move(*TestHost::bind(shell.context, *shell.app, options));
    // The order is fixed by what each step needs: the commands take the bound host and its asset
    // address, and serving takes the commands.
    commands = std::make_unique<Commands>(shell.context, shell.app->state, *host, shell.app->pool, host->asset_base());
    host->serve(commands.get());
    set_base(host->base_url());
  }
  // The window's media server, for the window's origin, instead of the test host.
  struct Media {};
  explicit Hosted(Media) {
    shell.context.assets = test_page_assets();
    media = std::move(*MediaServer::bind(*shell.app, "quillmate://app"));
    media->serve();
    const std::string assets = media->asset_base();
    // Cuts the trailing "asset/" off, so base has the same form for both servers and target()
    // works for either.
    set_base(assets.substr(0, assets.size() - std::string_view("asset/").size()));
  }
  // Serving stops before the members go. Commands is destroyed ahead of the host that was given a
  // pointer to it, so a host still serving could call into it after its end.
  ~Hosted() {
    if (host) host->stop();
    if (media) media->stop();
  }
  void set_base(std::string url) {
    base = std::move(url);
    port = base.substr(17, base.find('/', 17) - 17);
  }

  // The target below the token ("index.html", "asset/...").
  std::string target(const std::string& rel) const { return base.substr(17 + port.size()) + rel; }

  // The page's command socket, opened as the page opens it.
  beast::websocket::stream<beast::tcp_stream> ipc(asio::io_context& io) const {
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
    // The handshake sets no Origin by itself, and the host refuses the socket without the page's
    // own.
    ws.set_option(beast::websocket::stream_base::decorator(
        [origin = "http://127.0.0.1:" + port](beast::websocket::request_type& req) {
          req.set(http::field::origin, origin);
        }));
    ws.handshake("127.0.0.1:" + port, target("ipc"));
    return ws;
  }

  http::response<http::string_body> get(const std::string& target, std::map<std::string, std::string> headers = {},
                                        http::verb verb = http::verb::get, std::string body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + port);
    // Applied after the default Host, and set() replaces, so a test can send a wrong Host.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // A host that stops answering fails the test instead of hanging it.
    stream.expires_after(std::chrono::seconds(10));
    // The stream's deadline acts only on asynchronous operations, hence the callbacks. The read
    // starts from the write's handler, and the 10 s cover both together.
    beast::error_code failed;
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) failed = ec;
      else http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) { failed = ec; });
    });
    io.run();
    // Thrown rather than returned, so a timeout can't pass for a response; the descriptor test
    // below catches it.
    if (failed) throw beast::system_error(failed);
    return res;
  }
};

// The path is encoded as a single component, so its slashes become %2F and don't split the target.
std::string encoded(const fs::path& p) { return "asset/" + percent_encode_component(p.string()); }

TEST(TestHostPages, TokenHostAndOriginAreChecked) {
  Hosted h;
  auto page = h.get(h.target(""));
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_THAT(std::string(page["Content-Security-Policy"]), testing::HasSubstr("script-src 'self'"));
  EXPECT_THAT(std::string(page["Content-Security-Policy"]), testing::HasSubstr("ws://127.0.0.1:" + h.port));
  EXPECT_TRUE(page[http::field::access_control_allow_origin].empty());
  EXPECT_THAT(page.body(), testing::HasSubstr("page.js"));
  EXPECT_EQ(h.get(h.target("page.js"))[http::field::content_type], "text/javascript; charset=utf-8");

  // A missing token and a wrong one get the same answer as a missing file.
  EXPECT_EQ(h.get("/index.html").result(), http::status::not_found);
  EXPECT_EQ(h.get("/00000000000000000000000000000000/index.html").result(), http::status::not_found);
  // The Host must be the literal address: localhost is turned down although it names the same
  // machine. A foreign Origin is refused with a different status.
  EXPECT_EQ(h.get(h.target("index.html"), {{"Host", "localhost:" + h.port}}).result(), http::status::bad_request);
  EXPECT_EQ(h.get(h.target("index.html"), {{"Origin", "http://evil.example"}}).result(), http::status::forbidden);
  EXPECT_EQ(h.get(h.target("index.html"), {{"Origin", "http://127.0.0.1:" + h.port}}).result(), http::status::ok);
  EXPECT_EQ(h.get(h.target("missing.js")).result(), http::status::not_found);
  // The socket of the page's commands takes only the page's own origin.
  EXPECT_EQ(h.get(h.target("ipc"), {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
                .result(),
            http::status::forbidden);
}

TEST(TestHostAssets, RangeAnswers) {
  Hosted h;
  auto copy = h.shell.app->cache_dir / "listen" / (std::string(kKey) + ".m4a");
  std::string bytes(300000, '\0');
  // 7 shares no factor with 256, so the pattern repeats only every 256 bytes and a slice that
  // starts a few bytes off can't match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(copy, bytes);
  auto t = h.target(encoded(copy));

  auto whole = h.get(t);
  EXPECT_EQ(whole.result(), http::status::ok);
  EXPECT_EQ(whole[http::field::content_type], "audio/mp4");
  EXPECT_EQ(whole[http::field::accept_ranges], "bytes");
  EXPECT_EQ(whole[http::field::content_length], "300000");
  EXPECT_EQ(whole.body(), bytes);

  // With 300000 bytes the last index is 299999. "bytes=-5" therefore starts at 299995, an end of
  // 400000 is cut back to 299999, and a start of 300000 is already past the end and can't be
  // satisfied.
  struct Case {
    std::string range;
    http::status status;
    // Empty where the whole file is sent, since a header that is absent reads as an empty string.
    std::string content_range;
    size_t start, length;
  } cases[] = {
      {"bytes=0-9", http::status::partial_content, "bytes 0-9/300000", 0, 10},
      {"bytes=70000-", http::status::partial_content, "bytes 70000-299999/300000", 70000, 230000},
      {"bytes=-5", http::status::partial_content, "bytes 299995-299999/300000", 299995, 5},
      {"bytes=299999-400000", http::status::partial_content, "bytes 299999-299999/300000", 299999, 1},
      {"bytes=300000-", http::status::range_not_satisfiable, "bytes */300000", 0, 0},
      {"bytes=-0", http::status::range_not_satisfiable, "bytes */300000", 0, 0},
      {"bytes=5-2", http::status::ok, "", 0, 300000},       // malformed: ignored
      {"bytes=0-1,5-6", http::status::ok, "", 0, 300000},  // several: the whole file
      {"items=0-1", http::status::ok, "", 0, 300000},
  };
  for (const auto& c : cases) {
    auto r = h.get(t, {{"Range", c.range}});
    EXPECT_EQ(r.result(), c.status) << c.range;
    EXPECT_EQ(r[http::field::content_range], c.content_range) << c.range;
    // The body of a 416 is left unchecked; start and length mean nothing there.
    if (c.status != http::status::range_not_satisfiable) {
      EXPECT_EQ(r.body(), bytes.substr(c.start, c.length)) << c.range;
      EXPECT_EQ(r[http::field::content_length], std::to_string(c.length)) << c.range;
    }
  }
}

TEST(TestHostAssets, NothingOutsideTheScope) {
  quillmate_test::TempDir outside;
  Hosted h;
  const fs::path cache = h.shell.app->cache_dir, listen = cache / "listen";
  write_file(listen / "deep/a.m4a", "inside");
  write_file(cache / "features" / (std::string(kKey) + ".feat"), "features");
  // These siblings begin with the same letters as the scope folder, so a check on the bare text
  // prefix would let them through.
  write_file(cache / "listen-old/a.m4a", "sibling");
  write_file(cache / "listening/a.m4a", "sibling");
  write_file(outside / "secret.txt", "secret");
  // Links are judged by where they lead. This one and the folder link below lie in scope but point
  // out of it and are refused; inside-link.m4a points to a file in scope and is served.
  fs::create_symlink(outside / "secret.txt", listen / "link.m4a");
  fs::create_symlink(outside.path(), listen / "linked-folder");
  write_file(listen / "inside-link-target.m4a", "inside");
  fs::create_symlink(listen / "inside-link-target.m4a", listen / "inside-link.m4a");

  EXPECT_EQ(h.get(h.target(encoded(listen / "deep/a.m4a"))).body(), "inside");
  EXPECT_EQ(h.get(h.target(encoded(listen / "inside-link.m4a"))).body(), "inside");

  // Encoded separately so that the entries below can add escapes that encoded() would not produce.
  const std::string l = percent_encode_component(listen.string());
  // Dot segments are refused for their form, even where "deep/../deep" would end up inside the
  // scope, and so are a zero byte and a broken escape. "%252F" decodes once to the characters
  // "%2F", which are part of a name and not a separator.
  const std::string refused[] = {
      encoded(cache / "features" / (std::string(kKey) + ".feat")),
      encoded(cache / "listen-old/a.m4a"),
      encoded(cache / "listening/a.m4a"),
      encoded(listen / "link.m4a"),
      encoded(listen / "linked-folder/secret.txt"),
      encoded(listen / ".." / "features" / (std::string(kKey) + ".feat")),
      encoded(listen / "deep/../deep/a.m4a"),
      "asset/" + l + "%2F%2E%2E%2Ffeatures%2F" + kKey + ".feat",
      "asset/" + l + "%2F%2e%2e%2Flisten-old%2Fa.m4a",
      "asset/" + l + "%252F..%252Fa.m4a",  // decoded once only
      "asset/" + l + "%2F./deep%2Fa.m4a",
      "asset/" + l + "%2Fdeep%2Fa.m4a%00",
      "asset/" + l + "%2Fdeep%2Fa.m4a%zz",
      "asset/" + l,  // the folder itself
      encoded(fs::path("listen") / "deep/a.m4a"),  // relative
      encoded(outside / "secret.txt"),
  };
  for (const auto& t : refused) {
    auto r = h.get(h.target(t));
    EXPECT_EQ(r.result(), http::status::forbidden) << t;
    // The status alone wouldn't show it if a refusal carried the file, so the body must differ
    // from each of the contents written above.
    EXPECT_THAT(r.body(), testing::Not(testing::AnyOf("secret", "features", "sibling"))) << t;
  }
}

TEST(TestHostAssets, ADataFolderFromTheEnvironmentIsServedToo) {
  quillmate_test::TempDir data;
  Hosted h(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", data.path().string()}});
  write_file(data / "cache/listen/a.m4a", "moved");
  write_file(data / "cache/features/a.feat", "features");
  EXPECT_EQ(h.get(h.target(encoded(data / "cache/listen/a.m4a"))).body(), "moved");
  // The override adds its listen folder to the scope and not the rest of its cache.
  EXPECT_EQ(h.get(h.target(encoded(data / "cache/features/a.feat"))).result(), http::status::forbidden);

  // stream_url answers an address this host serves.
  write_file(data / "cache/listen" / (std::string(kKey) + ".m4a"), "copy");
  std::string url = json::parse(quillmate_test::call(*h.commands, "stream_url", {{"assetKey", kKey}}).value);
  // The commands were built with the host's own asset address, so the answer can be cut at
  // base_url() and requested through target().
  ASSERT_THAT(url, testing::StartsWith(h.host->base_url()));
  EXPECT_EQ(h.get(h.target(url.substr(h.host->base_url().size()))).body(), "copy");
}

// A data folder whose name is not UTF-8: the address carries the name's bytes,
// so the listening copy under it still plays.
TEST(TestHostAssets, AListeningCopyUnderANameThatIsNotUtf8StillPlays) {
  quillmate_test::TempDir parent;
  // 0xFF occurs nowhere in UTF-8, and 0xC3 needs a continuation byte but is followed by a space.
  // The name has to travel as bytes, since any conversion to text would lose it.
  const fs::path data = parent / "Studio \xFF\xC3 data";
  fs::create_directories(data);
  Hosted h(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", data.string()}});
  write_file(data / "cache/listen" / (std::string(kKey) + ".m4a"), "copy");
  const auto answer = quillmate_test::call(*h.commands, "stream_url", {{"assetKey", kKey}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string url = json::parse(answer.value);
  // Each byte is escaped by itself, which leaves plain ASCII that fits into the JSON answer.
  EXPECT_THAT(url, testing::HasSubstr("Studio%20%FF%C3%20data"));
  EXPECT_EQ(h.get(h.target(url.substr(h.host->base_url().size()))).body(), "copy");
}

TEST(MediaAddress, AssetsOnlyWithCorsForTheWindowsOrigin) {
  Hosted h(Hosted::Media{});
  auto copy = h.shell.app->cache_dir / "listen" / (std::string(kKey) + ".m4a");
  write_file(copy, "0123456789");
  auto t = h.target(encoded(copy));
  // Bytes 2 to 3 inclusive of "0123456789" are "23".
  auto r = h.get(t, {{"Origin", "quillmate://app"}, {"Range", "bytes=2-3"}});
  EXPECT_EQ(r.result(), http::status::partial_content);
  EXPECT_EQ(r.body(), "23");
  EXPECT_EQ(r[http::field::access_control_allow_origin], "quillmate://app");
  // A page from another origin can read Content-Range only when the server exposes it.
  EXPECT_THAT(std::string(r[http::field::access_control_expose_headers]), testing::HasSubstr("Content-Range"));
  // The question a browser asks before a cross-origin request with a header that needs permission.
  // It gets no body, only the allowance for Range.
  auto pre = h.get(t, {{"Origin", "quillmate://app"}}, http::verb::options);
  EXPECT_EQ(pre.result(), http::status::no_content);
  EXPECT_EQ(pre[http::field::access_control_allow_headers], "Range");

  // The server's own address is no accepted origin here, unlike with the test host; only the
  // window's origin is.
  EXPECT_EQ(h.get(t, {{"Origin", "http://127.0.0.1:" + h.port}}).result(), http::status::forbidden);
  EXPECT_EQ(h.get(t, {{"Origin", "http://evil.example"}}).result(), http::status::forbidden);
  // Nothing but the asset protocol.
  EXPECT_EQ(h.get(h.target("index.html")).result(), http::status::not_found);
  EXPECT_EQ(h.get(h.target("test/dialog"), {}, http::verb::post, "null").result(), http::status::not_found);
  // The test never writes this file, yet the answer is a refusal and not 404, so it doesn't tell
  // whether the file exists.
  auto outside = h.get(h.target(encoded(h.shell.app->cache_dir / "features/x")), {{"Origin", "quillmate://app"}});
  EXPECT_EQ(outside.result(), http::status::forbidden);
  EXPECT_EQ(outside[http::field::access_control_allow_origin], "quillmate://app");  // the page may read the refusal
}

TEST(TestHostDialog, QueuedAnswersComeBackInOrder) {
  Hosted h;
  // The array is one answer with two paths, not two answers. The null after it is queued as well
  // and stands for a cancelled dialog.
  EXPECT_EQ(h.get(h.target("test/dialog"), {}, http::verb::post, R"(["/a","/b"])").result(), http::status::no_content);
  EXPECT_EQ(h.get(h.target("test/dialog"), {}, http::verb::post, "null").result(), http::status::no_content);
  // Text that isn't JSON must leave the queue as it was; the openings below return only the two
  // answers accepted before it.
  EXPECT_EQ(h.get(h.target("test/dialog"), {}, http::verb::post, "{").result(), http::status::bad_request);
  EXPECT_EQ(h.get(h.target("test/dialog")).result(), http::status::method_not_allowed);
  auto open = [&] { return quillmate_test::call(*h.commands, "plugin:dialog|open", {{"options", {{"directory", true}}}}); };
  EXPECT_EQ(open().value, R"(["/a","/b"])");
  EXPECT_EQ(open().value, "null");
  EXPECT_EQ(open().value, "null");  // nothing queued: cancelled
}

TEST(TestHostIpc, CommandsAndListenedEventsOverTheSocket) {
  Hosted h;
  asio::io_context io;
  auto ws = h.ipc(io);
  auto send = [&](const std::string& s) { ws.write(asio::buffer(s)); };
  // Reads exactly one message, so the calls must follow the order in which replies and events are
  // sent.
  auto next = [&] {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  };
  send(R"({"id":1,"cmd":"status","args":{}})");
  auto status = next();
  EXPECT_EQ(status["id"], 1);
  // The core may still be on its first scan; any phase will do.
  EXPECT_TRUE(status["ok"]["phase"].is_string());
  send(R"({"id":2,"cmd":"add_folder","args":{}})");
  EXPECT_EQ(next()["err"], "invalid args `path` for command `add_folder`: command add_folder missing required key path");
  send("not json");
  // The error comes back over the same socket, which stays open for the next command.
  EXPECT_TRUE(next().contains("err"));
  send(R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"library-changed"}})");
  // The reply has to be read before anything is emitted; otherwise the events could be sent before
  // the host has noted the listener.
  EXPECT_TRUE(next()["ok"].is_number());
  h.shell.app->events->emit("status-changed", "{}");  // not listened: never sent
  h.shell.app->events->emit("library-changed", "null");
  // The core's own first pass may send a library-changed of its own before ours.
  json event;
  do {
    event = next();
    // The status-changed was emitted first, so if it had been sent it would turn up here ahead of
    // our own event and fail this check.
    EXPECT_EQ(event["event"], "library-changed");
  } while (!event["payload"].is_null());
  EXPECT_EQ(event.dump(), R"({"event":"library-changed","payload":null})");
}


// Copying or printing a value recurses once per level, so input nested this
// deep would overflow the stack if anything held it.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TestHostHostileInput, DeeplyNestedJsonIsRefusedAndTheHostAnswersAfterwards) {
  Hosted h;
  asio::io_context io;
  auto ws = h.ipc(io);
  auto call = [&](const std::string& s) {
    ws.write(asio::buffer(s));
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  };
  // 100000 opening and 100000 closing brackets.
  const std::string deep = nested(100000);
  // The deep value is placed once in the arguments and once in the id, so neither field may be
  // read without the limit.
  for (const std::string& message : {R"({"id":1,"cmd":"status","args":)" + deep + "}",
                                     R"({"id":)" + deep + R"(,"cmd":"status","args":{}})"}) {
    auto refused = call(message);
    // The whole message is refused, so the reply has no id even where the message began with a
    // plain 1.
    EXPECT_TRUE(refused["id"].is_null());
    EXPECT_TRUE(refused.contains("err"));
  }
  // Nesting that a real call could have still goes through.
  auto shallow = call(R"({"id":2,"cmd":"status","args":{"a":)" + nested(40) + "}}");
  EXPECT_EQ(shallow["id"], 2);
  EXPECT_TRUE(shallow["ok"]["phase"].is_string());

  EXPECT_EQ(h.get(h.target("test/dialog"), {}, http::verb::post, deep).result(), http::status::bad_request);
  // A null answer shows that the refused body didn't end up in the dialog queue.
  EXPECT_EQ(quillmate_test::call(*h.commands, "plugin:dialog|open", {{"options", json::object()}}).value, "null");
  EXPECT_EQ(h.get(h.target("")).result(), http::status::ok);
}


// A plain socket to the host, as a hostile local process would hold it.
struct RawClient {
  // Stays -1 when no connection was made. The constructor doesn't throw, because the burst below
  // uses this value to notice that the descriptors have run out.
  int fd = -1;
  explicit RawClient(const std::string& port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Makes a read give up after 10 s, which read_until_closed() then reports as a socket kept
    // open.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // Leaves -1 behind, so the descriptor is closed once even when a vector moves its elements.
  RawClient(RawClient&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // A single write must take the whole text. Empty text writes 0 bytes and passes, which is what
  // the idle case sends.
  void send(std::string_view text) const { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }
  // Bytes received until the host closed; nullopt when it kept the socket open.
  std::optional<size_t> read_until_closed() const {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A reset counts as closed too: the system sends one when a side closes with unread data or
      // is written to after closing.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
      if (n < 0) return std::nullopt;
      total += static_cast<size_t>(n);
    }
  }
};

// With room for one connection, a normal request is answered only once the
// host has let the hostile one go.
TEST(TestHostHostileInput, IdleHalfSentAndStalledConnectionsAreLetGo) {
  // 64 << 20 is 67108864 bytes. The host can't finish sending them while the client doesn't read,
  // which is what stalls the third case.
  const size_t size = 64 << 20;  // more than the socket buffers hold
  struct Case {
    const char* what;
    std::function<std::string(const std::string& host, const std::string& copy_target)> sends;
  } cases[] = {
      {"idle", [](auto&, auto&) { return std::string(); }},
      {"half-sent", [](auto& host, auto&) { return "GET /x HTTP/1.1\r\nHost: " + host + "\r\n"; }},
      {"stalled reader",
       [](auto& host, auto& copy) { return "GET " + copy + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost::Options options;
    options.max_connections = 1;
    // Far below the 10 s that get() waits, so the normal request is answered in time once the slot
    // is free.
    options.request_timeout = std::chrono::milliseconds(300);
    Hosted h({}, options);
    auto copy = h.shell.app->cache_dir / "listen" / (std::string(kKey) + ".m4a");
    write_file(copy, std::string(size, 'a'));
    // Connects first and so takes the only slot before the normal request arrives.
    RawClient hostile(h.port);
    hostile.send(c.sends("127.0.0.1:" + h.port, h.target(encoded(copy))));
    EXPECT_EQ(h.get(h.target("")).result(), http::status::ok);
    auto got = hostile.read_until_closed();
    // No value would mean that the host still held the connection. Fewer bytes than the file show
    // that it was cut off and not served to the end.
    ASSERT_TRUE(got);
    EXPECT_LT(*got, size);
  }
}

// Exit codes of the burst below.
enum BurstOutcome { kAnswered = 0, kAcceptNeverFailed = 2, kNotAnswered = 3 };

BurstOutcome burst_past_the_descriptor_limit() {
  base::log::Capture capture;
  Hosted h;
  for (int i = 0; i < 3; ++i) h.get(h.target(""));
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Both ends of every connection belong to this process, so each client uses up two descriptors
  // and the room for 40 more is soon gone.
  const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  rlimit low = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  low.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<RawClient> burst;
  for (;;) {
    RawClient c(h.port);
    // Reached when the process can't open another socket; the loop has no other end.
    if (c.fd < 0) break;
    burst.push_back(std::move(c));
  }
  // The table is full: one more connection waits for an accept that fails.
  if (!burst.empty()) burst.pop_back();
  // The system completes the connection from the listening socket's queue, so this client can
  // connect although the host has no descriptor to accept it with.
  burst.emplace_back(h.port);
  auto accept_failed = [&] {
    for (const auto& m : capture.messages("quillmate_lib"))
      if (m.find("couldn't accept") != std::string::npos) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !accept_failed() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked once more because the loop may also have ended on its deadline.
  const bool failed = accept_failed();
  // The clients must be closed and the limit restored before the last request, which needs
  // descriptors of its own.
  burst.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  try {
    if (h.get(h.target("")).result() != http::status::ok) return kNotAnswered;
  } catch (const std::exception&) {
    return kNotAnswered;
  }
  // Without a failed accept the burst proved nothing, so that run gets its own code and doesn't
  // count as a pass.
  return failed ? kAnswered : kAcceptNeverFailed;
}

// In a child process: with no descriptor left, the sanitizer's vptr check
// cannot probe memory (it needs a pipe) and reports every object as bad, so
// the child runs with that check suppressed.
TEST(TestHostHostileInput, KeepsAnsweringAfterRunningOutOfDescriptors) {
  quillmate_test::TempDir dir;
  write_file(dir / "ubsan.supp", "vptr:*\n");
  const char* before = std::getenv("UBSAN_OPTIONS");
  // Options are separated by colons, so earlier ones are kept: "a=1" becomes "a=1:suppressions="
  // followed by the file's path.
  const std::string options = (before ? std::string(before) + ":" : "") + "suppressions=" + (dir / "ubsan.supp").string();
  ::setenv("UBSAN_OPTIONS", options.c_str(), 1);
  // This style runs the test program afresh for the child, so its sanitizer reads the variable set
  // above at start-up. A plain fork would inherit a runtime that had already read its options.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child with the outcome as its code and skips the exit handlers and static
  // destructors.
  EXPECT_EXIT(std::_Exit(burst_past_the_descriptor_limit()), testing::ExitedWithCode(kAnswered), "");
  if (before) ::setenv("UBSAN_OPTIONS", before, 1);
  else ::unsetenv("UBSAN_OPTIONS");
}

}  // namespace
}  // namespace quillmate
