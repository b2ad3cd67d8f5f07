#pragma once
// The program's log: standard output (standard error when standard output is
// reserved, as under the test host) and "{product}.log" in the log folder.

#include <filesystem>
#include <optional>
#include <string>

namespace quillmate {

// Level info. The file holds 2,000,000 bytes, 2 rotated files are kept, and
// every record is in the file as soon as it is logged: the window may end
// without running its exit (its automation session closing, a kill), and the
// problem report reads the file while the program runs. Without a log folder
// (none given, or it cannot be made) only the stream. Once per process.
void init_logging(const std::optional<std::filesystem::path>& log_dir, const std::string& product,
                  bool to_stderr = false);

}  // namespace quillmate
