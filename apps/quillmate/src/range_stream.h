#pragma once
// A GInputStream over one byte range of a file descriptor, read with pread.
// WebKit reads it off the main thread (GInputStream's default async read
// runs in a worker), so the main loop never waits on the disk.

#include <gio/gio.h>

#include <cstdint>

namespace quillmate {

// Takes ownership of `fd`; the stream closes it.
GInputStream* range_stream_new(int fd, uint64_t offset, uint64_t length);

}  // namespace quillmate
