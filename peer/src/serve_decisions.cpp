#include "serve_decisions.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "serve_records.h"

namespace peer {

using vantry_core::Phase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<vantry_core::CoreEvent> RescanClock::wait_for_core_event(
    base::Receiver<vantry_core::CoreEvent>& events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  vantry_core::CoreEvent event;
  switch (events.recv_until(deadline, event)) {
    case base::RecvStatus::Ok: return event;
    case base::RecvStatus::Closed: std::this_thread::sleep_until(deadline); break;
    case base::RecvStatus::Timeout: break;
  }
  return std::nullopt;
}

base::Result<std::set<std::string>> library_version_keys(const LibraryProvider& provider) {
  auto library = VANTRY_TRY(provider.library());
  std::set<std::string> keys;
  for (const auto& song : library.songs)
    for (const auto& version : song.versions) keys.insert(version.asset_key);
  return keys;
}

base::Result<uint32_t> rescan_for_phone(const LibraryProvider& provider, std::chrono::milliseconds limit,
                                        const RescanClock& clock) {
  const auto before = VANTRY_TRY(library_version_keys(provider));
  // Subscribed before asking, so the rescan's first status is not missed.
  auto events = provider.subscribe();
  VANTRY_CHECK(provider.rescan());

  const auto start = clock.now();
  bool busy_seen = provider.status().phase != Phase::Idle;
  // A flag beside the time rather than an optional: g++ 12 at -O2 takes the
  // optional's value for uninitialised here.
  bool idle = false;
  Clock::time_point idle_since{};
  while (clock.now() - start < limit) {
    if (auto event = clock.wait_event(events, 100ms);
        event && event->kind == vantry_core::CoreEvent::Kind::Status && event->status.phase != Phase::Idle)
      busy_seen = true;
    const auto now = clock.now();
    if (provider.status().phase != Phase::Idle) {
      busy_seen = true;
      idle = false;
    } else if (busy_seen) {
      if (!idle) {
        idle = true;
        idle_since = now;
      }
      if (now - idle_since >= 1s) break;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - start).count() > 2) {
      break;
    }
  }

  const auto after = VANTRY_TRY(library_version_keys(provider));
  uint32_t added = 0;
  for (const auto& key : after) added += before.count(key) == 0;
  return added;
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
