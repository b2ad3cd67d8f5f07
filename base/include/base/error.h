#pragma once
// Errors are values: a user-facing text with an optional chain of causes,
// and the system's error code where the system gave one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace base {

// The kind a failure carries when the request itself was wrong or named
// something that is not there, or when the library refused a decision on
// its merits (Refused: asking again gives the same answer). Kind::None for
// every other failure, which may pass ("database is locked").
enum class RequestKind { None, BadRequest, NotFound, Refused };

class Error {
 public:
  explicit Error(std::string text, RequestKind kind = RequestKind::None)
      : text_(std::move(text)), kind_(kind) {}

  static Error bad_request(std::string text) { return Error(std::move(text), RequestKind::BadRequest); }
  static Error not_found(std::string text) { return Error(std::move(text), RequestKind::NotFound); }
  static Error refused(std::string text) { return Error(std::move(text), RequestKind::Refused); }

  // A new error with `text` whose cause is this one ("opening x: disk full").
  Error context(std::string text) const {
    Error outer(std::move(text));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }
  Error with_cause(Error cause) const {
    Error outer(*this);
    outer.cause_ = std::make_shared<const Error>(std::move(cause));
    return outer;
  }

  // This error's own text, without causes.
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The same error carrying the system's code.
  Error with_code(std::error_code code) const {
    Error out(*this);
    out.code_ = code;
    return out;
  }
  // The system's code of the outermost error that has one: what the
  // failure was, whatever context was added on the way up.
  std::optional<std::error_code> code() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->code_) return e->code_;
    return std::nullopt;
  }
  // The request kind of the outermost error that has one.
  RequestKind request_kind() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ != RequestKind::None) return e->kind_;
    return RequestKind::None;
  }
  // The text followed by each cause after ": ", as logged and stored.
  std::string display() const {
    std::string out = text_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
      out += ": ";
      out += e->text_;
    }
    return out;
  }
  // Debug form: a request error shows its kind and the quoted message.
  std::string debug() const;

 private:
  std::string text_;
  RequestKind kind_;
  std::optional<std::error_code> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An error from errno or a std::error_code: the system's text and its code.
Error system_error(int errnum);
Error system_error(const std::error_code& ec);

}  // namespace base

// Propagate a failure: `auto v = VANTRY_TRY(f());` inside a function
// returning Result/Status. It needs GNU statement expressions (g++ and
// clang have them; -Wpedantic would warn): standard C++ has no expression
// that can return from the enclosing function. VANTRY_CHECK is standard.
#define VANTRY_TRY(expr)                                      \
  ({                                                          \
    auto&& vantry_try_result_ = (expr);                       \
    if (!vantry_try_result_) return base::fail(std::move(vantry_try_result_).error()); \
    std::move(vantry_try_result_).value();                    \
  })
#define VANTRY_CHECK(expr)                                    \
  do {                                                        \
    auto&& vantry_check_result_ = (expr);                     \
    if (!vantry_check_result_) return base::fail(std::move(vantry_check_result_).error()); \
  } while (0)
