/*
 * Implements a GIO input stream that reads a bounded slice of a file by position. range_stream_new
 * sets the file, offset and remaining count, each successful read moves the two numbers on, and
 * close or finalize deletes the file.
 */
#include "range_stream.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillmate {
namespace {

struct RangeStream {
  GInputStream parent;
  base::RegularFile* file;  // owned
  uint64_t offset;
  uint64_t remaining;
};
struct RangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // A spent range reports end of stream before the file is looked at, so it needs no open file.
  if (self->remaining == 0) return 0;
  // With 10 bytes left and a count of 4096, want is 10, which keeps the read inside the range.
  size_t want = static_cast<size_t>(std::min<uint64_t>(count, self->remaining));
  if (!self->file) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the stream is closed");
    return -1;
  }
  const auto got = self->file->read_at(static_cast<uint8_t*>(buffer), want, self->offset);
  if (!got) {
    // An error that carries no code is reported as EIO.
    const auto code = got.error().code();
    const int e = code ? code->value() : EIO;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
    return -1;
  }
  // Counts only the bytes received, so after a short read the next call carries on from there.
  self->offset += *got;
  self->remaining -= *got;
  return static_cast<gssize>(*got);
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // Clearing the pointer lets finalize run after close: it then deletes null, which does nothing.
  delete std::exchange(self->file, nullptr);
  return TRUE;
}

void range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<RangeStream*>(object);
  delete std::exchange(self->file, nullptr);
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

void range_stream_init(RangeStream* self) { self->file = nullptr; }

}  // namespace

GInputStream* range_stream_new(base::RegularFile file, uint64_t offset, uint64_t length) {
  auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  self->file = new base::RegularFile(std::move(file));
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace quillmate
