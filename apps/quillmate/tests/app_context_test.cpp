/*
 * Checks how an asset scope entry becomes a cache folder: a table of entries goes through
 * cache_scope_folder with a fixed cache path, then the one entry of the built-in settings takes
 * the same route.
 */
#include "quillmate_lib/app_context.h"

#include <gtest/gtest.h>

namespace quillmate {
namespace {

namespace fs = std::filesystem;

TEST(CacheScopeFolder, ReadsTheFolderBelowTheCacheAndRefusesTheRest) {
  const fs::path cache = "/c/cache";
  struct Case {
    const char* entry;
    std::optional<fs::path> folder;
  } cases[] = {
      {"$APPCACHE/listen/**", cache / "listen"},
      {"$APPCACHE/a/b/**", cache / "a" / "b"},
      {"$APPCACHE/**", cache},
      // Not the recursive form.
      {"$APPCACHE/listen", std::nullopt},
      {"$APPCACHE/listen/*", std::nullopt},
      {"$APPCACHE/listen/**/", std::nullopt},
      {"$APPCACHE", std::nullopt},
      {"$APPCACHEX/listen/**", std::nullopt},
      {"$APPDATA/listen/**", std::nullopt},
      {"/listen/**", std::nullopt},
      {"", std::nullopt},
      // Parts that would leave the folder or mean nothing.
      {"$APPCACHE/../**", std::nullopt},
      {"$APPCACHE/listen/../../**", std::nullopt},
      {"$APPCACHE/./**", std::nullopt},
      {"$APPCACHE//**", std::nullopt},
      {"$APPCACHE/**/x/**", std::nullopt},
      {"$APPCACHE/li*/**", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_scope_folder(c.entry, cache), c.folder) << c.entry;
}

TEST(CacheScopeFolder, TheBuiltInScopeIsTheListenFolder) {
  auto context = build_app_context({});
  // Stops here on any other count, since the next line indexes the first entry.
  ASSERT_EQ(context.settings.asset_scope.size(), 1u);
  EXPECT_EQ(cache_scope_folder(context.settings.asset_scope[0], "/c"), fs::path("/c/listen"));
}

}  // namespace
}  // namespace quillmate
