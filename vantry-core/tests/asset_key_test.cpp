/*
 * Checks fingerprint_file against the b3sum tool, which must be on the PATH, and against files
 * whose content or kind should change the outcome. The expected key is the first 32 hex digits of
 * the file's BLAKE3 hash, a dash and the size in bytes, so equal content gives equal keys whatever
 * the name or folder.
 */
#include <fmt/format.h>
#include "asset_key.h"

#include <sys/stat.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using vantry_test::TempDir;
using vantry_test::write_file;

// Empty when b3sum cannot run or fails. No valid key is empty, so a missing tool fails the test
// instead of passing it.
std::string b3sum_key(const fs::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) return "";
  return std::string(line, 32) + "-" + std::to_string(fs::file_size(path));
}

TEST(AssetKeyFingerprint, MatchesB3sum) {
  TempDir dir;
  std::mt19937_64 random(42);
  // Sizes around BLAKE3's 1 KiB chunks and 64 KiB of SIMD batches, and one of
  // several MiB whose chunk tree goes many levels deep.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{65536},
                      size_t{65537}, size_t{(6 << 20) + 12345}}) {
    Bytes data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const fs::path path = dir / fmt::format("f{}", size);
    write_file(path, data);
    const auto key = fingerprint_file(path);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(*key, b3sum_key(path)) << size;
    EXPECT_TRUE(is_asset_key(*key)) << *key;
  }
  write_file(dir / "empty", Bytes{});
  // A literal pins the key of empty content without relying on the tool.
  EXPECT_EQ(*fingerprint_file(dir / "empty"), "af1349b9f5f9a1a6a0404dea36dcc949-0");
}

TEST(AssetKeyFingerprint, SameContentSameKeyAnywhere) {
  TempDir dir;
  Bytes data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  write_file(dir / "A" / "mix.wav", data);
  write_file(dir / "B" / "copy of mix.wav", data);
  // One flipped bit with the length kept, so only the digest can tell C from A.
  data[150000] ^= 1;
  write_file(dir / "C" / "mix.wav", data);
  EXPECT_EQ(*fingerprint_file(dir / "A" / "mix.wav"), *fingerprint_file(dir / "B" / "copy of mix.wav"));
  EXPECT_NE(*fingerprint_file(dir / "A" / "mix.wav"), *fingerprint_file(dir / "C" / "mix.wav"));
  EXPECT_FALSE(fingerprint_file(dir / "gone.wav"));
  EXPECT_FALSE(fingerprint_file(dir.path())) << "a folder is not a file";
  // A FIFO that took a file's name must not block the processor.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here.
  EXPECT_FALSE(fingerprint_file(dir / "pipe.wav"));
}

}  // namespace
}  // namespace vantry_core
