// Signature and key files come from the manifest and the configuration:
// parsing and checking must never read past what they were given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ms = quillmate_updater::minisign;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ms::parse_public_key(text);
  (void)ms::parse_public_key_base64(text);
  auto sig = ms::parse_signature(text);
  if (sig) {
    ms::PublicKey key;
    key.key_id = sig->key_id;
    key.key.fill(7);
    (void)ms::verify(key, *sig, text);
  }
  return 0;
}
