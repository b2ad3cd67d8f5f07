#pragma once
// A Beast body that streams one byte range of an open file in 256 KiB reads,
// so a listening copy is never loaded whole.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace quillmate {

struct FileRangeBody {
  class value_type {
   public:
    value_type() = default;
    value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), remaining(o.remaining) {}
    value_type& operator=(value_type&& o) noexcept {
      std::swap(fd, o.fd);
      offset = o.offset;
      remaining = o.remaining;
      return *this;
    }
    ~value_type() {
      if (fd >= 0) ::close(fd);
    }
    int fd = -1;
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
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (done_ >= body_.remaining) return boost::none;
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer_), body_.remaining - done_));
      ssize_t got = ::pread(body_.fd, buffer_, want, static_cast<off_t>(body_.offset + done_));
      if (got <= 0) {
        ec = boost::beast::error_code(got < 0 ? errno : EIO, boost::system::generic_category());
        return boost::none;
      }
      done_ += static_cast<uint64_t>(got);
      return std::make_pair(const_buffers_type(buffer_, static_cast<size_t>(got)), done_ < body_.remaining);
    }

   private:
    const value_type& body_;
    uint64_t done_ = 0;
    char buffer_[262144];
  };
};

}  // namespace quillmate
