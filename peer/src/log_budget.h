#pragma once
// A bound on repeated log lines of one kind, so that a stranger who sends
// the same refused message thousands of times can't push the log's history
// out of its rotated files: per kind at most kLinesPerWindow lines in a
// window of kWindow, then one line at the window's end that counts the
// rest. Plain state; the caller writes the lines.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "clock.h"

namespace peer {

class LogBudget {
 public:
  static constexpr size_t kLinesPerWindow = 3;
  static constexpr std::chrono::seconds kWindow{10};

  // True when a line of `kind` may be written at `now`; otherwise the line
  // is counted for the window's summary.
  bool allow(std::string_view kind, Instant now);

  struct Summary {
    std::string kind;
    uint64_t held_back = 0;
    bool operator==(const Summary&) const = default;
  };
  // The kinds whose window ended by `now` with lines held back; their
  // windows close.
  std::vector<Summary> due(Instant now);
  // When due() next has something to tell.
  std::optional<Instant> deadline() const;

 private:
  struct Window {
    Instant start;
    size_t written = 0;
    uint64_t held_back = 0;
  };
  std::map<std::string, Window, std::less<>> windows_;
  // Ended windows with lines held back, not yet told.
  std::vector<Summary> ended_;
};

// "{kind}: {n} more like this in the last 10 s"
std::string summary_line(const LogBudget::Summary& summary);

// The lines of one log target that outside input can repeat, under one
// budget: each written at info unless its kind's budget holds it back, and
// the summaries under the same target. The owner's loop calls summaries()
// at deadline().
class BudgetedLog {
 public:
  explicit BudgetedLog(const std::string& target);

  void info(std::string_view kind, Instant now, std::string_view line);
  // Writes the summaries due by `now`.
  void summaries(Instant now);
  std::optional<Instant> deadline() const { return budget_.deadline(); }

 private:
  std::shared_ptr<spdlog::logger> log_;
  LogBudget budget_;
};

}  // namespace peer
