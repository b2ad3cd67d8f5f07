#pragma once
// One watch folder's rows brought in line with the disk, and what the
// worker hands to every folder scan.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "walk.h"
#include "shared.h"

namespace vantry_core {

// One watch folder as the worker reads it.
struct WatchFolderRow {
  std::string id;
  std::string path;
  bool include_subfolders = true;
  std::vector<std::string> excludes;
};

// Owned by the worker thread; handed to every folder scan.
struct ScanContext {
  std::shared_ptr<VantryShared> shared;
  // Files the classification found not to be audio, by path, with the size
  // and mtime (ms) it saw. An audio-named one carries why the scan will not
  // take it; the others carry nothing.
  struct NotAudio {
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string refusal;
  };
  std::map<std::string, NotAudio> not_audio;
  // Audio-named files the scans refuse, listed in file_errors with why: full
  // path text -> the folders whose last scan refused it (folders may overlap).
  std::map<std::string, std::set<std::string>> refused;
  // watch-folder id -> monotonic deadline of its settle recheck.
  std::map<std::string, std::chrono::steady_clock::time_point> recheck_at;
  // Files dated in the future: their age counts from the scan that first
  // saw this size and time. Kept while scans still test whether they have
  // settled. Path -> sighting.
  struct Sighting {
    std::string folder_id;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::chrono::steady_clock::time_point first_seen;
  };
  std::map<std::string, Sighting> future_dated;
  bool regroup_wanted = true;
};

// What a scan of the folder walks and the watcher watches: the folder under
// its own settings, never entering the application's data and cache folders
// (whose listening copies must not come back as exports, and whose database
// writes must not start scans).
WalkRule walk_rule(const std::filesystem::path& data_dir, const CachePaths& cache, const WatchFolderRow& folder);

// Folders in the order they were added, under the connection lock.
base::Result<std::vector<WatchFolderRow>> list_watch_folders(SharedDatabase& db);

// Scans one watch folder in one transaction and queues its settled files.
// The errors of its files that are gone, excluded or no longer audio leave
// file_errors (drop_file_errors). An audio-named file that is not audio goes
// into file_errors with why, once it is 3 s old (younger, it may still be
// being written, and the folder is rechecked); it leaves them once no scan
// refuses it any longer; the board's refused counts follow. True when the
// library may have changed.
base::Result<bool> scan_folder(ScanContext& context, const WatchFolderRow& folder);

// Forgets the refusals of folders that are no longer watched, and drops
// their file_errors entries.
void forget_refusals_outside(ScanContext& context, const std::vector<WatchFolderRow>& folders);

// Drops the file_errors entries of these full path texts unless some watch
// folder still lists the file as present (watch folders may overlap). The
// connection lock and the file_errors lock are each taken alone; the status
// shows the change with its next update.
void drop_file_errors(SharedDatabase& db, StatusBoard& board, std::vector<std::string> paths);

}  // namespace vantry_core
