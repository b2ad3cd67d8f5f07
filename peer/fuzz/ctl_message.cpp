// Messages a paired phone sends on "ctl", which may be anything: reading one
// never crashes, a refusal is one JSON error object, the debug line holds no
// control character and stays short, and text that is not one JSON value
// (a raw NUL anywhere included) is refused "bad_request" with id null. The
// first byte chooses binary (bit 0) and an earlier hello (bit 1); the rest is
// the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_read.h"
#include "serve/serve_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool binary = data[0] & 1, said_hello = data[0] & 2;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const peer::CtlReading r = peer::read_ctl_message(text, binary, said_hello, [] { return true; });

  if (binary != (r.outcome == peer::CtlReading::Outcome::Ignored)) abort();
  if (r.outcome == peer::CtlReading::Outcome::Refused) {
    const auto reply = base::json::read(r.reply);
    if (!reply || !reply->is_object() || reply->value("t", "") != "error") abort();
  }
  if (!binary && text.find('\0') != std::string_view::npos &&
      r.reply != R"({"code":"bad_request","id":null,"t":"error"})")
    abort();
  const bool clean = r.log_line.size() <= 200 && std::none_of(r.log_line.begin(), r.log_line.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!clean) {
    std::fprintf(stderr, "debug line not escaped or cut: %.300s\n", r.log_line.c_str());
    abort();
  }
  return 0;
}
