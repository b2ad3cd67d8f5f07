/*
 * Holds the scan status as a plain value and carries a copy of it inside an event, so a receiver
 * reads the state from the event itself.
 */
#pragma once
// The scan status shown to users, and the core's events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_core {

enum class Phase { Idle, Scanning, Processing };

constexpr std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::Idle: return "idle";
    case Phase::Scanning: return "scanning";
    case Phase::Processing: return "processing";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "idle";
}

struct ScanError {
  std::string path;
  std::string message;
  bool operator==(const ScanError&) const = default;
};

struct ScanStatus {
  Phase phase = Phase::Idle;
  uint32_t queued = 0;
  uint32_t done = 0;
  std::optional<std::string> current;
  std::vector<ScanError> errors;
  std::optional<std::string> last_scan_at;
  // Errors compare in order, so the same errors listed differently make two statuses unequal.
  bool operator==(const ScanStatus&) const = default;
};

// Keys in order "phase", "queued", "done", "current", "errors", "lastScanAt".
std::string to_json(const ScanStatus& status);
std::string to_json(const ScanError& error);

struct CoreEvent {
  enum class Kind { Status, LibraryChanged };
  Kind kind = Kind::LibraryChanged;
  ScanStatus status;  // set for Kind::Status

  // The status stays default here and reads as idle with no errors, so check kind before using it.
  static CoreEvent library_changed() { return CoreEvent{Kind::LibraryChanged, {}}; }
  static CoreEvent status_changed(ScanStatus s) { return CoreEvent{Kind::Status, std::move(s)}; }
};

}  // namespace vantry_core
