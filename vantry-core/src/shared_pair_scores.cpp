/*
 * Holds the exclusive lock for the whole read, so callers that arrive together wait and then find
 * the scores loaded instead of reading twice.
 */
#include "shared_pair_scores.h"

#include <mutex>

#include "db.h"

namespace vantry_core {

base::Status SharedPairScores::load(const std::filesystem::path& data_dir, const std::atomic<bool>& stop) {
  std::unique_lock guard(lock);
  if (loaded) return {};
  auto conn = VANTRY_TRY(open_library_reader(data_dir));
  scores = VANTRY_TRY(load_pair_scores(conn, &stop));
  loaded = true;
  return {};
}

}  // namespace vantry_core
