#include "serve/serve_decisions.h"

#include <nlohmann/json.hpp>

#include "serve/serve_records.h"

namespace peer {

base::Result<std::set<std::string>> library_version_keys(const LibraryProvider& provider) {
  auto library = VANTRY_TRY(provider.library());
  std::set<std::string> keys;
  for (const auto& song : library.songs)
    for (const auto& version : song.versions) keys.insert(version.asset_key);
  return keys;
}

base::Result<std::set<std::string>> start_rescan(const LibraryProvider& provider) {
  auto before = VANTRY_TRY(library_version_keys(provider));
  VANTRY_CHECK(provider.rescan());
  return before;
}

std::string rescan_reply(uint32_t id, uint32_t new_versions) {
  return write_message({{"id", id}, {"newVersions", new_versions}, {"t", "rescan"}});
}

std::string correct_ack_reply(uint32_t id, std::string_view op_id, const vantry_core::LibraryView& library) {
  return write_message({{"id", id}, {"library", to_json_value(library)}, {"opId", std::string(op_id)}, {"t", "correct.ack"}});
}

std::string correct_reject_reply(uint32_t id, std::string_view op_id, std::string_view reason) {
  return write_message({{"id", id}, {"opId", std::string(op_id)}, {"reason", std::string(reason)}, {"t", "correct.reject"}});
}

std::string apply_phone_decision(PeerStore& store, const LibraryProvider& provider, std::string_view device_id,
                                 const vantry_core::DecisionOrigin& origin, uint32_t id,
                                 const vantry_core::OpId& op_id, const vantry_core::Decision& decision) {
  const std::string& op = op_id.text();
  // A failed lookup counts as no row: the core takes an op id once anyway.
  if (auto recorded = store.applied_op_outcome(op); recorded && *recorded) {
    if (!(*recorded)->ack) return correct_reject_reply(id, op, (*recorded)->reason);
    // The decision stands; a library that can't be built now must not turn
    // it into a lasting reject, so nothing is recorded.
    auto library = provider.library();
    if (!library) return correct_reject_reply(id, op, library.error().display());
    return correct_ack_reply(id, op, *library);
  }

  auto applied = provider.apply_decision(decision, op_id, origin);
  if (!applied) {
    const std::string reason = applied.error().display();
    // Only the library's verdict lasts; a busy or failing database records
    // nothing, so the phone's retry is applied.
    if (applied.error().request_kind() == base::RequestKind::Refused)
      (void)store.record_applied_op(op, device_id, AppliedOutcome::Reject(reason));
    return correct_reject_reply(id, op, reason);
  }
  // Stored: a retry replays the ack, even when the library failed to build.
  (void)store.record_applied_op(op, device_id, AppliedOutcome::Ack());
  if (!applied->library) return correct_reject_reply(id, op, applied->library.error().display());
  return correct_ack_reply(id, op, *applied->library);
}

}  // namespace peer
