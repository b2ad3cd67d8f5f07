#pragma once
// The updater's four commands as the front end calls them, with JSON in and
// out, and the updates they hand out by id until the front end closes them.
//
//   check {}                   -> null, or {"rid", "version", "currentVersion",
//                                 "notes", "published"} (notes and published
//                                 may be null)
//   download {"rid"}           -> null once the archive is in and its signature
//                                 checked; meanwhile "updater-download-progress"
//                                 events {"rid", "received", "total"}
//   install {"rid"}            -> null once the new program is in place
//   download_and_install {"rid"} -> both, one after the other
//
// An update's id stays valid until close(rid). The bodies block (network and
// disk): call them from the shell's blocking pool. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quillmate_updater/updater.h"

namespace quillmate_updater {

inline constexpr char kProgressEvent[] = "updater-download-progress";

class UpdateCommands {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  explicit UpdateCommands(Updater updater);

  base::Result<nlohmann::json> check();
  base::Result<nlohmann::json> download(const nlohmann::json& args, const Emit& emit);
  base::Result<nlohmann::json> install(const nlohmann::json& args);
  base::Result<nlohmann::json> download_and_install(const nlohmann::json& args, const Emit& emit);
  // Releases an update and its downloaded archive; false for an unknown id.
  bool close(std::uint32_t rid);

  const Updater& updater() const { return updater_; }

 private:
  struct Entry {
    Release release;
    std::optional<Download> download;
    bool installed = false;
  };
  base::Result<std::pair<std::uint32_t, std::shared_ptr<Entry>>> entry(const nlohmann::json& args,
                                                                        const char* command);
  base::Status download_entry(std::uint32_t rid, Entry& entry, const Emit& emit);
  base::Status install_entry(Entry& entry);

  Updater updater_;
  std::mutex mutex_;  // guards next_rid_ and entries_ (not the entries' contents)
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Entry>> entries_;
  std::mutex work_mutex_;  // one download or install at a time; taken before mutex_
};

}  // namespace quillmate_updater
