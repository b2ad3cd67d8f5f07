/*
 * Finds a newer release, downloads its signed package and puts it in place of the installed
 * program. Updater::open validates settings; check turns the server's manifest into an optional
 * Release; download turns a Release into a Download that holds the archive in a private temporary
 * folder; install unpacks that archive inside the installation folder and swaps the entries. The
 * archive is fed to the verifier while it is saved, and download returns a Download only after
 * size, signature and digest have all matched.
 */
#include "quillmate_updater/updater.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "unpack.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/private_files.h"
#include "configured.h"
#include "https.h"
#include "manifest.h"
#include "minisign.h"
#include "swap.h"

namespace quillmate_updater {
namespace {

// One install at a time in this process.
std::mutex install_mutex;

std::shared_ptr<spdlog::logger> logger() { return base::log::get("quillmate_updater"); }

base::Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, const char* prefix) {
  auto made = base::make_private_temp_dir(parent, prefix);
  if (!made) return base::fail(made.error().context("making a folder for the update"));
  return made;
}

// Uses the non-throwing form of remove_all, since ~Folder calls this and an exception leaving a
// destructor would end the process. A failure is only logged.
void remove_tree(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) logger()->warn("couldn't remove {}: {}", p.string(), ec.message());
}

// "version:0.1.6 platform:linux-x86_64 blake2b:<hex>": tokens split at
// spaces and tabs.
std::vector<std::string_view> tokens(std::string_view comment) {
  // The tokens are views into `comment` and live only as long as its text. With two spaces in a
  // row the second search returns 0, so no empty token is added.
  std::vector<std::string_view> out;
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    if (end != 0) out.push_back(comment.substr(0, end));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return out;
}

// Compares whole tokens: "version:0.1.6" must not be found in "version:0.1.60".
bool names_token(std::string_view comment, std::string_view token) {
  for (auto t : tokens(comment))
    if (t == token) return true;
  return false;
}

// The archive's BLAKE2b-512 digest named in the comment: one token, 128
// lowercase hex digits. Without it any archive signed with the same version
// and platform (a test build, another program) would pass for this release.
std::optional<std::string_view> named_digest(std::string_view comment) {
  constexpr std::string_view prefix = "blake2b:";
  std::optional<std::string_view> found;
  for (auto t : tokens(comment)) {
    if (!t.starts_with(prefix)) continue;
    if (found) return std::nullopt;  // two: which one?
    found = t.substr(prefix.size());
  }
  if (!found || found->size() != 128) return std::nullopt;
  for (char c : *found)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return found;
}

}  // namespace

struct Updater::Key {
  minisign::PublicKey key;
};

// Held through a shared_ptr. When the last reference goes, the package object is dropped first,
// then the folder is removed with everything in it.
struct Download::Folder {
  std::filesystem::path path;
  std::optional<base::NewFile> package;
  ~Folder() {
    package.reset();
    if (!path.empty()) remove_tree(path);
  }
};

std::string configured_endpoint() { return configured::kEndpoint; }
// Encodes the key file because Updater::open parses the key from base64.
std::string configured_pubkey() {
  return base::base64_encode(configured::kPublicKeyFile, base::Base64::padded);
}

Settings configured_settings(std::string current_version, std::filesystem::path install_dir) {
  Settings s;
  s.endpoint = configured_endpoint();
  s.pubkey = configured_pubkey();
  s.current_version = std::move(current_version);
  s.install_dir = std::move(install_dir);
  return s;
}

// Linux only. The link follows the running file itself, so once an install has moved that file
// aside it no longer gives the installed path; ask before installing.
base::Result<std::filesystem::path> running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::system_error(ec).context("finding the running program"));
  return p;
}

base::Result<Updater> Updater::open(Settings settings) {
  auto https = VANTRY_TRY(Https::with_system_authorities());
  return open(std::move(settings), std::move(https));
}

// Fails on the first unusable setting, so a bad key, version, address or program name shows up
// here and not halfway through an update.
base::Result<Updater> Updater::open(Settings settings, std::shared_ptr<const Https> https) {
  Updater u;
  auto key = VANTRY_TRY(minisign::parse_public_key_base64(settings.pubkey));
  auto current = Version::parse(settings.current_version);
  if (!current) return base::fail(fmt::format("\"{}\" is not a version", settings.current_version));
  VANTRY_CHECK(parse_https_url(settings.endpoint));
  // install appends this name to the staged folder, so a slash could make it point somewhere other
  // than the folder's top level.
  if (settings.program_name.empty() || settings.program_name.find('/') != std::string::npos)
    return base::fail("the program's name is not a file name");
  u.key_ = std::make_shared<const Key>(Key{key});
  u.current_ = std::move(*current);
  u.settings_ = std::move(settings);
  u.https_ = std::move(https);
  return u;
}

// Gives an error when the manifest can't be fetched or parsed, and an empty optional when there is
// nothing to offer this program on this platform.
base::Result<std::optional<Release>> Updater::check() const {
  auto checking = [](const base::Error& e) { return base::fail(e.context("checking for an update")); };
  auto body = https_->get_text(settings_.endpoint, kMaxManifestBytes);
  if (!body) return checking(body.error());
  auto manifest = parse_manifest(*body);
  if (!manifest) return checking(manifest.error());
  // With 0.1.6 installed, a manifest naming 0.1.6 or 0.1.5 stops here, so a check doesn't offer a
  // step backwards.
  if (compare(manifest->version, current_) <= 0) return std::optional<Release>();
  auto package = manifest->packages.find(std::string(this_platform()));
  if (package == manifest->packages.end()) {
    logger()->info("version {} has no package for {}", manifest->version_text, this_platform());
    return std::optional<Release>();
  }
  Release r;
  r.version = manifest->version_text;
  r.current_version = settings_.current_version;
  r.notes = manifest->notes;
  r.published = manifest->published;
  r.url = package->second.url;
  r.size = package->second.size;
  r.signature = package->second.signature;
  return std::optional<Release>(std::move(r));
}

base::Result<Download> Updater::download(const Release& release, const Progress& progress) const {
  auto downloading = [&](const base::Error& e) {
    return base::fail(e.context(fmt::format("downloading version {}", release.version)));
  };
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return downloading(signature.error());
  auto verifier = minisign::Verifier::start(key_->key, *signature);
  if (!verifier) return downloading(verifier.error());
  // The comment is authenticated by the global signature, checked below with
  // the rest; refusing a mismatch early saves the download.
  if (!names_token(signature->trusted_comment, "version:" + release.version) ||
      !names_token(signature->trusted_comment, fmt::format("platform:{}", this_platform())))
    return downloading(base::Error("the signature is for another version or platform"));
  // `digest` is a view into the signature's comment, so `signature` has to outlive the comparison
  // at the end.
  const auto digest = named_digest(signature->trusted_comment);
  if (!digest) return downloading(base::Error("the signature doesn't name the archive it signs"));
  // The release's size later serves as the limit of the transfer, so it is bounded before anything
  // is written to disk.
  if (release.size == 0 || release.size > kMaxPackageBytes)
    return downloading(base::Error("the release's size is out of range"));

  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return downloading(base::system_error(ec));
  auto path = make_private_folder(temp, "quillmate-update-");
  if (!path) return downloading(path.error());
  // From here on the Folder owns the directory, so each early return below also removes it.
  auto folder = std::make_shared<Download::Folder>();
  folder->path = *path;
  auto package = base::NewFile::create(*path / "package.tar.gz", 0600);
  if (!package) return downloading(package.error());
  folder->package.emplace(std::move(*package));

  std::uint64_t received = 0;
  Https::Sink sink;
  sink.on_head = [&](std::int64_t declared) -> base::Status {
    // A negative `declared` passes; the count after the transfer then settles the length.
    if (declared >= 0 && static_cast<std::uint64_t>(declared) != release.size)
      return base::fail(fmt::format("the server offers {} bytes instead of {}", declared, release.size));
    if (progress) progress(0, release.size);
    return {};
  };
  sink.on_body = [&](std::string_view piece) -> base::Status {
    // `received` never exceeds release.size, so the subtraction can't wrap. With a size of 100 and
    // 90 received, a piece of 10 passes and one of 11 fails.
    if (piece.size() > release.size - received) return base::fail("the download is larger than the release");
    if (auto saved = folder->package->write_all(piece); !saved)
      return base::fail(saved.error().context("saving the download"));
    verifier->update(piece);
    received += piece.size();
    if (progress) progress(received, release.size);
    return {};
  };
  if (auto got = https_->get(release.url, release.size, sink); !got) return downloading(got.error());
  if (received != release.size) return downloading(base::Error("the download was cut short"));
  // This has to succeed before the digest comparison means anything: until then the comment that
  // names the digest is not authenticated.
  if (auto ok = verifier->finish(); !ok) return downloading(ok.error());
  if (verifier->digest_hex() != *digest) return downloading(base::Error("the signature names another archive"));

  Download d;
  d.folder_ = std::move(folder);
  d.release_ = release;
  logger()->info("version {} downloaded and its signature checked", release.version);
  return d;
}

base::Status Updater::install(const Download& download) const {
  auto installing = [&](const base::Error& e) {
    return base::fail(e.context(fmt::format("installing version {}", download.release().version)));
  };
  if (!download.folder_) return installing(base::Error("nothing was downloaded"));
  // Held until the function returns, so the removal of the staged folder is covered too.
  std::lock_guard lock(install_mutex);
  // Lies inside install_dir so that the renames in swap_in stay on one file system.
  auto staged = make_private_folder(settings_.install_dir, ".quillmate-update-");
  if (!staged) return installing(staged.error());
  // The lambda catches the early returns, so remove_tree below runs on success and failure alike.
  // After a successful swap the folder holds the old entries, otherwise what was unpacked.
  auto result = [&]() -> base::Status {
    VANTRY_CHECK(unpack_archive(download.folder_->package->fd(), *staged));
    // Must come before the swap: an archive without a regular, owner-executable program would
    // otherwise replace the installed one.
    const auto program = base::file_info(*staged / settings_.program_name, false);
    if (!program || program->type != base::FileType::Regular || !(program->mode & 0100))
      return base::fail(fmt::format("the update holds no program \"{}\"", settings_.program_name));
    return swap_in(*staged, settings_.install_dir);
  }();
  remove_tree(*staged);
  if (!result) return installing(result.error());
  logger()->info("version {} installed in {}", download.release().version, settings_.install_dir.string());
  return {};
}

}  // namespace quillmate_updater
