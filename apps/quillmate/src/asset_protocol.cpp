/*
 * Decides what the asset protocol may serve: which file a request names, which bytes of it to
 * send, and the content type and security policy that go with it. AssetScope::resolve expects text
 * that percent_decode has already decoded, and finds a file only below a folder given to
 * allow_recursive. answer_range then needs the size of that file to turn a Range header into an
 * offset and a length.
 */
#include "quillmate_lib/asset_protocol.h"

#include <charconv>

#ifndef QUILLMATE_REPORT_ENDPOINT
#define QUILLMATE_REPORT_ENDPOINT "https://reports.dornwick-vantry.net"
#endif

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// True when `inner` lies strictly below `folder` (whole components).
bool strictly_inside(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    // Comparing whole components keeps /c/listening from counting as inside /c/listen, which a
    // plain text prefix would allow.
    if (i == inner.end() || *i != *f) return false;
  }
  return i != inner.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes digits only and all of them: an empty text, a sign, "12a" or a value beyond 64 bits gives
// nothing.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void AssetScope::allow_recursive(const fs::path& folder) {
  std::lock_guard guard(lock_);
  folders_.push_back(folder);
}

std::vector<fs::path> AssetScope::folders() const {
  std::lock_guard guard(lock_);
  return folders_;
}

// Dot parts are refused before the disk is touched. Both sides are then made canonical, so a
// symbolic link is judged by where it leads, and a folder that does not exist is passed over.
std::optional<fs::path> AssetScope::resolve(std::string_view decoded) const {
  fs::path asked(decoded);
  if (!asked.is_absolute()) return std::nullopt;
  for (const auto& part : asked)
    if (part == "." || part == "..") return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(asked, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  for (const auto& folder : folders()) {
    fs::path root = fs::canonical(folder, ec);
    if (!ec && strictly_inside(file, root)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" decodes to "A", while "%4" fails the
    // whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A decoded zero byte would cut the path short in system calls that take C strings.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A missing, malformed or multi-part header gets the whole file; only a well-formed range that
// covers no byte is unsatisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size) {
  using Kind = RangeAnswer::Kind;
  RangeAnswer whole{Kind::Whole, 0, size};
  if (!header) return whole;
  std::string_view h = *header;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  if (!h.starts_with("bytes=")) return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first = h.substr(0, dash), last = h.substr(dash + 1);
  if (first.empty()) {
    // A suffix range counts from the end: "bytes=-500" of 2000 bytes starts at 1500, and of 200
    // bytes it covers all 200.
    auto n = number(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {Kind::Unsatisfiable, 0, 0};
    uint64_t len = std::min(*n, size);
    return {Kind::Partial, size - len, len};
  }
  auto start = number(first);
  if (!start) return whole;
  std::optional<uint64_t> end;
  if (!last.empty()) {
    end = number(last);
    if (!end || *end < *start) return whole;
  }
  if (*start >= size) return {Kind::Unsatisfiable, 0, 0};
  // Both ends are inclusive. For 1000 bytes, "bytes=900-2000" stops at 999 and has length 100; the
  // check above guarantees size is at least 1 here.
  uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
  return {Kind::Partial, *start, stop - *start + 1};
}

std::string_view content_type_for(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view extra_connect) {
  std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
      "media-src 'self'; connect-src 'self'";
  if (!extra_connect.empty()) {
    csp += ' ';
    csp += extra_connect;
  }
  csp += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return csp;
}

std::string_view report_endpoint() { return QUILLMATE_REPORT_ENDPOINT; }

}  // namespace quillmate
