// Any bytes as a feature file: the decoder refuses or gives a record whose
// encoding keeps the header bytes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "grouping/feature_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const auto decoded = grouping::decode_feature_cache(std::span(data, size));
  if (!decoded) {
    (void)decoded.error().display();
    return 0;
  }
  const auto encoded = grouping::encode_feature_cache(*decoded);
  if (encoded.size() != size || std::memcmp(encoded.data(), data, grouping::kFeatureCacheHeaderBytes) != 0) abort();
  // Halves come back bit for bit except NaNs, which decoding makes quiet.
  const auto again = grouping::decode_feature_cache(encoded);
  if (!again || grouping::encode_feature_cache(*again) != encoded) abort();
  return 0;
}
