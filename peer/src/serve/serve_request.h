#pragma once
// Reading one message a phone sent on "ctl", and the texts of the replies
// that need no library: errors, hello, pong and the pushes. Pure: the
// connection task feeds it the message and the connection's state, and
// acts on what comes back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantry_core/decisions.h"
#include "vantry_core/status.h"

namespace peer {

enum class ErrorCode { BadRequest, NotAllowed, Unsupported, NotFound, BadRange };

// "bad_request", "not_allowed", "unsupported", "not_found", "bad_range".
std::string_view error_code_text(ErrorCode code);

// {"code":"...","id":7,"t":"error"}, with "id":null when there is none.
std::string channel_error_reply(std::optional<uint32_t> id, ErrorCode code);

// Frames on "bytes" carry at most this many bytes of a file.
inline constexpr uint32_t kMaxFrame = 16384;
// A "correct" whose opId is longer is refused: every operation id is kept
// for good (in peers.sqlite3, and in the library's decisions when taken),
// so a long one would let a phone fill the disk. A UUID is 36 bytes.
inline constexpr size_t kMaxOpIdBytes = 128;

// {"maxFrame":16384,"status":{...},"t":"hello","v":1,"vantryId":..,"vantryName":..}
std::string hello_reply(const vantry_core::ScanStatus& status, std::string_view vantry_id,
                        std::string_view vantry_name);
// {"id":7,"t":"pong"}
std::string pong_reply(uint32_t id);
// {"status":{...},"t":"status"}
std::string status_push(const vantry_core::ScanStatus& status);
// {"t":"library.changed"}
std::string library_changed_push();

enum class RequestType { Hello, Ping, Get, Cancel, IndexGet, LibraryGet, CompareGet, Rescan, Correct };

// A request that passed every check of its kind; only its own members are set.
struct Request {
  RequestType type = RequestType::Ping;
  // Always set but for a hello, which needs none (its reply carries none).
  std::optional<uint32_t> id;
  std::string key;               // "get", "index.get"
  uint64_t start = 0;            // "get"
  std::optional<uint64_t> end;   // "get": none for absent or null, to the end of the file
  std::vector<std::string> keys; // "compare.get", in the order sent
  std::string op_id;             // "correct"
  std::optional<vantry_core::Decision> decision;  // "correct"
};

struct CtlReading {
  enum class Outcome {
    Ignored,   // a binary message: no reply
    Refused,   // queue `reply`
    Accepted,  // serve `request`
  };
  Outcome outcome = Outcome::Ignored;
  std::string reply;
  // Refused because the phone is no longer paired: set the close deadline
  // one second ahead unless one is set already.
  bool phone_removed = false;
  // For peer::serve at debug level ("get 7 0..null", "cancel 7"), empty for
  // other requests. The phone's members in it are cut short.
  std::string log_line;
  std::optional<Request> request;
};

// Reads one message that arrived on the "ctl" channel, in this order:
// binary messages are ignored; the bytes are read as UTF-8 with every
// ill-formed sequence as U+FFFD, then as one JSON value (nesting deeper than
// base::json::kMaxDepth refused, a repeated key keeps its last value); the
// id counts only as an unsigned integer below 2^32 written without sign,
// fraction or exponent; `t` must be a string; then `phone_paired` is asked
// (only for messages that got this far); "hello" needs `v` the integer 1;
// everything else needs an earlier hello, a known `t`, an id and members of
// the right form (a "correct"'s opId a string of at most kMaxOpIdBytes
// bytes). Never throws.
CtlReading read_ctl_message(std::string_view data, bool binary, bool said_hello,
                            const std::function<bool()>& phone_paired);

}  // namespace peer
