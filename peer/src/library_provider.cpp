/*
 * Adapts a core handle to the interface the phone link calls, so that its users depend on the
 * interface alone. The factory moves the handle into a shared provider, and each operation hands
 * its arguments to the core and returns the result as it comes, adding no lock, cache or error
 * context.
 */
#include "peer/library_provider.h"

namespace peer {

namespace {

class CoreProvider final : public LibraryProvider {
 public:
  explicit CoreProvider(vantry_core::Vantry core) : core_(std::move(core)) {}

  base::Result<vantry_core::LibraryView> library() const override { return core_.library(); }
  vantry_core::ScanStatus status() const override { return core_.status(); }
  vantry_core::Phase phase() const override { return core_.phase(); }
  base::Result<vantry_core::AppliedDecision> apply_decision(const vantry_core::Decision& decision,
                                                            const vantry_core::OpId& op_id,
                                                            const vantry_core::DecisionOrigin& origin) const override {
    return core_.apply_decision(decision, op_id, origin);
  }
  base::Status rescan() const override { return core_.rescan(); }
  std::optional<std::filesystem::path> stream_path(const std::string& key) const override {
    return core_.stream_path(key);
  }
  std::optional<std::filesystem::path> index_path(const std::string& key) const override {
    return core_.index_path(key);
  }
  base::Receiver<vantry_core::CoreEvent> subscribe() const override { return core_.subscribe(); }
  base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>& keys) const override {
    return core_.compare(keys);
  }

 private:
  // The one piece of state here: calls from different threads all meet in this handle, so their
  // safety rests on the core.
  vantry_core::Vantry core_;
};

}  // namespace

std::shared_ptr<LibraryProvider> core_library_provider(vantry_core::Vantry core) {
  return std::make_shared<CoreProvider>(std::move(core));
}

}  // namespace peer
