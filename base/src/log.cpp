/*
 * Gives out named loggers that all write to one shared distributing sink, so adding or removing a
 * sink affects existing loggers too. The registry keeps one logger per target and the level that
 * new ones start with. On the way to the sinks, text that isn't valid UTF-8 is repaired. Capture
 * attaches a recording sink for its own lifetime.
 */
#include "base/log.h"

#include <algorithm>
#include <map>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/text.h"

namespace base::log {
namespace {

// Hands every line to the sinks as valid UTF-8: names from disk may hold any
// bytes, and a log file or a capture is text.
class RepairingSinks final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const bool ascii = std::all_of(payload.begin(), payload.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
    const std::string repaired = text::repair_utf8(payload);
    if (repaired == payload) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
    // The copied message only points at its text, so repaired must live until the sinks return.
    spdlog::details::log_msg copy = msg;
    copy.payload = repaired;
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

struct Registry {
  std::mutex lock;  // guards loggers
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Has a mutex of its own, so add_sink and remove_sink don't take the registry lock.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<RepairingSinks>();
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: logging may happen during exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // Creates an empty slot for a new target, which is filled below under the same lock.
  auto& slot = r.loggers[target];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(target, r.sinks);
    slot->set_level(r.level);
  }
  return slot;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

// The level is also stored, so that loggers created later start with it.
void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.level = level;
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

// Returns a copy, which the caller can walk while other threads go on logging.
std::vector<Record> CaptureSink::records() {
  std::lock_guard guard(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard guard(mutex_);
  records_.clear();
}

// Runs with mutex_ already held by the spdlog base sink, so it must not lock again. The message's
// name and text are views, hence the string copies.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                            std::string(msg.payload.data(), msg.payload.size())});
}

Capture::Capture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
Capture::~Capture() { remove_sink(sink_); }

// An empty target returns the messages of all loggers. Lines below a logger's level never reach
// the sink and so aren't recorded.
std::vector<std::string> Capture::messages(std::string_view target) {
  std::vector<std::string> out;
  for (auto& r : sink_->records())
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace base::log
