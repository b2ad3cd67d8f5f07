#pragma once
// A library provider the phone link's state never calls, for tests and fuzz
// targets that drive the phone link without a library; a test's own
// provider derives from it and answers only what that test asks. No test
// framework.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "peer/library_provider.h"

namespace peer_test {

class NoLibrary : public peer::LibraryProvider {
 public:
  base::Result<vantry_core::LibraryView> library() const override { return base::fail("no library"); }
  vantry_core::ScanStatus status() const override { return {}; }
  vantry_core::Phase phase() const override { return vantry_core::Phase::Idle; }
  base::Result<vantry_core::AppliedDecision> apply_decision(const vantry_core::Decision&, const vantry_core::OpId&,
                                                            const vantry_core::DecisionOrigin&) const override {
    return base::fail("no library");
  }
  base::Status rescan() const override { return base::fail("no library"); }
  std::optional<std::filesystem::path> stream_path(const std::string&) const override { return std::nullopt; }
  std::optional<std::filesystem::path> index_path(const std::string&) const override { return std::nullopt; }
  base::Receiver<vantry_core::CoreEvent> subscribe() const override { return base::channel<vantry_core::CoreEvent>().second; }
  base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>&) const override {
    return base::fail("no library");
  }
};

// A library of one song with the versions `keys`, the core's phase, the
// rescans asked of it and the reads of its whole status; each library()
// takes `library_time` (a body's time), or, once reads are held, waits until
// its turn (the order it started in, counted from 0 when the holding began)
// is let go. Any thread.
class RescanLibrary final : public NoLibrary {
 public:
  base::Result<vantry_core::LibraryView> library() const override {
    std::chrono::milliseconds wait{};
    vantry_core::Song song;
    {
      std::unique_lock guard(lock_);
      const int turn = libraries_++ - held_from_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !holding_ || turn < let_go_; });
      wait = library_time_;
      for (const auto& key : keys_) {
        vantry_core::SongVersion version;
        version.asset_key = key;
        song.versions.push_back(version);
      }
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    vantry_core::LibraryView view;
    song.id = "s1";
    view.songs.push_back(song);
    view.updated_at = "2026-01-01T00:00:00.000Z";
    return view;
  }
  vantry_core::ScanStatus status() const override {
    std::lock_guard guard(lock_);
    ++statuses_;
    vantry_core::ScanStatus s;
    s.phase = phase_;
    return s;
  }
  vantry_core::Phase phase() const override {
    std::lock_guard guard(lock_);
    return phase_;
  }
  base::Status rescan() const override {
    std::lock_guard guard(lock_);
    ++rescans_;
    return {};
  }

  void set_keys(std::set<std::string> keys) {
    std::lock_guard guard(lock_);
    keys_ = std::move(keys);
  }
  void set_phase(vantry_core::Phase phase) {
    std::lock_guard guard(lock_);
    phase_ = phase;
  }
  void set_library_time(std::chrono::milliseconds time) {
    std::lock_guard guard(lock_);
    library_time_ = time;
  }
  int rescans() const {
    std::lock_guard guard(lock_);
    return rescans_;
  }
  // How often the whole status was read.
  int statuses() const {
    std::lock_guard guard(lock_);
    return statuses_;
  }
  int libraries() const {
    std::lock_guard guard(lock_);
    return libraries_;
  }
  void hold_reads() {
    std::lock_guard guard(lock_);
    holding_ = true;
    held_from_ = libraries_;
  }
  // Lets the reads of the first `turns` turns go.
  void let_go(int turns) {
    std::lock_guard guard(lock_);
    let_go_ = std::max(let_go_, turns);
    changed_.notify_all();
  }
  void stop_holding() {
    std::lock_guard guard(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  // Whether `count` reads have started since the holding began, within `limit`.
  bool wait_for_reads(int count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return libraries_ - held_from_ >= count; });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool holding_ = false;
  int held_from_ = 0;
  int let_go_ = 0;
  std::set<std::string> keys_;
  vantry_core::Phase phase_ = vantry_core::Phase::Idle;
  std::chrono::milliseconds library_time_{};
  mutable int rescans_ = 0;
  mutable int statuses_ = 0;
  mutable int libraries_ = 0;
};

}  // namespace peer_test
