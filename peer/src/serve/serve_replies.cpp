/*
 * Carries out the expensive requests and returns one text for each. Index, library and compare
 * take the same path: ask the provider, build an object, write it, then pass it through
 * within_limit. A correction goes through apply_phone_decision instead and has its own size check.
 * Nothing is kept between calls but the logger, so the provider and the store are all that
 * concurrent calls share.
 */
#include "serve/serve_replies.h"

#include "base/files.h"
#include "base/log.h"
#include "serve/serve_decisions.h"
#include "serve/serve_records.h"
#include "serve/serve_request.h"

namespace peer {

using nlohmann::json;

namespace {

spdlog::logger& serve_log() {
  static const auto log = base::log::get("peer::serve");
  return *log;
}

// The reply, or the request's error reply when it is more than a phone takes.
std::string within_limit(std::string reply, const char* what, uint32_t id, ErrorCode code) {
  // Measures the finished text in bytes: 4,194,304 still goes out, one more is replaced.
  if (reply.size() <= kMaxCtlMessage) return reply;
  serve_log().warn("{} for a phone: the reply of {} bytes is more than the {} a phone takes", what, reply.size(),
                   kMaxCtlMessage);
  return channel_error_reply(id, code);
}

}  // namespace

std::string serve_index_blocking(const LibraryProvider& provider, const std::string& key, uint32_t id) {
  const auto path = provider.index_path(key);
  if (!path) return channel_error_reply(id, ErrorCode::NotFound);
  // Not through a link planted in the cache, as for the listening copies.
  const auto file = base::RegularFile::open_without_links(*path);
  std::string text;
  // The file is tested first, so fd() is not asked of one that did not open.
  if (!file || !base::read_to_end(file->fd(), text)) return channel_error_reply(id, ErrorCode::NotFound);
  // Parsed and written again, not pasted in as text: a file that is not JSON would otherwise break
  // the whole reply around it.
  auto index = read_fragment_index(text);
  if (!index) return channel_error_reply(id, ErrorCode::NotFound);
  json reply = json::object();
  reply["id"] = id;
  reply["index"] = std::move(*index);
  reply["key"] = key;
  reply["t"] = "index";
  return within_limit(write_message(reply), "index", id, ErrorCode::NotFound);
}

std::string serve_library_blocking(const LibraryProvider& provider, uint32_t id) {
  auto library = provider.library();
  if (!library) {
    // The error's text goes to the log only; the phone gets just the code.
    serve_log().warn("library for a phone: {}", library.error().display());
    return channel_error_reply(id, ErrorCode::NotFound);
  }
  json reply = json::object();
  reply["id"] = id;
  reply["library"] = to_json_value(*library);
  reply["t"] = "library";
  return within_limit(write_message(reply), "library", id, ErrorCode::NotFound);
}

std::string serve_compare_blocking(const LibraryProvider& provider, const std::vector<std::string>& keys,
                                   uint32_t id) {
  auto result = provider.compare(keys);
  if (!result) {
    // The first two kinds return without a log line. The others break out of the switch alone and
    // go on to the warning below.
    switch (result.error().request_kind()) {
      case base::RequestKind::BadRequest: return channel_error_reply(id, ErrorCode::BadRequest);
      case base::RequestKind::NotFound: return channel_error_reply(id, ErrorCode::NotFound);
      case base::RequestKind::Refused:
      case base::RequestKind::None: break;
    }
    serve_log().warn("compare for a phone: {}", result.error().display());
    return channel_error_reply(id, ErrorCode::NotFound);
  }
  json reply = json::object();
  reply["compare"] = to_json_value(*result);
  reply["id"] = id;
  reply["t"] = "compare";
  return within_limit(write_message(reply), "compare", id, ErrorCode::NotFound);
}

std::string rescan_answer(uint32_t id, const base::Result<uint32_t>& added) {
  // The error is left to log_rescan_failure, so answering several requests from one rescan does
  // not repeat the log line.
  if (!added) return channel_error_reply(id, ErrorCode::BadRequest);
  return rescan_reply(id, *added);
}

void log_rescan_failure(const base::Error& error) { serve_log().warn("rescan for a phone: {}", error.display()); }

std::string serve_correct_blocking(PeerStore& store, const LibraryProvider& provider, const std::string& device_id,
                                   uint32_t id, const vantry_core::OpId& op_id, const vantry_core::Decision& decision) {
  // The same device_id goes in twice: as the phone recorded with the operation, and as the origin
  // handed to the core.
  std::string reply = apply_phone_decision(store, provider, device_id, vantry_core::DecisionOrigin::phone(device_id),
                                           id, op_id, decision);
  // Not within_limit, whose error reply has no op id: the phone gets a "correct.reject" that names
  // the operation. Once the ack is recorded, a retry is not applied again but meets this same size
  // check.
  if (reply.size() <= kMaxCtlMessage) return reply;
  // The decision stands; only the library it would carry is too large.
  serve_log().warn("correct for a phone: the reply of {} bytes is more than the {} a phone takes", reply.size(),
                   kMaxCtlMessage);
  return correct_reject_reply(id, op_id.text(), "the library is too large to send to the phone");
}

}  // namespace peer
