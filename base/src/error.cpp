/*
 * Builds errors from system codes and renders them for debugging, where a kind other than None is
 * wrapped around the text and None falls back to the display form.
 */
#include "base/error.h"

#include <cstring>
#include <system_error>

namespace base {

std::string Error::debug() const {
  switch (kind_) {
    case RequestKind::BadRequest: return fmt::format("BadRequest(\"{}\")", text_);
    case RequestKind::NotFound: return fmt::format("NotFound(\"{}\")", text_);
    case RequestKind::Refused: return fmt::format("Refused(\"{}\")", text_);
    case RequestKind::None: break;
  }
  return display();
}

// The generic category reads the number as an errno value.
Error system_error(int errnum) { return system_error(std::error_code(errnum, std::generic_category())); }
Error system_error(const std::error_code& ec) { return Error(ec.message()).with_code(ec); }

}  // namespace base
