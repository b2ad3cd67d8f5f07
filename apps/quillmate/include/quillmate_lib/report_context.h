#pragma once
// The context a problem report carries: counts and states of the library,
// the worker and the phone link, the system's facts and the log's tail.

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmate_lib/peer_cell.h"
#include "vantry_core/lib.h"

namespace quillmate {

struct ReportInputs {
  peer::PeerStatus peer;
  std::string version;
  std::filesystem::path log_dir;
  std::string product_name;  // prefix of the log files' names
};

// The report's object (keys in byte order). Never fails: a failed folder
// list gives [], a failed library null counts, an unreadable log "".
// Waits on the database and the disk: call it on the blocking pool.
nlohmann::json report_context_blocking(const vantry_core::Vantry& core, const ReportInputs& in);

// The distribution's PRETTY_NAME from os-release and the kernel's name and
// release, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64"; "" when
// neither can be read. Starts no child process.
std::string os_version_text();
// The same from given os-release text (may be empty) and uname fields.
std::string os_version_text(const std::string& os_release, const std::string& sysname, const std::string& release);

// The last `max_lines` lines of the last `max_bytes` bytes of every
// "{prefix}*.log" file in `folder`, oldest file first; CRLF read as LF,
// invalid UTF-8 replaced, lines joined with "\n".
std::string read_log_tail(const std::filesystem::path& folder, const std::string& prefix, size_t max_lines,
                          size_t max_bytes);

}  // namespace quillmate
