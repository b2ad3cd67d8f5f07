#pragma once
// A library provider the phone link's state never calls, for tests and fuzz
// targets that drive the phone link without a library; a test's own
// provider derives from it and answers only what that test asks. No test
// framework.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "peer/library_provider.h"

namespace peer_test {

class NoLibrary : public peer::LibraryProvider {
 public:
  base::Result<vantry_core::LibraryView> library() const override { return base::fail("no library"); }
  vantry_core::ScanStatus status() const override { return {}; }
  base::Result<vantry_core::AppliedDecision> apply_decision(const vantry_core::Decision&, const vantry_core::OpId&,
                                                            const vantry_core::DecisionOrigin&) const override {
    return base::fail("no library");
  }
  base::Status rescan() const override { return base::fail("no library"); }
  std::optional<std::filesystem::path> stream_path(const std::string&) const override { return std::nullopt; }
  std::optional<std::filesystem::path> index_path(const std::string&) const override { return std::nullopt; }
  base::Receiver<vantry_core::CoreEvent> subscribe() const override { return base::channel<vantry_core::CoreEvent>().second; }
  base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>&) const override {
    return base::fail("no library");
  }
};

}  // namespace peer_test
