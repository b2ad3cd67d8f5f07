#include "range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmate {
namespace {

struct RangeStream {
  GInputStream parent;
  int fd;
  uint64_t offset;
  uint64_t remaining;
};
struct RangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  if (self->remaining == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(count, self->remaining));
  ssize_t got = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
  if (got < 0) {
    int e = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
    return -1;
  }
  self->offset += static_cast<uint64_t>(got);
  self->remaining -= static_cast<uint64_t>(got);
  return got;
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

void range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<RangeStream*>(object);
  if (self->fd >= 0) close(self->fd);
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

void range_stream_init(RangeStream* self) { self->fd = -1; }

}  // namespace

GInputStream* range_stream_new(int fd, uint64_t offset, uint64_t length) {
  auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace quillmate
