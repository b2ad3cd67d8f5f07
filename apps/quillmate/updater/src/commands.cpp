/*
 * Keeps the releases that check finds under numeric ids and runs downloads and installs on them. A
 * command resolves its id through entry(), which holds mutex_ just for the lookup, then works
 * under work_mutex_. Because of this split, check and close need not wait for a running download.
 */
#include "quillmate_updater/commands.h"

#include "base/log.h"

namespace quillmate_updater {
namespace {

using nlohmann::json;

constexpr std::uint64_t kProgressStep = 1024 * 1024;

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

UpdateCommands::UpdateCommands(Updater updater) : updater_(std::move(updater)) {}

base::Result<json> UpdateCommands::check() {
  auto found = VANTRY_TRY(updater_.check());
  if (!found) return json(nullptr);
  auto e = std::make_shared<Entry>();
  e->release = std::move(*found);
  // Locked after the manifest has been fetched, so a slow network doesn't hold up lookups.
  // Checking twice gives two ids, even for the same release.
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_rid_++;
  entries_.emplace(rid, e);
  return json{{"rid", rid},
              {"version", e->release.version},
              {"currentVersion", e->release.current_version},
              {"notes", or_null(e->release.notes)},
              {"published", or_null(e->release.published)}};
}

base::Result<std::pair<std::uint32_t, std::shared_ptr<UpdateCommands::Entry>>> UpdateCommands::entry(
    const json& args, const char* command) {
  auto bad = [&](const std::string& why) {
    return base::fail(base::Error::bad_request(fmt::format("invalid args `rid` for command `{}`: {}", command, why)));
  };
  if (!args.is_object() || !args.contains("rid"))
    return bad(fmt::format("command {} missing required key rid", command));
  const json& rid = args["rid"];
  // The JSON library keeps a number as signed or unsigned depending on how it was made, so both
  // are accepted; 1.0 is a float and is refused.
  bool whole = rid.is_number_unsigned() || (rid.is_number_integer() && rid.get<std::int64_t>() >= 0);
  // Compared at 64 bits before narrowing; otherwise 4294967297 would turn into id 1.
  if (!whole || rid.get<std::uint64_t>() > UINT32_MAX) return bad("invalid type: expected an update id (u32)");
  std::uint32_t id = rid.get<std::uint32_t>();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return base::fail(base::Error::not_found("that update is no longer available"));
  // The shared pointer keeps the entry alive for its command even if close(rid) erases it
  // meanwhile.
  return std::make_pair(id, it->second);
}

base::Status UpdateCommands::download_entry(std::uint32_t rid, Entry& e, const Emit& emit) {
  if (e.download) return {};
  std::uint64_t last = 0;
  bool first = true;
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    // Lets through the first report, the final one and those at least 1 MiB past the last sent:
    // after a first event at 64 KiB, the next comes at 1088 KiB or later.
    if (!emit || (!first && received != total && received - last < kProgressStep)) return;
    first = false;
    last = received;
    emit(kProgressEvent, json{{"rid", rid}, {"received", received}, {"total", total}});
  };
  // A failure returns before the assignment, so the entry stays without a download and the command
  // can be repeated.
  e.download = VANTRY_TRY(updater_.download(e.release, progress));
  return {};
}

base::Status UpdateCommands::install_entry(Entry& e) {
  if (!e.download) return base::fail("the update has not been downloaded");
  if (e.installed) return {};
  VANTRY_CHECK(updater_.install(*e.download));
  e.installed = true;
  return {};
}

base::Result<json> UpdateCommands::download(const json& args, const Emit& emit) {
  auto [rid, e] = VANTRY_TRY(entry(args, "download"));
  std::lock_guard work(work_mutex_);
  VANTRY_CHECK(download_entry(rid, *e, emit));
  return json(nullptr);
}

base::Result<json> UpdateCommands::install(const json& args) {
  auto [rid, e] = VANTRY_TRY(entry(args, "install"));
  std::lock_guard work(work_mutex_);
  VANTRY_CHECK(install_entry(*e));
  return json(nullptr);
}

base::Result<json> UpdateCommands::download_and_install(const json& args, const Emit& emit) {
  auto [rid, e] = VANTRY_TRY(entry(args, "download_and_install"));
  // Held across both steps, so no other download or install can come between them.
  std::lock_guard work(work_mutex_);
  VANTRY_CHECK(download_entry(rid, *e, emit));
  VANTRY_CHECK(install_entry(*e));
  return json(nullptr);
}

bool UpdateCommands::close(std::uint32_t rid) {
  std::shared_ptr<Entry> gone;  // freed outside the lock: it may remove a folder
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  gone = std::move(it->second);
  entries_.erase(it);
  return true;
}

}  // namespace quillmate_updater
