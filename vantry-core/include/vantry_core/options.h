#pragma once
// What the core is opened with: its folders and FFmpeg, and the options
// (clocks, worker timings, the processor count, and the parts a test may
// replace).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace vantry_core {

class AssetProcessing;
class GroupingEngine;
class SongOrganisation;

struct VantryConfig {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::optional<std::filesystem::path> ffmpeg;  // none: VELMARO_FFMPEG, beside the program, then PATH
};

// Clocks and timings, injectable so tests need no real waiting.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };

  // The wall clock's time in milliseconds since the epoch, and as time text.
  int64_t wall_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  }
  std::string wall_text() const { return base::millis_to_rfc3339(wall_millis()); }
};

struct WorkerTimings {
  std::chrono::milliseconds debounce{700};
  std::chrono::milliseconds full_rescan_period{900'000};
  std::chrono::milliseconds regroup_spacing{10'000};
  std::chrono::milliseconds sleep_threshold{30'000};
  std::chrono::milliseconds shortest_wait{5};
  std::chrono::milliseconds settle_recheck{3'000};
  std::chrono::milliseconds tempo_start_delay{2'000};
  std::chrono::milliseconds tempo_idle_poll{500};
};

struct VantryOptions {
  std::shared_ptr<SongOrganisation> songs;       // null: the real song organisation
  std::shared_ptr<const GroupingEngine> engine;  // null: the real engine
  // The processing of one asset and its pair scoring; null: the real one.
  std::shared_ptr<const AssetProcessing> processing;
  unsigned logical_processors = 0;               // 0: as the system reports
  // Feature records kept in memory, in bytes; the rest are read again from
  // their files when needed.
  std::size_t feature_memory_cap = std::size_t{256} << 20;
  Clocks clocks;
  WorkerTimings timings;
  // Tells the online-only cloud placeholders among the files a scan finds;
  // null: the platform's answer (none on Linux).
  std::function<bool(const std::filesystem::path&)> is_placeholder;
};

}  // namespace vantry_core
