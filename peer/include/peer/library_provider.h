#pragma once
// How the phone link reaches the library core. Shared by reference counting;
// every operation may be called from any thread and forwards unchanged to
// the core operation of the same name.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vantry_core/lib.h"

namespace peer {

class LibraryProvider {
 public:
  virtual ~LibraryProvider() = default;
  virtual base::Result<vantry_core::LibraryView> library() const = 0;
  virtual vantry_core::ScanStatus status() const = 0;
  virtual vantry_core::Phase phase() const = 0;
  // As Vantry::apply_decision: a refusal is an error of kind
  // base::RequestKind::Refused; a taken decision may still carry a failed
  // library.
  virtual base::Result<vantry_core::AppliedDecision> apply_decision(const vantry_core::Decision& decision,
                                                                    const vantry_core::OpId& op_id,
                                                                    const vantry_core::DecisionOrigin& origin) const = 0;
  virtual base::Status rescan() const = 0;
  virtual std::optional<std::filesystem::path> stream_path(const std::string& asset_key) const = 0;
  virtual std::optional<std::filesystem::path> index_path(const std::string& asset_key) const = 0;
  virtual base::Receiver<vantry_core::CoreEvent> subscribe() const = 0;
  virtual base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>& asset_keys) const = 0;
};

// The provider over a core handle (which it keeps a copy of).
std::shared_ptr<LibraryProvider> core_library_provider(vantry_core::Vantry core);

}  // namespace peer
