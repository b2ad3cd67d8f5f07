// The release manifest comes from the network: any bytes must give a
// manifest or an error, and every address it holds must split or fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "https.h"
#include "manifest.h"
#include "minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = quillmate_updater::parse_manifest(text);
  if (manifest) {
    for (const auto& [platform, package] : manifest->packages) {
      (void)quillmate_updater::parse_https_url(package.url);
      (void)quillmate_updater::minisign::parse_signature(package.signature);
    }
  }
  (void)quillmate_updater::parse_https_url(text);
  return 0;
}
