/*
 * Turns one "ctl" message into a reading that is ignored, refused with a finished reply text, or
 * accepted with a filled request, and builds the small fixed replies. read_ctl_message checks what
 * all messages share, then hands the parsed object to read_members for the fields of one type;
 * past the binary check, each path ends in refuse or accept. Nothing is kept between calls:
 * whether a hello came and whether the phone is still paired are supplied by the caller.
 */
#include "serve/serve_request.h"

#include <charconv>

#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"
#include "serve/serve_records.h"

namespace peer {

using nlohmann::json;

namespace {

// A phone's member text in a log line: at most this many bytes, the cut mark included.
constexpr size_t kLoggedMemberBytes = 40;

// The largest id, 4294967295, has 10 digits, so 12 bytes suffice and the conversion can't fail.
// to_chars writes no terminator; its end pointer bounds the string.
std::string id_text(uint32_t id) {
  char digits[12];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
}

// A JSON integer written without sign, fraction or exponent, in range.
std::optional<uint64_t> plain_unsigned(const json& value, uint64_t limit) {
  // Tests how the number is held before reading it, so a negative number, a float such as 7.0 or
  // the string "7" gives none instead of a converted value.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<uint64_t>();
  if (v > limit) return std::nullopt;
  return v;
}

// The pointer reaches into `message` and is good only while that lives unchanged. Null means
// absent, or that the message is no object; a member sent as JSON null gives a non-null pointer.
const json* member(const json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// Exact, case-sensitive match. "hello" is left out because read_ctl_message handles it before
// asking here.
std::optional<RequestType> request_type(std::string_view t) {
  if (t == "get") return RequestType::Get;
  if (t == "ping") return RequestType::Ping;
  if (t == "cancel") return RequestType::Cancel;
  if (t == "rescan") return RequestType::Rescan;
  if (t == "correct") return RequestType::Correct;
  if (t == "index.get") return RequestType::IndexGet;
  if (t == "library.get") return RequestType::LibraryGet;
  if (t == "compare.get") return RequestType::CompareGet;
  return std::nullopt;
}

// The member as sent, in JSON, escaped and cut: "null" when absent.
std::string logged_member(const json* value) {
  return value ? base::text::for_log(write_message(*value), kLoggedMemberBytes) : "null";
}

Request request_of(RequestType type, std::optional<uint32_t> id) {
  Request r;
  r.type = type;
  r.id = id;
  return r;
}

// Writes the reply text at once, since the reading doesn't carry the code. phone_removed stays
// false; the one caller that needs it sets it afterwards.
CtlReading refuse(std::optional<uint32_t> id, ErrorCode code) {
  CtlReading r;
  r.outcome = CtlReading::Outcome::Refused;
  r.reply = channel_error_reply(id, code);
  return r;
}

CtlReading accept(Request request) {
  CtlReading r;
  r.outcome = CtlReading::Outcome::Accepted;
  r.request = std::move(request);
  return r;
}

// The members of each request type; a refusal is "bad_request" with the id.
CtlReading read_members(const json& message, Request request) {
  const auto bad = [&] { return refuse(request.id, ErrorCode::BadRequest); };
  switch (request.type) {
    case RequestType::Get: {
      const json* key = member(message, "key");
      const json* start = member(message, "start");
      const json* end = member(message, "end");
      // Starts as the refusal, so that a "get" with bad members still returns its log line.
      CtlReading r = bad();
      // The id must be set here; read_ctl_message refuses a message without one before calling.
      // With id 7, start 0 and no end the line is "get 7 0..null".
      r.log_line = "get " + id_text(*request.id) + " " + logged_member(start) + ".." + logged_member(end);
      if (!key || !key->is_string() || !start) return r;
      const auto first = plain_unsigned(*start, UINT64_MAX);
      if (!first) return r;
      // An absent or null end leaves request.end empty, while one of the wrong form, such as -1 or
      // "5", refuses the request. The order of start and end isn't compared here.
      if (end && !end->is_null()) {
        request.end = plain_unsigned(*end, UINT64_MAX);
        if (!request.end) return r;
      }
      request.key = key->get<std::string>();
      request.start = *first;
      // Saved first, because the accepted reading replaces `r` along with its log line.
      std::string line = std::move(r.log_line);
      r = accept(std::move(request));
      r.log_line = std::move(line);
      return r;
    }
    case RequestType::Cancel: {
      // Passes a copy, not a move, as request.id is still read on the next line.
      CtlReading r = accept(request);
      r.log_line = "cancel " + id_text(*request.id);
      return r;
    }
    case RequestType::IndexGet: {
      const json* key = member(message, "key");
      if (!key || !key->is_string()) return bad();
      request.key = key->get<std::string>();
      return accept(std::move(request));
    }
    case RequestType::CompareGet: {
      const json* keys = member(message, "keys");
      if (!keys || !keys->is_array()) return bad();
      // One entry that isn't a string refuses the whole request. An empty array is accepted, and
      // repeated keys are kept.
      for (const auto& k : *keys) {
        if (!k.is_string()) return bad();
        request.keys.push_back(k.get<std::string>());
      }
      return accept(std::move(request));
    }
    case RequestType::Correct: {
      const json* op_id = member(message, "opId");
      // The limit counts bytes, not characters: 128 pass, 129 are refused. The size is read by
      // reference, so an overlong text isn't copied.
      if (!op_id || !op_id->is_string() || op_id->get_ref<const std::string&>().size() > kMaxOpIdBytes) return bad();
      const json* decision = member(message, "decision");
      // A missing decision is passed on as JSON null, so read_decision alone judges both cases.
      auto read = vantry_core::read_decision(decision ? *decision : json(nullptr));
      if (!read) return bad();
      request.op_id = op_id->get<std::string>();
      request.decision = std::move(*read);
      return accept(std::move(request));
    }
    // These need no further members. There is no default label, so a compiler that checks switches
    // over enums can point out a newly added type.
    case RequestType::Hello:
    case RequestType::Ping:
    case RequestType::Rescan:
    case RequestType::LibraryGet: return accept(std::move(request));
  }
  return bad();
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadRequest: return "bad_request";
    case ErrorCode::NotAllowed: return "not_allowed";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::BadRange: return "bad_range";
  }
  return "bad_request";
}

// Assembled by hand, which works because the code texts and the digits hold nothing that JSON
// would need escaped.
std::string channel_error_reply(std::optional<uint32_t> id, ErrorCode code) {
  std::string out = "{\"code\":\"";
  out += error_code_text(code);
  out += "\",\"id\":";
  out += id ? id_text(*id) : "null";
  out += ",\"t\":\"error\"}";
  return out;
}

std::string hello_reply(const vantry_core::ScanStatus& status, std::string_view vantry_id,
                        std::string_view vantry_name) {
  json reply = json::object();
  reply["maxFrame"] = kMaxFrame;
  reply["status"] = to_json_value(status);
  reply["t"] = "hello";
  reply["v"] = 1u;
  reply["vantryId"] = std::string(vantry_id);
  reply["vantryName"] = std::string(vantry_name);
  return write_message(reply);
}

std::string pong_reply(uint32_t id) { return "{\"id\":" + id_text(id) + ",\"t\":\"pong\"}"; }

std::string status_push(const vantry_core::ScanStatus& status) {
  return "{\"status\":" + write_message(to_json_value(status)) + ",\"t\":\"status\"}";
}

std::string library_changed_push() { return "{\"t\":\"library.changed\"}"; }

CtlReading read_ctl_message(std::string_view data, bool binary, bool said_hello,
                            const std::function<bool()>& phone_paired) {
  if (binary) return {};
  const auto message = base::json::read(base::text::repair_utf8(data));
  if (!message) return refuse(std::nullopt, ErrorCode::BadRequest);

  // Read before the other checks so that their refusals can carry it. A malformed id isn't refused
  // yet; it counts as absent, so {"id":-1,"t":"x"} is answered with "id":null.
  std::optional<uint32_t> id;
  if (const json* value = member(*message, "id")) {
    if (const auto v = plain_unsigned(*value, UINT32_MAX)) id = static_cast<uint32_t>(*v);
  }
  const json* t = member(*message, "t");
  if (!t || !t->is_string()) return refuse(id, ErrorCode::BadRequest);

  // Asked ahead of the hello branch, so a removed phone can't open with a new hello either.
  if (!phone_paired()) {
    CtlReading r = refuse(id, ErrorCode::NotAllowed);
    r.phone_removed = true;
    return r;
  }

  const auto& type = t->get_ref<const std::string&>();
  if (type == "hello") {
    const json* v = member(*message, "v");
    // An empty optional compares unequal to 1, so "v" as 2, 1.0 or "1" all end as Unsupported.
    // said_hello isn't looked at, so a repeated hello is accepted again.
    if (!v || plain_unsigned(*v, UINT64_MAX) != 1u) return refuse(id, ErrorCode::Unsupported);
    return accept(request_of(RequestType::Hello, id));
  }
  // Comes before the type lookup: until a hello, even an unknown type gets not_allowed, not
  // unsupported.
  if (!said_hello) return refuse(id, ErrorCode::NotAllowed);
  const auto known = request_type(type);
  if (!known) return refuse(id, ErrorCode::Unsupported);
  // Checked after the type, so an unknown type without an id is unsupported and a known one is a
  // bad request. read_members relies on this when it dereferences the id.
  if (!id) return refuse(std::nullopt, ErrorCode::BadRequest);
  return read_members(*message, request_of(*known, id));
}

}  // namespace peer
