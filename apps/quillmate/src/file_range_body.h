/*
 * Lets Beast send part of a file as a response body. size() gives the length that
 * prepare_payload() puts in Content-Length, and the serializer then calls writer::get() until no
 * more follows, each call filling the same buffer from the next offset.
 */
#pragma once
// A Beast body that streams one byte range of an open file in 256 KiB reads,
// so a listening copy is never loaded whole.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "base/files.h"

namespace quillmate {

struct FileRangeBody {
  struct value_type {
    std::unique_ptr<base::RegularFile> file;
    uint64_t offset = 0;
    uint64_t remaining = 0;
  };

  static uint64_t size(const value_type& v) { return v.remaining; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    // Returns the next piece and whether more follow. With remaining = 600000 and full reads, the
    // pieces are 262144, 262144 and 75712 bytes, the last one paired with false. A piece points
    // into buffer_, which the next call overwrites.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (done_ >= body_.remaining) return boost::none;
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer_), body_.remaining - done_));
      const auto got = body_.file->read_at(buffer_, want, body_.offset + done_);
      // Content-Length promises `remaining` bytes, so a file that ends early is an error (EIO),
      // not a shorter body.
      if (!got || *got == 0) {
        const auto code = got ? std::nullopt : got.error().code();
        ec = boost::beast::error_code(code ? code->value() : EIO, boost::system::generic_category());
        return boost::none;
      }
      done_ += *got;
      return std::make_pair(const_buffers_type(buffer_, *got), done_ < body_.remaining);
    }

   private:
    // A reference: the message holding the body must outlive the writer.
    const value_type& body_;
    uint64_t done_ = 0;
    uint8_t buffer_[262144];
  };
};

}  // namespace quillmate
