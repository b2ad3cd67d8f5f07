// The asset protocol's throughput: a 10 MB listening copy read by 1 MiB
// Range requests over one kept-alive connection, as a media player reads.
// Served by the window's media address.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <fmt/format.h>

#include <fstream>

#include "media_server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace quillmate;

// Measures how fast the window's media server hands out one file in pieces. The application is set
// up in a temporary folder, a dummy file goes into the core's listen folder, and the server is
// bound to that application. The timed loop then plays the client, sending each request only after
// the previous answer was read whole.
void BM_AssetRanges(benchmark::State& state) {
  char tmpl[] = "/tmp/quillmate-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  SetupOptions o;
  // Every variable but these two reads as unset, so setup cannot pick up the user's own folders.
  o.env = [root](const std::string& name) -> std::optional<std::string> {
    if (name == "VELMARO_DATA_DIR") return (root / "data").string();
    if (name == "HOME") return (root / "home").string();
    return std::nullopt;
  };
  AppContext context = build_app_context({});
  auto app = setup_app(context, o);
  if (!app) return state.SkipWithError(app.error().display().c_str());
  const uint64_t size = 10'000'000, chunk = 1 << 20;
  fs::path copy = (*app)->state.vantry->listen_folder() / "0123456789abcdef0123456789abcdef-1.m4a";
  {
    std::ofstream out(copy, std::ios::binary);
    std::string block(1 << 16, 'a');
    for (uint64_t n = 0; n < size; n += block.size()) out.write(block.data(), std::min<uint64_t>(block.size(), size - n));
  }
  auto host = MediaServer::bind(**app, "quillmate://app");
  (*host)->serve();
  std::string base = (*host)->asset_base();
  std::string port = base.substr(17, base.find('/', 17) - 17);
  std::string target = base.substr(17 + port.size()) + percent_encode_component(copy.string());

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
  // Kept across requests, because a read may leave bytes here that belong to the next answer.
  beast::flat_buffer buffer;
  for (auto _ : state) {
    for (uint64_t start = 0; start < size; start += chunk) {
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:" + port);
      // Range ends are inclusive, hence the minus one: the first is 0-1048575, the tenth and last
      // 9437184-9999999.
      req.set(http::field::range, fmt::format("bytes={}-{}", start, std::min(size, start + chunk) - 1));
      http::write(stream, req);
      http::response_parser<http::string_body> res;
      res.body_limit(chunk * 2);
      http::read(stream, buffer, res);
      if (res.get().result() != http::status::partial_content) return state.SkipWithError("not a partial answer");
      benchmark::DoNotOptimize(res.get().body().data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  (*host)->stop();
  fs::remove_all(root);
}
BENCHMARK(BM_AssetRanges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
