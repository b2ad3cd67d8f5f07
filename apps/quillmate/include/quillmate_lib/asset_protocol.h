#pragma once
// The asset protocol: which local files the page may read (the scope) and
// how a byte range of one is answered. Both hosts serve it the same way.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmate {

// Folders whose files, at any depth, the asset protocol serves. Thread-safe.
class AssetScope {
 public:
  void allow_recursive(const std::filesystem::path& folder);
  std::vector<std::filesystem::path> folders() const;

  // The file an absolute, already decoded path names, when it is a regular
  // file strictly inside an allowed folder after every link is followed.
  // Paths with "." or ".." parts are refused before the disk is asked.
  // Reads the disk: not for a thread that must not wait.
  std::optional<std::filesystem::path> resolve(std::string_view decoded) const;

 private:
  mutable std::mutex lock_;  // guards folders_
  std::vector<std::filesystem::path> folders_;
};

// %XX decoded (either hex case); none for a bad escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// What a Range header asks of a file of `size` bytes: the whole file (no
// header, another unit, several ranges or a malformed one), one range, or
// nothing that can be served (416).
struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  uint64_t start = 0;
  uint64_t length = 0;
};
RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size);

std::string_view content_type_for(const std::filesystem::path& path);

// The page's policy: scripts, styles and fonts from `self` only, media and
// fetch from the same origin, connect also to `extra_connect` (space
// separated sources), nothing framed or framing.
std::string content_security_policy(std::string_view extra_connect);

// The problem-report endpoint the page may connect to (a build setting).
std::string_view report_endpoint();

}  // namespace quillmate
