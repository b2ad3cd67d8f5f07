#include "rtc_bridge.h"

namespace peer {

std::optional<std::string> SharedPhoneLink::phone_name(const std::string& device_id) {
  auto record = shared_->store().get_phone(device_id);
  if (!record || !*record) return std::nullopt;
  return (*record)->name;
}

void SharedPhoneLink::send_signal(const std::string& device_id, const nlohmann::json& message) {
  (void)shared_->send_signal(device_id, message);
}

void SharedPhoneLink::set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                                     std::optional<ConnectionPath> path) {
  shared_->set_phone_link(device_id, std::move(sids), path);
}

int64_t SharedPhoneLink::wall_millis() { return shared_->clock().wall_millis(); }

void forward_rtc_commands(base::Receiver<RtcCommand> commands, RtcInbox& inbox) {
  while (auto command = commands.recv())
    if (!inbox.send_command(std::move(*command))) return;
  (void)inbox.send_command(rtc::Stop{});
}

void forward_core_events(base::Receiver<vantry_core::CoreEvent> events, RtcInbox& inbox) {
  while (auto event = events.recv())
    if (!inbox.send_core_event(std::move(*event))) return;
}

}  // namespace peer
