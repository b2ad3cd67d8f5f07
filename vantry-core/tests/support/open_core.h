#pragma once
// A core opened as Vantry::open opens it, with its shared state kept in hand
// for the test.

#include <memory>

#include "base/error.h"
#include "assemble.h"
#include "vantry_core/lib.h"

namespace vantry_test {

// Members go in reverse: the handle stops and joins the threads first.
struct OpenedCore {
  std::shared_ptr<vantry_core::VantryShared> shared;
  vantry_core::Vantry vantry;
};

inline base::Result<OpenedCore> open_core(const vantry_core::VantryConfig& config,
                                          vantry_core::VantryOptions options = {}) {
  auto assembled = VANTRY_TRY(vantry_core::assemble_core(config, std::move(options)));
  auto shared = assembled.shared;
  auto vantry = VANTRY_TRY(vantry_core::start_vantry(std::move(assembled.shared), std::move(assembled.commands)));
  return OpenedCore{std::move(shared), std::move(vantry)};
}

}  // namespace vantry_test
