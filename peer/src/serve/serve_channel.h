#pragma once
// Serving one phone over its data channels: "ctl" and "bytes" found by
// label, every "ctl" text read as a request and answered, the expensive
// requests handed to the blocking pool, status and library-changed pushes,
// and the events that start and end a connection's life. Runs on the
// connection task alone; all its state is in the PhoneConnection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "peer/library_provider.h"
#include "peer/store.h"
#include "serve/serve_assets.h"
#include "rtc/rtc_state.h"
#include "serve/serve_blocking.h"
#include "serve/serve_request.h"

namespace peer {

struct ServingParts {
  // Whether the connection's phone is still paired (asked for every request).
  PeerPort& link;
  std::shared_ptr<LibraryProvider> provider;
  // The paired-phones store, for a decision's operation ids.
  std::shared_ptr<PeerStore> store;
  std::string vantry_id;
  std::string vantry_name;
  BlockingSpawner& pool;
};

class PhoneServing final : public ConnectionServing {
 public:
  explicit PhoneServing(ServingParts parts) : parts_(std::move(parts)) {}

  void handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) override;
  bool run_sender(PhoneConnection& connection, Instant now) override;
  void push_status(PhoneConnection& connection, Instant now) override;
  void push_library_changed(PhoneConnection& connection) override;
  void take_replies(PhoneConnection& connection, std::vector<std::string> texts) override;
  bool busy(const PhoneConnection& connection) const override;
  // The lines phones can repeat, under "peer::serve"; its owner writes
  // the summaries.
  BudgetedLog& log() { return log_; }
  const BudgetedLog& log() const { return log_; }

 private:
  void read_request(PhoneConnection& connection, const webrtc::event::ChannelData& data, Instant now);
  void serve(PhoneConnection& connection, Request request, Instant now);
  // Ends the connection once its backlog is over kMaxBacklog.
  void bound_backlog(PhoneConnection& connection, Instant now);

  ServingParts parts_;
  BudgetedLog log_{"peer::serve"};
  // Scratch room for one frame on "bytes", kept between sender steps.
  std::vector<uint8_t> frame_;
};

// A removed phone that asks something is cut off this long after.
inline constexpr auto kRemovedPhoneGrace = std::chrono::seconds(1);
// At most one status push per phone this often.
inline constexpr auto kStatusSpacing = std::chrono::milliseconds(500);
// Replies waiting for "ctl" plus expensive requests waiting their turn: a
// phone with more than this asks far faster than it reads, and its
// connection ends rather than the queues growing without bound. Pushes do
// not count: at most one status and one "library.changed" wait at a time.
inline constexpr size_t kMaxBacklog = 1024;
inline constexpr std::string_view kBacklogEndReason = "the phone asked faster than it read";

}  // namespace peer
