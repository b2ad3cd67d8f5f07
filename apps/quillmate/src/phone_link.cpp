/*
 * Starts the peer thread and wraps the resulting peer as a PhoneLink whose calls pass straight
 * through to it. The event receiver is taken at construction and later handed over by take_events.
 */
#include "quillmate_lib/phone_link.h"

#include "peer/runtime.h"

namespace quillmate {
namespace {

class PeerLink final : public PhoneLink {
 public:
  // Subscribes before the link is shared, so no event is missed.
  explicit PeerLink(peer::Peer peer) : peer_(std::move(peer)), events_(peer_.subscribe()) {}

  peer::PeerStatus status() const override { return peer_.status(); }
  base::Result<peer::PairingOffer> pairing_start() override { return peer_.pairing_start(); }
  base::Status pairing_respond(const std::string& request_id, bool allow) override {
    return peer_.pairing_respond(request_id, allow);
  }
  void pairing_cancel() override { peer_.pairing_cancel(); }
  base::Result<std::vector<peer::PairedPhone>> phones() override { return peer_.phones(); }
  base::Status remove_phone(const std::string& device_id) override { return peer_.remove_phone(device_id); }

  EventSource take_events() override {
    // The callable owns the receiver through a shared_ptr, so its copies read from the same one.
    // events_ is moved from here, so take the events once per link.
    auto events = std::make_shared<base::Receiver<peer::PeerEvent>>(std::move(events_));
    return [events] { return events->recv(); };
  }

 private:
  const peer::Peer peer_;
  // Must stay declared after peer_: members are initialised in declaration order, and the
  // subscription is made on peer_.
  base::Receiver<peer::PeerEvent> events_;
};

}  // namespace

base::Result<std::shared_ptr<PhoneLink>> start_phone_link(const std::filesystem::path& data_dir,
                                                         const vantry_core::Vantry& core) {
  auto peer = VANTRY_TRY(peer::start_peer_thread(peer::PeerConfig::from_env(data_dir), peer::core_library_provider(core)));
  return std::shared_ptr<PhoneLink>(std::make_shared<PeerLink>(std::move(peer)));
}

}  // namespace quillmate
