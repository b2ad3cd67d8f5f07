#pragma once
// An asset's key, made from its file's content. The cache layout built from
// keys is vantry_core/cache_paths.h.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "vantry_core/cache_paths.h"

namespace vantry_core {

// The asset key of the file's whole content, read once front to back:
// the first 32 lowercase hex digits of its BLAKE3 digest, "-", and the
// number of bytes hashed in decimal. Fails when the file cannot be opened or
// read, or is not a regular file. Any thread.
base::Result<std::string> fingerprint_file(const std::filesystem::path& path);

}  // namespace vantry_core
