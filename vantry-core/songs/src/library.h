#pragma once
// Building the library snapshot from the database, afresh on every call.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vantry_core/cache_paths.h"
#include "base/error.h"
#include "rounding.h"
#include "vantry_core/library_view.h"
#include "base/sqlite.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

// Songs with their versions (files, loudness, tempo, whether the listening
// copy exists in `cache`), review items, set-aside items and
// the "library_updated_at" setting (now when the setting is absent).
//
// Reads only, opens no transaction. The caller holds the connection lock for
// the whole call, so the reads see one state of the database; the file checks
// also run under it. Fails with the first failing read's error (a NULL where
// a value is required counts as one); nothing partial is returned. Rows that
// do not fit together (a version of a missing song, an asset that is not
// ready or has no present file) are left out silently.
//
// `listen`, when given, is every entry of cache.listen() as the caller has
// just read them: the listening copies are found in it instead of reading
// the folder again.
base::Result<LibraryView> build_library(base::sql::Connection& conn, const CachePaths& cache,
                                        std::optional<std::span<const ListenEntry>> listen = std::nullopt);

// Stores `at` (time text) as the "library_updated_at" setting that
// build_library reports. The caller holds the connection lock.
base::Status store_library_updated_at(base::sql::Connection& conn, const std::string& at);

// The stored detected tempo of an asset.
struct DetectedTempoRow {
  double bpm = 0;
  double downbeat_s = 0;
  double confidence = 0;
};

// The newest tempo decision of an asset; either value may be absent.
struct TempoChoice {
  std::optional<double> bpm;
  std::optional<double> downbeat_s;
};

// The tempo shown for a version. A choice holding a value wins ("artist",
// confidence 1, downbeat folded into the first bar); otherwise the detected
// tempo ("auto"); none when neither gives a tempo.
std::optional<Tempo> shown_tempo(const std::optional<DetectedTempoRow>& detected,
                                 const std::optional<TempoChoice>& choice);

}  // namespace vantry_core
