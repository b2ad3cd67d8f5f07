#pragma once
// Where the rtc task meets the rest of the phone link: its PeerPort over
// PeerShared, and the forwarding of the phone link's commands into the
// task's inbox.

#include <chrono>
#include <memory>

#include "base/channel.h"
#include "rtc_inbox.h"
#include "rtc_state.h"
#include "shared.h"

namespace peer {

class SharedPeerPort final : public PeerPort {
 public:
  explicit SharedPeerPort(std::shared_ptr<PeerShared> shared) : shared_(std::move(shared)) {}
  std::optional<std::string> phone_name(const std::string& device_id) override;
  void send_signal(const std::string& device_id, const nlohmann::json& message) override;
  void set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                      std::optional<ConnectionPath> path) override;
  int64_t wall_millis() override;

 private:
  std::shared_ptr<PeerShared> shared_;
};

// How often a quiet forwarder looks whether the inbox was closed.
inline constexpr std::chrono::milliseconds kForwardPoll{100};
// Moves every command into the inbox, in order, until the inbox is closed
// (seen within kForwardPoll) or every sender is gone; the latter ends the
// task like Stop. Blocks: run it on a thread of its own.
void forward_rtc_commands(base::Receiver<RtcCommand> commands, RtcInbox& inbox);

}  // namespace peer
