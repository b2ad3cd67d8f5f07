#pragma once
// Whole-file reads: the one loop that reads a file to its end, for bytes
// (base::read_file), text, and the callers that open the file themselves.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Appends what is left of the open file `fd` to `out`, retrying when
// interrupted; the system's error on failure (what was read stays in `out`).
// Its read buffer is wiped on the way out, as the bytes may be a secret.
Status read_to_end(int fd, std::string& out);
Status read_to_end(int fd, std::vector<uint8_t>& out);

// The whole file as text, byte for byte; the system's error when it cannot
// be opened or read (a folder opens but does not read).
Result<std::string> read_text_file(const std::filesystem::path& p);

}  // namespace base
