#pragma once
// Vantry: the library core's facade. Copies of a handle share one core; the
// last copy to go stops and joins the worker and the tempo thread. Every
// operation may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vantry_core/compare_result.h"
#include "vantry_core/decisions.h"
#include "vantry_core/library_view.h"
#include "vantry_core/options.h"
#include "vantry_core/status.h"
#include "vantry_core/watch_folder.h"

namespace vantry_core {

struct VantryShared;
struct WorkerCommand;

// A decision the core has taken, now or earlier under the same op id.
struct AppliedDecision {
  // The library after it. A failure here comes after the decision was
  // stored (the regroup pass or the snapshot failed): the decision stands.
  base::Result<LibraryView> library;
};

class Vantry {
 public:
  static base::Result<Vantry> open(const VantryConfig& config, VantryOptions options = {});

  // A receiver of every event broadcast from now on.
  base::Receiver<CoreEvent> subscribe() const;
  ScanStatus status() const;
  // status().phase, read without copying the status or waiting for it.
  Phase phase() const;
  // Fails with "the worker has stopped", caused by "sending on a closed
  // channel", once the worker has ended.
  base::Status rescan() const;
  // The listening copy / fragment index of a well-formed key, when it exists.
  std::optional<std::filesystem::path> stream_path(const std::string& key) const;
  std::optional<std::filesystem::path> index_path(const std::string& key) const;
  // The folder every listening copy and fragment index is in (absolute),
  // for a caller that serves them.
  const std::filesystem::path& listen_folder() const;

  // The library snapshot, and its JSON text (to_json); both are kept until
  // the library changes.
  base::Result<LibraryView> library() const;
  base::Result<std::string> library_json() const;
  // Checks and stores a decision once per op id, then regroups (a tempo only
  // marks the library updated) and builds the library. Fails with nothing
  // stored: a refusal is an error of kind base::RequestKind::Refused whose
  // text is the reason; any other failure (the database) may pass if asked
  // again. An op id already stored is not checked or stored again and gives
  // the library as it is.
  base::Result<AppliedDecision> apply_decision(const Decision& decision, const OpId& op_id,
                                               const DecisionOrigin& origin) const;
  // The same under a fresh op id, the library's failure folded in.
  base::Result<LibraryView> decide_from_desktop(const Decision& decision) const;
  base::Result<CompareResult> compare(const std::vector<std::string>& keys) const;

  // Watch folders. Paths are made canonical first. add_folder and
  // set_folder_excludes ask the worker to scan the folder; remove_folder
  // regroups before it returns.
  base::Result<std::vector<WatchFolder>> folders() const;
  base::Result<std::vector<Subfolder>> subfolders(const std::filesystem::path& path,
                                                  const std::optional<std::vector<std::string>>& names) const;
  base::Result<WatchFolder> add_folder(const std::filesystem::path& path, const std::vector<std::string>& skip) const;
  base::Status remove_folder(const std::string& id) const;
  base::Result<WatchFolder> set_folder_excludes(const std::string& id, const std::vector<std::string>& excludes) const;
  base::Result<WatchFolder> skip_subfolder(const std::string& id, const std::filesystem::path& path) const;


 private:
  struct Core;
  // The second half of open (see assemble.h), which tests also call.
  friend base::Result<Vantry> start_vantry(std::shared_ptr<VantryShared>, base::Receiver<WorkerCommand>);
  explicit Vantry(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace vantry_core
