#pragma once
// A GInputStream over one byte range of an open file.
// WebKit reads it off the main thread (GInputStream's default async read
// runs in a worker), so the main loop never waits on the disk.

#include <gio/gio.h>

#include <cstdint>

#include "base/files.h"

namespace quillmate {

// The stream owns the file and closes it when closed or freed.
GInputStream* range_stream_new(base::RegularFile file, uint64_t offset, uint64_t length);

}  // namespace quillmate
