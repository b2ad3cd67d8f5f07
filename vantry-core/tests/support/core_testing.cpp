// The core's test-support facade over its internals (include/vantry_core_testing/).

#include <utility>

#include "db.h"
#include "engine.h"
#include "library_snapshot.h"
#include "media.h"
#include "regroup_pass.h"
#include "support/open_core.h"
#include "vantry_core_testing/engine.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_core_testing/library_snapshots.h"
#include "vantry_core_testing/media.h"
#include "vantry_core_testing/opened_core.h"

namespace vantry_core_testing {

// The vantry_core:: qualifier is needed: without it the name would find this wrapper, which would
// call itself without end.
base::Result<base::sql::Connection> open_library_db(const std::filesystem::path& data_dir) {
  return vantry_core::open_library_db(data_dir);
}

base::Result<base::sql::Connection> open_library_reader(const std::filesystem::path& data_dir) {
  return vantry_core::open_library_reader(data_dir);
}

// ---- The engine ----

RealEngine::RealEngine() : engine_(vantry_core::make_grouping_engine()) {}

// The engine's handle becomes Analysis::features, which score() later gives back to the engine.
// Copies of an Analysis share that one record.
Analysis RealEngine::analyse(std::span<const float> samples) const {
  auto a = engine_->analyse(samples);
  return {a.duration_s, a.silent, std::move(a.handle)};
}

// Both analyses must come from analyse(), since a default-made Analysis has a null features
// pointer. Only the p of the engine's result is passed on.
float RealEngine::score(const Analysis& a, const Analysis& b) const { return engine_->score(a.features, b.features).p; }

// The reference is to the object engine_ holds, so it must not outlive the last RealEngine sharing
// that engine.
const vantry_core::ClusteringEngine& RealEngine::clustering() const { return *engine_; }

// ---- FFmpeg ----

std::filesystem::path system_ffmpeg() { return vantry_core::locate_ffmpeg(std::nullopt); }

base::Result<ListeningCopy> make_listening_copy(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& input,
                                                const vantry_core::CachePaths& cache, std::string_view key) {
  auto media = VANTRY_TRY(vantry_core::process_media(ffmpeg, input, cache, key));
  // Of the loudness only the integrated value is kept; the samples, hash and path are moved out of
  // media, which is not used again.
  return ListeningCopy{std::move(media.samples), media.loudness.lufs_integrated, std::move(media.pcm_hash),
                       std::move(media.stream_path)};
}

base::Result<std::vector<float>> decode_to_mono(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& input) {
  return vantry_core::decode_to_mono(ffmpeg, input);
}

base::Result<std::uint64_t> decode_to_mono_pieces(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& input,
                                                  const vantry_core::DecodedPieces& take) {
  return vantry_core::decode_to_mono_pieces(ffmpeg, input, take);
}

vantry_core::DecodeListeningCopy listening_copy_decoder(std::filesystem::path ffmpeg, base::ChildGroup& children) {
  return vantry_core::listening_copy_decoder(std::move(ffmpeg), children);
}

// ---- The opened core ----

struct OpenedCore::State {
  // Lives on the heap behind state_, so moving an OpenedCore moves only a pointer and references
  // into the core stay valid.
  vantry_test::OpenedCore core;
};

OpenedCore::OpenedCore(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, below State, because unique_ptr needs the
// complete type to delete it. A moved-from OpenedCore has a null state_, so its other methods must
// not be called.
OpenedCore::OpenedCore(OpenedCore&&) noexcept = default;
OpenedCore& OpenedCore::operator=(OpenedCore&&) noexcept = default;
OpenedCore::~OpenedCore() = default;

vantry_core::Vantry& OpenedCore::vantry() { return state_->core.vantry; }

// The caller owns the returned lock and keeps regroup_lock until it lets go; asking again on the
// same thread before then would lock a mutex it already holds.
std::unique_lock<std::mutex> OpenedCore::hold_regroups() { return std::unique_lock(state_->core.shared->regroup_lock); }

// Braced items are evaluated left to right, so the lock is taken before the connection is handed
// over. A thread still holding the result must not call hold_pair_scores(), which takes the same
// db.lock.
HeldConnection OpenedCore::connection() {
  auto& db = state_->core.shared->db;
  return {std::unique_lock(db.lock), db.conn};
}

base::Status OpenedCore::load_pair_scores() {
  auto& shared = *state_->core.shared;
  return shared.pair_scores.load(shared.data_dir, shared.stop_requested);
}

// The order of the braced items is the order of locking; swapping the first two could deadlock
// against a thread that takes the pair scores' lock first.
HeldPairScores OpenedCore::hold_pair_scores() {
  auto& shared = *state_->core.shared;
  // In the lock order: the pair scores' lock, then the connection's.
  return {std::unique_lock(shared.pair_scores.lock), std::unique_lock(shared.db.lock), shared.pair_scores.scores,
          shared.db.conn};
}

base::Status OpenedCore::regroup_and_notify() {
  return vantry_core::regroup_and_notify(*state_->core.shared, std::nullopt);
}

base::Result<OpenedCore> open_core(const vantry_core::VantryConfig& config, vantry_core::VantryOptions options) {
  auto core = VANTRY_TRY(vantry_test::open_core(config, std::move(options)));
  return OpenedCore(std::make_unique<OpenedCore::State>(OpenedCore::State{std::move(core)}));
}

// ---- The kept snapshot ----

LibrarySnapshots::LibrarySnapshots() : kept_(std::make_unique<vantry_core::LibrarySnapshots>()) {}
// Defined here because the header only forward-declares the core's class, and deleting kept_ needs
// its full definition.
LibrarySnapshots::~LibrarySnapshots() = default;

base::Result<std::string> LibrarySnapshots::json(base::sql::Connection& conn, const vantry_core::CachePaths& cache,
                                                 vantry_core::SongOrganisation& songs) {
  return kept_->json(conn, cache, songs);
}

}  // namespace vantry_core_testing
