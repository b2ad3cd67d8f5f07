/*
 * Drives an Updater through check, download and install against a local HTTPS server, with
 * UpdateFixture supplying the installed program, the release and the signing key. Control passes
 * through values: check yields the update that download takes, and download yields the package
 * that install takes. Failures are mostly told apart by their text, which begins with the stage
 * that refused. Snapshots of the installed folder taken before and after show that a refused
 * update left it alone.
 */
#include "quillmate_updater/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/base64.h"
#include "https.h"
#include "manifest.h"
#include "minisign.h"
#include "support/update_fixture.h"

namespace quillmate_updater {
namespace {

using updater_test::ArchiveEntry;
using updater_test::UpdateFixture;

// check, download, install; the first failure's text, or "" when it installed,
// or "no update" when check found none.
std::string run_update(const Updater& updater) {
  // The result has two layers: the outer one is false when the check failed, the inner one is
  // empty when there is nothing newer. Hence the double dereference before downloading.
  auto found = updater.check();
  if (!found) return found.error().display();
  if (!*found) return "no update";
  auto download = updater.download(**found);
  if (!download) return download.error().display();
  auto installed = updater.install(*download);
  if (!installed) return installed.error().display();
  return "";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Looks only at the direct children of `dir`, where the working entries with the ".quillmate-"
// prefix would lie.
bool has_leftovers(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".quillmate-", 0) == 0) return true;
  return false;
}

TEST(ConfiguredKey, IsTheBase64OfATwoLinePublicKeyFile) {
  std::string encoded = configured_pubkey();
  // 152 characters are 38 groups of four, which decode to between 112 and 114 bytes.
  EXPECT_EQ(encoded.size(), 152u);
  auto text = *base::base64_decode(encoded, base::Base64::padded);
  auto lines = lines_of(text);
  // The newline that ends the file adds no third, empty line: lines_of turns "a\nb\n" into "a" and
  // "b".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("untrusted comment: minisign public key ", 0), 0u);
  EXPECT_TRUE(minisign::parse_public_key_base64(encoded));
  EXPECT_EQ(configured_endpoint().size(), 48u);
  EXPECT_EQ(configured_endpoint().rfind("https://", 0), 0u);
}

TEST(Updater, AGoodUpdateInstalls) {
  UpdateFixture f;
  auto archive = UpdateFixture::new_archive();
  f.publish("0.1.6", archive, f.sign(archive, "0.1.6"));
  auto updater = f.updater();

  auto found = updater.check();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.1.6");
  EXPECT_EQ((*found)->current_version, "0.1.5");
  EXPECT_EQ((*found)->notes, "Faster scans.");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto download = updater.download(**found, [&](std::uint64_t r, std::uint64_t t) { progress.emplace_back(r, t); });
  ASSERT_TRUE(download) << download.error().display();
  ASSERT_FALSE(progress.empty());
  // The first report comes before any byte has been counted, and the last one must show the full
  // archive size as both received and total.
  EXPECT_EQ(progress.front().first, 0u);
  EXPECT_EQ(progress.back(), std::make_pair<std::uint64_t>(archive.size(), archive.size()));
  // Downloading alone changes nothing in the program's folder.
  auto before = f.installed();
  // Folders count as entries of their own in a snapshot, so three files and "lib" make four.
  EXPECT_EQ(before.size(), 4u);  // quillmate, ffmpeg, lib, lib/old.so

  auto installed = updater.install(*download);
  ASSERT_TRUE(installed) << installed.error().display();
  auto after = f.installed();
  // 493 is 0755 in decimal, so the new program must arrive executable; 420 below is 0644.
  EXPECT_EQ(after["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");
  EXPECT_EQ(after["lib/new.so"], "file 420 new");
  EXPECT_EQ(after.count("lib/old.so"), 0u);          // "lib" came whole from the update
  EXPECT_EQ(after["ffmpeg"], before["ffmpeg"]);     // not in the update: left alone
  EXPECT_FALSE(has_leftovers(f.install_dir()));
}

TEST(Updater, TheDownloadStaysInAPrivateFolderThatGoesWithIt) {
  UpdateFixture f;
  // A temporary folder of its own: other test programs download beside it.
  updater_test::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the variable changes.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // A destructor restores the variable even when a failed ASSERT returns early. `had` keeps an
  // unset variable apart from one set to an empty string, and since this object is declared after
  // `tmp`, the variable is restored before that folder goes.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old_tmpdir != nullptr, saved};
  f.publish("0.1.6", UpdateFixture::new_archive());
  auto updater = f.updater();
  auto found = *updater.check();
  std::filesystem::path folder;
  {
    // `download` owns the folder, so the inner block sets its lifetime: the folder is found and
    // inspected while it lives, and must be gone once the block ends.
    auto download = *updater.download(*found);
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().rfind("quillmate-update-", 0) == 0 &&
          std::filesystem::exists(e.path() / "package.tar.gz"))
        folder = e.path();
    ASSERT_FALSE(folder.empty());
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may read, write
    // or enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Each row breaks one release in its own way and names the exact text run_update should return.
// Signature faults must surface while downloading, before install is reached, whereas faults in
// the archive's contents surface while installing. The three "no update" rows end at check:
// 0.1.5-rc.1 ranks below the installed 0.1.5, so it isn't offered.
TEST(Updater, NothingIsInstalledWhenAnythingIsWrong) {
  auto archive = UpdateFixture::new_archive();
  std::string changed = archive;
  // Flipping a single bit keeps the length, so only the signature can tell this archive from the
  // good one.
  changed[changed.size() / 2] ^= 0x01;
  // A well-formed archive that our own key signs below. It is refused only because the trusted
  // comment signed with it was made for `archive`.
  const std::string other = updater_test::make_tar_gz({{"quillmate", ArchiveEntry::File, "#!/bin/sh\necho other\n", 0755}});
  updater_test::Signer stranger;

  struct Case {
    const char* what;
    std::function<void(UpdateFixture&)> arrange;
    std::string expected;  // the failure's text
  } cases[] = {
      {"a bad signature",
       [&](UpdateFixture& f) { f.publish("0.1.6", changed, f.sign(archive, "0.1.6")); },
       "downloading version 0.1.6: the update's signature is not valid"},
      {"a signature by another key",
       [&](UpdateFixture& f) {
         // The comment has the right version and platform but names no archive, which is a failure
         // of its own further down. That the key is reported instead shows it is judged first.
         f.publish("0.1.6", archive,
                   stranger.sign(archive, fmt::format("version:0.1.6 platform:{}", this_platform())));
       },
       "downloading version 0.1.6: the update is signed by another key"},
      {"an older signed archive offered as newer",
       [&](UpdateFixture& f) { f.publish("0.1.7", archive, f.sign(archive, "0.1.6")); },
       "downloading version 0.1.7: the signature is for another version or platform"},
      // The legacy form signs the archive itself, so checking it would hold the
      // whole download in memory.
      {"a legacy-form signature",
       [&](UpdateFixture& f) { f.publish("0.1.6", archive, f.sign(archive, "0.1.6", /*legacy=*/true)); },
       "downloading version 0.1.6: the update's signature is in the legacy form"},
      {"a signature that names no archive",
       [&](UpdateFixture& f) {
         f.publish("0.1.6", archive, f.ours.sign(archive, fmt::format("version:0.1.6 platform:{}", this_platform())));
       },
       "downloading version 0.1.6: the signature doesn't name the archive it signs"},
      {"another archive signed with the same trusted comment",
       [&](UpdateFixture& f) { f.publish("0.1.6", other, f.ours.sign(other, UpdateFixture::comment(archive, "0.1.6"))); },
       "downloading version 0.1.6: the signature names another archive"},
      {"a signature for another platform",
       [&](UpdateFixture& f) { f.publish("0.1.6", archive, f.ours.sign(archive, "version:0.1.6 platform:elsewhere")); },
       "downloading version 0.1.6: the signature is for another version or platform"},
      {"a lower version", [&](UpdateFixture& f) { f.publish("0.1.4", archive); }, "no update"},
      {"the same version", [&](UpdateFixture& f) { f.publish("0.1.5", archive); }, "no update"},
      {"a pre-release of the same version", [&](UpdateFixture& f) { f.publish("0.1.5-rc.1", archive); }, "no update"},
      {"a truncated download",
       [&](UpdateFixture& f) {
         f.publish("0.1.6", archive);
         // Publishing first leaves a correct manifest and signature in place; only the archive's
         // route is then replaced, so the fault lies in the transfer alone.
         f.server.route("/quillmate-0.1.6.tar.gz", {200, archive, {}, archive.size() / 2});
       },
       "downloading version 0.1.6: the download was cut short"},
      {"a download shorter than announced",
       [&](UpdateFixture& f) {
         f.publish("0.1.6", archive);
         // Here the response is complete but one byte shorter than the manifest says, so the two
         // sizes disagree, unlike a transfer that breaks off.
         f.server.route("/quillmate-0.1.6.tar.gz", {200, archive.substr(0, archive.size() - 1)});
       },
       fmt::format("downloading version 0.1.6: the server offers {} bytes instead of {}", archive.size() - 1,
                   archive.size())},
      {"an archive without the program",
       [&](UpdateFixture& f) {
         // publish signs this archive with our key by default, so it passes the download stage and
         // is refused only for its contents.
         f.publish("0.1.6", updater_test::make_tar_gz({{"quillmate2", ArchiveEntry::File, "x", 0755}}));
       },
       "installing version 0.1.6: the update holds no program \"quillmate\""},
      {"an archive that reaches outside",
       [&](UpdateFixture& f) {
         // A valid signature doesn't excuse a bad name, and the good "quillmate" entry ahead of it
         // must not be installed either.
         f.publish("0.1.6", updater_test::make_tar_gz({{"quillmate", ArchiveEntry::File, "x", 0755},
                                                       {"../escaped", ArchiveEntry::File, "x"}}));
       },
       "installing version 0.1.6: the update archive is not valid: \"../escaped\" is not a name inside the "
       "program's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture per row keeps one row's routes and installed files from reaching the next.
    UpdateFixture f;
    c.arrange(f);
    auto before = f.installed();
    EXPECT_EQ(run_update(f.updater()), c.expected);
    EXPECT_EQ(f.installed(), before);
    EXPECT_FALSE(has_leftovers(f.install_dir()));
    // Looks beside the program's folder, a place the snapshot of install_dir doesn't cover.
    EXPECT_FALSE(std::filesystem::exists(f.install_dir().parent_path() / "escaped"));
  }
}

TEST(Updater, NothingIsInstalledWithoutAVerifiedServer) {
  UpdateFixture f;
  f.publish("0.1.6", UpdateFixture::new_archive());
  auto before = f.installed();

  base_test::TestAuthority stranger("Someone Else");
  // The certificate names the right address, so its issuer is the only thing wrong with it.
  updater_test::HttpsServer untrusted(stranger.issue("IP:127.0.0.1"));
  // Serves the fixture's real manifest, so a client that accepted this server would find an update
  // and the test would fail.
  untrusted.route("/latest.json", {200, f.manifest.dump()});
  struct Case {
    const char* what;
    std::string endpoint;
  } cases[] = {
      {"an unreachable server", "https://127.0.0.1:" + std::to_string(updater_test::closed_port()) + "/latest.json"},
      {"an untrusted certificate", untrusted.url("/latest.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = f.settings();
    settings.endpoint = c.endpoint;
    auto updater = *Updater::open(settings, *Https::with_authorities(f.authority.pem()));
    auto text = run_update(updater);
    // Only the start is compared, as the reason after it differs between a refused connection and
    // a rejected certificate.
    EXPECT_EQ(text.rfind("checking for an update: couldn't reach 127.0.0.1: ", 0), 0u) << text;
    EXPECT_EQ(f.installed(), before);
  }
  // The client must give up during the TLS handshake, before it sends an HTTP request.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST(Updater, ReleaseStartUpTrustsOnlyTheSystemsAuthorities) {
  UpdateFixture f;
  f.publish("0.1.6", UpdateFixture::new_archive());
  // Without an Https argument the fixture's test authority isn't trusted. Opening still succeeds,
  // and the refusal comes at check.
  auto updater = Updater::open(f.settings());
  ASSERT_TRUE(updater);
  auto found = updater->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display().rfind("checking for an update: couldn't reach 127.0.0.1: ", 0), 0u);
}

TEST(Updater, RefusesSettingsItCannotUse) {
  UpdateFixture f;
  auto https = *Https::with_authorities(f.authority.pem());
  // Starts from fresh, valid settings for every call, so a refusal comes from the one field
  // changed. The last call changes nothing and must open, which proves the starting point good.
  auto with = [&](auto change) {
    auto s = f.settings();
    change(s);
    return Updater::open(s, https);
  };
  EXPECT_FALSE(with([](Settings& s) { s.endpoint = "http://releases.example.net/latest.json"; }));
  EXPECT_FALSE(with([](Settings& s) { s.pubkey = "not a key"; }));
  EXPECT_FALSE(with([](Settings& s) { s.current_version = "0.1"; }));
  EXPECT_FALSE(with([](Settings& s) { s.program_name = "bin/quillmate"; }));
  EXPECT_TRUE(with([](Settings&) {}));
}

TEST(Updater, AReleaseWithoutAPackageForThisPlatformIsNoUpdate) {
  UpdateFixture f;
  f.publish("0.1.6", UpdateFixture::new_archive());
  auto m = f.manifest;
  // The package entry is kept intact but filed under another platform's name. The release is still
  // newer, yet the outcome is "no update" and not a failure.
  m["packages"] = {{"elsewhere-arm", m["packages"][std::string(this_platform())]}};
  f.server.route("/latest.json", {200, m.dump()});
  EXPECT_EQ(run_update(f.updater()), "no update");
}

TEST(Updater, InstallsWhatTheReleaseScriptMakes) {
  UpdateFixture f;
  updater_test::TempDir work;
  updater_test::write_file(work / "program" / "quillmate", "#!/bin/sh\necho 0.1.6\n");
  std::filesystem::permissions(work / "program" / "quillmate", std::filesystem::perms(0755));
  updater_test::write_file(work / "program" / "lib" / "new.so", "new");
  // The server's address goes into the script, so the fixture must be running first; the routes
  // can be added only afterwards, from the files the script wrote.
  auto made = base::run_captured("bash", {QUILLMATE_SOURCE_DIR "/scripts/make-release", (work / "program").string(),
                                          "0.1.6", f.server.url("/releases/"), f.ours.secret_key().string(),
                                          (work / "out").string()});
  // Running bash at all and the script ending well are checked separately; the second check prints
  // the script's error output.
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->status.success()) << made->err;

  // Must match the file name the script gives its archive, since that name is used both to read
  // the file and to route it.
  std::string name = fmt::format("quillmate-0.1.6-{}.tar.gz", this_platform());
  f.server.route("/latest.json", {200, updater_test::read_file(work / "out" / "latest.json")});
  f.server.route("/releases/" + name, {200, updater_test::read_file(work / "out" / name)});
  EXPECT_EQ(run_update(f.updater()), "");
  auto after = f.installed();
  EXPECT_EQ(after["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");
  EXPECT_EQ(after["lib/new.so"], "file 420 new");
  EXPECT_EQ(after.count("lib/old.so"), 0u);
}

}  // namespace
}  // namespace quillmate_updater
