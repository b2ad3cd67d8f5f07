#pragma once
// Events to pages: each page session delivers only the events its page asked
// for with "plugin:event|listen". Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmate {

class EventSession {
 public:
  // Told, from any thread, why an event handed to the host never reached its page.
  using Failed = std::function<void(const std::string& why)>;
  // `deliver` gets the event name and its payload as JSON text; it is called
  // on the emitting thread and must hand over to the host's own thread.
  using Deliver = std::function<void(const std::string& name, const std::string& payload_json)>;
  // The same for a host that can tell when delivery failed: it calls `failed`
  // (when set) once for an event its page could not take.
  using DeliverOrFail =
      std::function<void(const std::string& name, const std::string& payload_json, const Failed& failed)>;
  explicit EventSession(Deliver deliver)
      : deliver_([d = std::move(deliver)](const std::string& n, const std::string& p, const Failed&) { d(n, p); }) {}
  explicit EventSession(DeliverOrFail deliver) : deliver_(std::move(deliver)) {}

  // A new listener id for the event (ids start at 1, never reused).
  uint32_t listen(const std::string& event);
  // False when the id was not listening to that event.
  bool unlisten(const std::string& event, uint32_t id);
  bool wants(const std::string& event) const;
  void deliver(const std::string& name, const std::string& payload_json, const Failed& failed = {});

 private:
  DeliverOrFail deliver_;
  mutable std::mutex lock_;  // guards the two below
  uint32_t next_id_ = 1;
  std::multimap<std::string, uint32_t> listeners_;
};

class EventHub {
 public:
  void attach(const std::shared_ptr<EventSession>& session);
  // Delivers to every live session that listens; gone sessions are dropped.
  // `failed` hears of each session that could not deliver; the others still get the event.
  void emit(const std::string& name, const std::string& payload_json, const EventSession::Failed& failed = {});

 private:
  std::mutex lock_;  // guards sessions_
  std::vector<std::weak_ptr<EventSession>> sessions_;
};

}  // namespace quillmate
