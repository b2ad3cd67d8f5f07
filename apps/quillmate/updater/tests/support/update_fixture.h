#pragma once
// An installed program, a loopback release server with a test authority,
// and our throwaway signing key: what the updater's tests start from.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmate_updater/updater.h"
#include "support/https_server.h"
#include "support/release.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace updater_test {

class UpdateFixture {
 public:
  UpdateFixture();

  // The installed program: "quillmate" (0.1.5), "ffmpeg" and "lib/old.so".
  std::filesystem::path install_dir() const { return dir_ / "app"; }
  std::map<std::string, std::string> installed() const { return snapshot(install_dir()); }

  // The archive of version 0.1.6: "quillmate", "lib/new.so".
  static std::string new_archive();
  // Serves `archive` as version `version` with `signature` (default: ours,
  // prehashed, naming the version and this platform).
  void publish(const std::string& version, const std::string& archive, const std::string& signature = "");
  std::string sign(const std::string& archive, const std::string& version, bool legacy = false) const;
  // The trusted comment the release script writes for `archive`.
  static std::string comment(const std::string& archive, const std::string& version);

  quillmate_updater::Settings settings() const;
  quillmate_updater::Updater updater() const;

  base_test::TestAuthority authority;
  HttpsServer server;
  Signer ours;
  nlohmann::json manifest;

 private:
  TempDir dir_;
};

}  // namespace updater_test
