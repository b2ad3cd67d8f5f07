#pragma once
// Release fixtures: tar.gz archives with any entries (also ones a safe
// archive must not have), minisign key pairs made with Debian's minisign, and
// signatures in both of its forms.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace updater_test {

struct ArchiveEntry {
  enum Type { File, Dir, Link, HardLink, Fifo };
  ArchiveEntry(std::string name, Type type = File, std::string data = "", int mode = 0644)
      : name(std::move(name)), type(type), data(std::move(data)), mode(mode) {}
  std::string name;
  Type type = File;
  std::string data;  // a file's bytes; a link's target
  int mode = 0644;
};

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// A throwaway minisign key pair in its own folder.
class Signer {
 public:
  Signer();
  std::string public_key_file() const;    // the .pub file's text
  std::string public_key_base64() const;  // the configured form
  std::filesystem::path secret_key() const { return dir_ / "key.key"; }
  // The signature file's text. Prehashed unless `legacy`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;

 private:
  TempDir dir_;
};

std::string base64(const std::string& bytes);
// BLAKE2b-512 of `bytes` in lowercase hex, as b2sum prints it.
std::string blake2b_hex(const std::string& bytes);

}  // namespace updater_test
