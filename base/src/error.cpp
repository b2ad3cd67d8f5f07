#include "base/error.h"

#include <cstring>
#include <system_error>

namespace base {

std::string Error::debug() const {
  switch (kind_) {
    case RequestKind::BadRequest: return fmt::format("BadRequest(\"{}\")", text_);
    case RequestKind::NotFound: return fmt::format("NotFound(\"{}\")", text_);
    case RequestKind::None: break;
  }
  return display();
}

Error system_error(int errnum) { return Error(std::generic_category().message(errnum)); }
Error system_error(const std::error_code& ec) { return Error(ec.message()); }

}  // namespace base
