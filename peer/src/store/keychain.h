#pragma once
// One entry of the user's credential store, addressed by service and user.
// A seam so that the identity's keychain rules are testable without a
// Secret Service; the real one is tested under its own D-Bus session.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/identity.h"

namespace peer {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The entry's secret text; none when there is no such entry.
  virtual base::Result<std::optional<std::string>> read() = 0;
  virtual base::Status write(std::string_view secret) = 0;
};

// The Secret Service entry (libsecret); fails when no Secret Service can be
// reached on the session bus.
base::Result<std::unique_ptr<CredentialEntry>> open_keychain_entry(std::string_view service,
                                                                    std::string_view user);

// The keychain branch of load_identity over an opened (or failed) entry.
base::Result<Identity> load_identity_from(base::Result<std::unique_ptr<CredentialEntry>> opened);

}  // namespace peer
