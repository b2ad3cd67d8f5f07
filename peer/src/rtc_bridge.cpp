/*
 * Adapts the shared phone-link state to the interface the rtc task calls, and pumps commands from
 * a channel into the task's inbox. The pump blocks on the channel with a timeout, because a closed
 * inbox does not wake it.
 */
#include "rtc_bridge.h"

namespace peer {

std::optional<std::string> SharedPeerPort::phone_name(const std::string& device_id) {
  auto record = shared_->store().get_phone(device_id);
  // Both a failed lookup and a missing record give no name.
  if (!record || !*record) return std::nullopt;
  return (*record)->name;
}

void SharedPeerPort::send_signal(const std::string& device_id, const nlohmann::json& message) {
  (void)shared_->send_signal(device_id, message);
}

void SharedPeerPort::set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                                     std::optional<ConnectionPath> path) {
  shared_->set_phone_link(device_id, std::move(sids), path);
}

int64_t SharedPeerPort::wall_millis() { return shared_->clock().wall_millis(); }

void forward_rtc_commands(base::Receiver<RtcCommand> commands, RtcInbox& inbox) {
  RtcCommand command;
  for (;;) {
    switch (commands.recv_for(kForwardPoll, command)) {
      case base::RecvStatus::Ok:
        // A refused command means the inbox is closed, so nothing further could be delivered.
        if (!inbox.send_command(std::move(command))) return;
        break;
      case base::RecvStatus::Closed: (void)inbox.send_command(rtc::Stop{}); return;
      case base::RecvStatus::Timeout:
        // The phone link may outlive the task: look whether it went.
        if (inbox.closed()) return;
        break;
    }
  }
}

}  // namespace peer
