/*
 * Routes named events to the sessions that asked for them. EventHub::emit() hands an event to each
 * attached session still alive, and EventSession::deliver() passes it on if wants() finds a
 * listener for that name. The hub holds its sessions weakly, so attaching one doesn't keep it
 * alive.
 */
#include "quillmate_lib/events.h"

#include <algorithm>

namespace quillmate {

uint32_t EventSession::listen(const std::string& event) {
  std::lock_guard guard(lock_);
  uint32_t id = next_id_++;
  listeners_.emplace(event, id);
  return id;
}

bool EventSession::unlisten(const std::string& event, uint32_t id) {
  std::lock_guard guard(lock_);
  auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last; ++it)
    if (it->second == id) {
      listeners_.erase(it);
      return true;
    }
  return false;
}

bool EventSession::wants(const std::string& event) const {
  std::lock_guard guard(lock_);
  return listeners_.count(event) > 0;
}

// Without a listener the event is dropped and `failed` isn't called. deliver_ runs after wants()
// has let go of lock_, so it may call listen() or unlisten().
void EventSession::deliver(const std::string& name, const std::string& payload_json, const Failed& failed) {
  if (wants(name)) deliver_(name, payload_json, failed);
}

void EventHub::attach(const std::shared_ptr<EventSession>& session) {
  std::lock_guard guard(lock_);
  sessions_.push_back(session);
}

void EventHub::emit(const std::string& name, const std::string& payload_json, const EventSession::Failed& failed) {
  std::vector<std::shared_ptr<EventSession>> live;
  {
    std::lock_guard guard(lock_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    for (const auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Outside the hub's lock, so a delivery may attach() or emit() again without a deadlock. `live`
  // owns the sessions until the loop ends.
  for (const auto& s : live) s->deliver(name, payload_json, failed);
}

}  // namespace quillmate
