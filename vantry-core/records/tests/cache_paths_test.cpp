/*
 * Checks that a key's text is validated before it becomes part of a file name, and that the names
 * built from it are exact. The accepted form is pinned first. One good key is then turned into its
 * paths and a file name is turned back into its key, and malformed texts must give nullopt at each
 * of these steps.
 */
#include "vantry_core/cache_paths.h"

#include <gtest/gtest.h>

namespace vantry_core {
namespace {

namespace fs = std::filesystem;

TEST(AssetKey, OnlyTheAssetKeyFormIsAKey) {
  EXPECT_TRUE(is_asset_key("af1349b9f5f9a1a6a0404dea36dcc949-0"));
  // The number here is 2^64 - 1, 20 digits long, and is still accepted; the last text in the list
  // below has 21 digits and is refused.
  EXPECT_TRUE(is_asset_key("0123456789abcdef0123456789abcdef-18446744073709551615"));
  // Among the near misses are 31 and 33 hex digits instead of 32, upper-case hex, a missing
  // number, and a letter, sign or path after the hyphen.
  for (const char* text : {"", "af1349b9f5f9a1a6a0404dea36dcc949-", "af1349b9f5f9a1a6a0404dea36dcc949",
                           "AF1349B9F5F9A1A6A0404DEA36DCC949-12", "af1349b9f5f9a1a6a0404dea36dcc94-12",
                           "af1349b9f5f9a1a6a0404dea36dcc9490-12", "af1349b9f5f9a1a6a0404dea36dcc949-1a",
                           "af1349b9f5f9a1a6a0404dea36dcc949-12/..", "../../etc/passwd", "g f1349b9f5f9a1a6a0404dea36dcc949-1",
                           "af1349b9f5f9a1a6a0404dea36dcc949-+1", "af1349b9f5f9a1a6a0404dea36dcc949--1",
                           "af1349b9f5f9a1a6a0404dea36dcc949-123456789012345678901"})
    EXPECT_FALSE(is_asset_key(text)) << text;
}

TEST(AssetKeyCachePaths, EveryFileOfAKeyInItsFolder) {
  const std::string key = "0123456789abcdef0123456789abcdef-1";
  const CachePaths cache("/c");
  EXPECT_EQ(cache.listen(), fs::path("/c/listen"));
  EXPECT_EQ(cache.features(), fs::path("/c/features"));
  const auto files = cache.of(key);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->listening_copy, fs::path("/c/listen/" + key + ".m4a"));
  EXPECT_EQ(files->fragment_index, fs::path("/c/listen/" + key + ".json"));
  EXPECT_EQ(files->feature_file, fs::path("/c/features/" + key + ".feat"));
  EXPECT_EQ(files->listening_copy_tmp, fs::path("/c/listen/" + key + ".tmp.m4a"));
  EXPECT_EQ(files->fragment_index_tmp, fs::path("/c/listen/" + key + ".tmp.json"));
  EXPECT_EQ(files->feature_file_tmp, fs::path("/c/features/" + key + ".feat.tmp"));
  EXPECT_EQ(cache.listen() / *CachePaths::listening_copy_name(key), files->listening_copy);
  EXPECT_EQ(CachePaths::listening_copy_key(key + ".m4a"), key);
  // A temporary copy must not pass for a finished one: without ".m4a" its name leaves the key
  // followed by ".tmp", which is not a key.
  for (const std::string& other :
       {key, key + ".json", key + ".tmp.m4a", key + ".M4A", std::string(".m4a"), "../" + key + ".m4a"})
    EXPECT_EQ(CachePaths::listening_copy_key(other), std::nullopt) << other;

  // A bad key gives no path at all, so "../escape" can't name a file outside the cache folders.
  for (std::string other : {"../escape", "0123456789ABCDEF0123456789abcdef-1", "0123456789abcdef0123456789abcdef-",
                            "0123456789abcdef0123456789abcdef-1.m4a", "0123456789abcdef0123456789abcdef-1/x", ""}) {
    EXPECT_EQ(cache.of(other), std::nullopt) << other;
    EXPECT_EQ(CachePaths::listening_copy_name(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace vantry_core
