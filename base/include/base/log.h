#pragma once
// The logging facade: one spdlog logger per module target
// (e.g. "vantry_core::db"), all writing to one shared set of sinks.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace base::log {

// The logger of a module target; created on first use, shared afterwards.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Adds or removes a sink that every target writes to.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Minimum level of every target (default info).
void set_level(spdlog::level::level_enum level);

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Keeps every record it receives; for tests. Install it with Capture.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;  // guarded by base_sink's mutex
};

// Installs a CaptureSink for its lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() { return sink_->records(); }
  std::vector<std::string> messages(std::string_view target = {});
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace base::log
