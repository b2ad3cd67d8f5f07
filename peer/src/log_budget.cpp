/*
 * Counts log lines per kind and lets the first few of a window through, keeping a tally of the
 * rest. A window opens with its kind's first line, not on a fixed grid, and closes when a later
 * call finds it kWindow old. Both allow() and due() close windows; a tally closed by allow() waits
 * in ended_ until due() hands it out.
 */
#include "log_budget.h"

#include <fmt/format.h>

#include "base/log.h"

namespace peer {

bool LogBudget::allow(std::string_view kind, Instant now) {
  auto it = windows_.find(kind);
  if (it != windows_.end() && now - it->second.start >= kWindow) {
    // Its summary is told at the next look, before anything newer.
    if (it->second.held_back > 0) ended_.push_back({it->first, it->second.held_back});
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) it = windows_.emplace(std::string(kind), Window{now}).first;
  Window& window = it->second;
  // Of five lines in one window three pass, and held_back ends at 2.
  if (window.written < kLinesPerWindow) {
    ++window.written;
    return true;
  }
  ++window.held_back;
  return false;
}

std::vector<LogBudget::Summary> LogBudget::due(Instant now) {
  std::vector<Summary> out = std::move(ended_);
  // A moved-from vector is valid but not promised to be empty.
  ended_.clear();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.held_back > 0) out.push_back({it->first, it->second.held_back});
    it = windows_.erase(it);
  }
  return out;
}

std::optional<Instant> LogBudget::deadline() const {
  std::optional<Instant> next;
  // A tally in ended_ is owed already, so the default Instant stands for "at once".
  if (!ended_.empty()) next = Instant{};
  for (const auto& [kind, window] : windows_)
    if (window.held_back > 0 && (!next || window.start + kWindow < *next)) next = window.start + kWindow;
  return next;
}

std::string summary_line(const LogBudget::Summary& summary) {
  return fmt::format("{}: {} more like this in the last {} s", summary.kind, summary.held_back,
                     LogBudget::kWindow.count());
}

BudgetedLog::BudgetedLog(const std::string& target) : log_(base::log::get(target)) {}

void BudgetedLog::info(std::string_view kind, Instant now, std::string_view line) {
  if (budget_.allow(kind, now)) log_->info("{}", line);
}

void BudgetedLog::summaries(Instant now) {
  for (const auto& summary : budget_.due(now)) log_->info("{}", summary_line(summary));
}

}  // namespace peer
