#pragma once
// Self-update: asks the release manifest whether a newer version is out,
// downloads its signed archive into a private temporary folder, checks the
// minisign signature there, and swaps the unpacked program in beside the
// running one. Every operation blocks: call them from a worker, never from
// the window's main thread. An Updater may be used from several threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "quillmate_updater/version.h"

namespace quillmate_updater {

class Https;  // the updater's HTTPS client; made only inside the updater

struct Settings {
  std::string endpoint;                    // https address of the release manifest
  std::string pubkey;                      // Base64 of a minisign public-key file
  std::string current_version;             // the running program's version
  std::filesystem::path install_dir;       // the folder of the installed program
  std::string program_name = "quillmate";  // its executable, inside install_dir
};

// The build's endpoint and public key with the given version and folder.
Settings configured_settings(std::string current_version, std::filesystem::path install_dir);
// The build's endpoint and the Base64 form of its public key, as configured.
std::string configured_endpoint();
std::string configured_pubkey();

// The running executable's own path (/proc/self/exe).
base::Result<std::filesystem::path> running_program();

// A release newer than the running version, as the manifest offers it.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> published;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the minisign signature file's text
};

// A downloaded archive whose signature has been checked. Its private folder
// is removed when the last handle goes.
class Download {
 public:
  const Release& release() const { return release_; }

 private:
  friend class Updater;
  struct Folder;
  std::shared_ptr<Folder> folder_;
  Release release_;
};

class Updater {
 public:
  // Trusts the system's certificate authorities. Fails when the key or the
  // current version can't be read, or the endpoint is not https.
  static base::Result<Updater> open(Settings settings);
  static base::Result<Updater> open(Settings settings, std::shared_ptr<const Https> https);

  // Fetches the manifest (at most 64 KiB) and answers the release for this
  // platform when its version is strictly greater than the running one;
  // nullopt when it is not, or when the release has no package here.
  base::Result<std::optional<Release>> check() const;

  // Bytes received so far and the release's size.
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
  // Downloads the release's archive (exactly its size, never more) and checks
  // its signature with the configured key: the signature itself, the trusted
  // comment's global signature, and that the trusted comment names this
  // version ("version:{v}") and platform ("platform:{p}"). Nothing is written
  // outside a fresh private folder (mode 0700) under the temporary folder.
  base::Result<Download> download(const Release& release, const Progress& progress = {}) const;

  // Unpacks the archive into a new folder inside the install folder and swaps
  // its entries in by rename (swap_in). The archive must hold the executable
  // `program_name` as a regular file with its owner's execute bit. On any
  // failure the installed program is left as it was.
  base::Status install(const Download& download) const;

  const Settings& settings() const { return settings_; }
  // Where the executable will be after an install.
  std::filesystem::path program_path() const { return settings_.install_dir / settings_.program_name; }

 private:
  struct Key;
  Updater() = default;
  Settings settings_;
  Version current_;
  std::shared_ptr<const Key> key_;
  std::shared_ptr<const Https> https_;
};

}  // namespace quillmate_updater
