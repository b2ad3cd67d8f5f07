#include "quillmate_lib/phone_link.h"

#include "peer/runtime.h"

namespace quillmate {
namespace {

MeetingState shell_state(peer::MeetingState state) {
  switch (state) {
    case peer::MeetingState::Connected: return MeetingState::Connected;
    case peer::MeetingState::Connecting: return MeetingState::Connecting;
    case peer::MeetingState::Offline: return MeetingState::Offline;
  }
  return MeetingState::Offline;
}

class PeerLink final : public PhoneLink {
 public:
  // Subscribes before the link is shared, so no event is missed.
  explicit PeerLink(peer::Peer peer) : peer_(std::move(peer)), events_(peer_.subscribe()) {}

  PeerStatus status() const override {
    auto s = peer_.status();
    return PeerStatus{shell_state(s.meeting), std::move(s.vantry_id), std::move(s.vantry_name), s.phones_connected,
                      std::move(s.error)};
  }
  base::Result<std::string> pairing_start() override {
    auto offer = VANTRY_TRY(peer_.pairing_start());
    return peer::to_json(offer).dump();
  }
  base::Status pairing_respond(const std::string& request_id, bool allow) override {
    return peer_.pairing_respond(request_id, allow);
  }
  void pairing_cancel() override { peer_.pairing_cancel(); }
  base::Result<std::string> phones() override {
    auto phones = VANTRY_TRY(peer_.phones());
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : phones) list.push_back(peer::to_json(p));
    return list.dump();
  }
  base::Status remove_phone(const std::string& device_id) override { return peer_.remove_phone(device_id); }

  EventSource take_events() override {
    auto events = std::make_shared<base::Receiver<peer::PeerEvent>>(std::move(events_));
    return [events]() -> std::optional<AppEvent> {
      auto event = events->recv();
      if (!event) return std::nullopt;
      auto [name, payload] = peer::to_app_event(*event);
      return AppEvent{std::move(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    };
  }

 private:
  const peer::Peer peer_;
  base::Receiver<peer::PeerEvent> events_;
};

}  // namespace

base::Result<std::shared_ptr<PhoneLink>> start_phone_link(const std::filesystem::path& data_dir,
                                                         const vantry_core::Vantry& core) {
  auto peer = VANTRY_TRY(peer::start_peer_thread(peer::PeerConfig::from_env(data_dir), peer::core_library_provider(core)));
  return std::shared_ptr<PhoneLink>(std::make_shared<PeerLink>(std::move(peer)));
}

}  // namespace quillmate
