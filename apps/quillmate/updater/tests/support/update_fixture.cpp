/*
 * Sets up a complete update scenario: an installed 0.1.5, an HTTPS server with a certificate from
 * the test authority, and a key to sign releases. A test calls publish to put an archive and its
 * manifest on the server, then takes an updater whose settings point at that manifest and that
 * key.
 */
#include "support/update_fixture.h"

#include <sys/stat.h>

#include "https.h"
#include "manifest.h"

namespace updater_test {

// The server's certificate comes from authority, so authority has to be initialised before server.
UpdateFixture::UpdateFixture() : server(authority.issue("IP:127.0.0.1")) {
  write_file(install_dir() / "quillmate", "#!/bin/sh\necho 0.1.5\n");
  std::filesystem::permissions(install_dir() / "quillmate", std::filesystem::perms(0755));
  write_file(install_dir() / "ffmpeg", "ffmpeg");
  write_file(install_dir() / "lib" / "old.so", "old");
}

std::string UpdateFixture::new_archive() {
  // Leaves out ffmpeg and lib/old.so, so old and new installs differ by removed files as well as
  // added ones.
  return make_tar_gz({{"quillmate", ArchiveEntry::File, "#!/bin/sh\necho 0.1.6\n", 0755},
                      {"lib/", ArchiveEntry::Dir, "", 0755},
                      {"lib/new.so", ArchiveEntry::File, "new"}});
}

std::string UpdateFixture::comment(const std::string& archive, const std::string& version) {
  // Ties the signature to version, platform and archive digest together.
  return fmt::format("version:{} platform:{} blake2b:{}", version, quillmate_updater::this_platform(),
                     blake2b_hex(archive));
}

std::string UpdateFixture::sign(const std::string& archive, const std::string& version, bool legacy) const {
  return ours.sign(archive, comment(archive, version), legacy);
}

void UpdateFixture::publish(const std::string& version, const std::string& archive, const std::string& signature) {
  // An empty signature means sign the archive here; any other text is published as given, which
  // lets a test supply one that does not match.
  std::string sig = signature.empty() ? sign(archive, version) : signature;
  std::string path = "/quillmate-" + version + ".tar.gz";
  // The archive's route is in place before the manifest that names it.
  server.route(path, {200, archive});
  manifest = {{"version", version},
              {"notes", "Faster scans."},
              {"published", "2026-12-16T12:00:00Z"},
              {"packages",
               {{std::string(quillmate_updater::this_platform()),
                 {{"url", server.url(path)}, {"size", archive.size()}, {"signature", base64(sig)}}}}}};
  server.route("/latest.json", {200, manifest.dump()});
}

quillmate_updater::Settings UpdateFixture::settings() const {
  quillmate_updater::Settings s;
  s.endpoint = server.url("/latest.json");
  s.pubkey = ours.public_key_base64();
  s.current_version = "0.1.5";
  s.install_dir = install_dir();
  return s;
}

quillmate_updater::Updater UpdateFixture::updater() const {
  // The client is given the authority that issued the server's certificate.
  auto https = quillmate_updater::Https::with_authorities(authority.pem());
  return *quillmate_updater::Updater::open(settings(), *https);
}

}  // namespace updater_test
