/*
 * Hashes a file's content in 1 MiB blocks and joins the digest and byte count into one key, so the
 * same content gives the same key under any path.
 */
#include "asset_key.h"

#include <memory>

#include <blake3.h>

#include "base/files.h"

namespace vantry_core {
namespace fs = std::filesystem;

base::Result<std::string> fingerprint_file(const fs::path& path) {
  base::RegularFile file = VANTRY_TRY(base::RegularFile::open(path));
  file.expect_sequential_read();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  constexpr size_t buffer_size = 1 << 20;
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
  uint64_t hashed = 0;
  while (true) {
    const size_t n = VANTRY_TRY(file.read_at(buffer.get(), buffer_size, hashed));
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), n);
    hashed += n;
  }
  uint8_t digest[16];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  // Room for 32 hex digits, the dash and at most 20 decimal digits, the longest a uint64_t can be.
  key.reserve(32 + 1 + 20);
  for (uint8_t byte : digest) {
    key += hex[byte >> 4];
    key += hex[byte & 15];
  }
  key += '-';
  key += std::to_string(hashed);
  return key;
}

}  // namespace vantry_core
