/*
 * Gathers facts about the machine and the app into one JSON object for a report.
 * report_context_blocking puts it together from the core's folders, library and status, the given
 * peer status, the OS description and the tail of the log files. A source that can't be read gives
 * an empty value, null or a fallback instead of failing the whole report.
 */
#include "quillmate_lib/report_context.h"

#include <sys/utsname.h>

#include <algorithm>

#include "base/text.h"
#include "base/files.h"
#include "vantry_core/watch_folder.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The '=' must follow the key directly, so a lookup of NAME passes over a line such as
    // NAMES=x.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    // Strips one matching pair of quotes. The size test keeps a lone quote character from counting
    // as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

// PRETTY_NAME="Foo 1" with sysname Linux and release 6.1 gives "Foo 1; Linux 6.1". An empty part
// drops out together with its separator.
std::string os_version_text(const std::string& os_release, const std::string& sysname, const std::string& release) {
  std::string distro = os_release_value(os_release, "PRETTY_NAME");
  if (distro.empty()) distro = os_release_value(os_release, "NAME");
  std::string kernel = sysname.empty() ? release : (release.empty() ? sysname : sysname + " " + release);
  if (distro.empty()) return kernel;
  if (kernel.empty()) return distro;
  return distro + "; " + kernel;
}

std::string os_version_text() {
  auto read = base::read_text_file("/etc/os-release");
  if (!read) read = base::read_text_file("/usr/lib/os-release");
  // If neither file can be read the text is empty, and the result is the kernel part alone.
  const std::string release = read.value_or("");
  struct utsname u {};
  std::string sysname, kernel;
  if (uname(&u) == 0) sysname = u.sysname, kernel = u.release;
  using base::text::repair_utf8;
  return os_version_text(repair_utf8(release), repair_utf8(sysname), repair_utf8(kernel));
}

// Returns the last lines of the .log files whose names start with prefix, joined without a newline
// at the end. A folder that can't be opened gives an empty string, and files that can't be dated
// or read are skipped.
std::string read_log_tail(const fs::path& folder, const std::string& prefix, size_t max_lines, size_t max_bytes) {
  struct Entry {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    entries.push_back({written, it->path()});
  }
  // Oldest first, so cutting from the front below keeps the newest text. The path settles equal
  // times, which makes the order repeatable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  std::string buffer;
  for (const auto& e : entries) {
    if (auto bytes = base::read_text_file(e.path)) buffer += *bytes;
  }
  // The byte limit applies before the line limit, so the first line kept may be a partial one. The
  // cut can also split a UTF-8 character, so the repair has to follow it.
  if (buffer.size() > max_bytes) buffer.erase(0, buffer.size() - max_bytes);
  std::string text = base::text::repair_utf8(buffer);

  // These views point into text, which must stay unchanged until out is built.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return goes only when a newline follows it, so "a\r\nb\r" gives "a" and "b\r". A
    // newline at the very end adds no empty line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 500 lines and a limit of 400, output starts at index 100.
  size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

json report_context_blocking(const vantry_core::Vantry& core, const ReportInputs& in) {
  auto folders = core.folders();
  auto library = core.library();
  auto status = core.status();

  json folder_list = json::array();
  // Each entry holds counts, a scan time and states, not the folder's path. The array stays empty
  // when the core can't list its folders.
  if (folders)
    for (const auto& f : *folders)
      folder_list.push_back(json{{"audioFiles", f.audio_files},
                                 {"excludes", f.excludes.size()},
                                 {"lastScanAt", f.last_scan_at ? json(*f.last_scan_at) : json(nullptr)},
                                 {"onlineOnly", f.online_only},
                                 {"state", std::string(vantry_core::folder_state_name(f.state))}});
  // Null marks a library that couldn't be read, while an empty one reports 0.
  json songs = nullptr, versions = nullptr;
  if (library) {
    size_t n = 0;
    for (const auto& song : library->songs) n += song.versions.size();
    songs = library->songs.size();
    versions = n;
  }
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";

  json out;
  out["arch"] = arch;
  out["log"] = read_log_tail(in.log_dir, in.product_name, 400, 200000);
  out["os"] = "linux";
  out["osVersion"] = os_version_text();
  out["vantryId"] = in.peer.vantry_id.empty() ? json(nullptr) : json(in.peer.vantry_id);
  out["version"] = in.version;
  out["context"] = json{
      {"folders", folder_list},
      {"phones",
       {{"connected", in.peer.phones_connected},
        {"error", in.peer.error ? json(*in.peer.error) : json(nullptr)},
        {"meeting", std::string(peer::to_text(in.peer.meeting))}}},
      {"processing",
       {{"done", status.done},
        {"phase", std::string(vantry_core::phase_name(status.phase))},
        {"problemFiles", status.errors.size()},
        {"queued", status.queued}}},
      {"songs", songs},
      {"versions", versions},
  };
  return out;
}

}  // namespace quillmate
