#pragma once
// Unpacking an update archive: a gzip-compressed tar file.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace quillmate_updater {

struct UnpackLimits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;  // all files' contents together
};

// Unpacks the archive read from `fd` (from its start) into the existing empty
// folder `dest`. Kept: regular files (permission bits beyond 0755 dropped,
// owner read and write added), folders, and symbolic links whose target is
// relative and has no ".." component, so that no link can lead out of
// `dest`. Refused: absolute names, ".." components, hard links, devices,
// pipes, sockets, an entry whose folder is a link or a file, the same name
// twice, and more entries or bytes than `limits` allow. Nothing is written
// outside `dest`: every folder is opened without following links. Fails with
// "the update archive is not valid: {why}"; the caller removes `dest` then.
base::Status unpack_archive(int fd, const std::filesystem::path& dest, const UnpackLimits& limits = {});

}  // namespace quillmate_updater
