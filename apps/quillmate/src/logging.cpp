/*
 * Sets up the log sinks: a standard stream first, then a rotating file wrapped in FlushedSink,
 * which forwards each record and flushes it. The setup runs under a once flag, so later
 * init_logging() calls change nothing, whatever their arguments.
 */
#include "logging.h"

#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/files.h"
#include "base/log.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// Hands each record to the file and flushes it there, so no line waits in
// the stream's buffer for an exit that may never run.
class FlushedSink final : public spdlog::sinks::sink {
 public:
  explicit FlushedSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {}
  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    file_->flush();
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> file_;
};

}  // namespace

void init_logging(const std::optional<fs::path>& log_dir, const std::string& product, bool to_stderr) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (to_stderr)
      base::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    else
      base::log::add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    base::log::set_level(spdlog::level::info);
    // Leaves just the lambda: the stream sink added above stays in use, so a missing log folder
    // costs the file alone.
    if (!log_dir || !base::create_directories(*log_dir)) return;
    // spdlog's file sink throws when it can't open its file. An exception leaving call_once would
    // reach the caller and leave the flag unset, and the next call would then add a second stream
    // sink.
    try {
      base::log::add_sink(std::make_shared<FlushedSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (*log_dir / (product + ".log")).string(), 2000000, 2)));
    } catch (const spdlog::spdlog_ex& e) {
      base::log::get("quillmate_lib")->warn("the log file can't be opened: {}", e.what());
    }
  });
}

}  // namespace quillmate
