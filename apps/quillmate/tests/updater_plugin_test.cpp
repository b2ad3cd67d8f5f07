/*
 * Runs the updater's commands by name through a test shell, against a release published by a
 * fixture, and checks the replies, the progress events and the installed files. WiredShell joins
 * the two fixtures and records what the session receives. The id that check returns is passed to
 * the later commands until close gives it up. The last test covers the settings built from the
 * application's context.
 */
#include "quillmate_lib/updater_plugin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/shell_fixture.h"
#include "support/update_fixture.h"

namespace quillmate {
namespace {

using nlohmann::json;

// The session's callback captures this and writes to events under events_lock, so both are
// declared, and therefore built, before session. The restart hook captures this too, and counts
// calls instead of replacing the test process.
struct WiredShell {
  updater_test::UpdateFixture release;
  quillmate_test::Shell shell;
  std::vector<std::pair<std::string, json>> events;  // guarded by events_lock
  std::mutex events_lock;
  std::shared_ptr<EventSession> session = std::make_shared<EventSession>(
      [this](const std::string& name, const std::string& payload) {
        std::lock_guard lock(events_lock);
        events.emplace_back(name, json::parse(payload));
      });
  std::atomic<int> restarts{0};

  WiredShell() {
    wire_updater(*shell.commands, std::make_shared<quillmate_updater::UpdateCommands>(release.updater()),
                 shell.app->pool, shell.app->events);
    wire_restart(*shell.commands, [this] { ++restarts; });
    shell.app->events->attach(session);
    session->listen("updater-download-progress");
  }
  // Sets the session but leaves the caller's window at its default; a test that needs another
  // window has to call shell directly.
  Reply operator()(const std::string& name, const json& args = json::object()) {
    Caller caller;
    caller.session = session;
    return shell(name, args, caller);
  }
};

TEST(UpdaterPlugin, TheFrontEndsRoadFromCheckToRestart) {
  WiredShell w;
  auto archive = updater_test::UpdateFixture::new_archive();
  w.release.publish("0.1.6", archive);

  auto check = w("plugin:updater|check");
  ASSERT_TRUE(check.ok) << check.value;
  auto update = json::parse(check.value);
  EXPECT_EQ(update["version"], "0.1.6");
  EXPECT_EQ(update["currentVersion"], "0.1.5");
  json rid = {{"rid", update["rid"]}};

  auto download = w("plugin:updater|download", rid);
  ASSERT_TRUE(download.ok) << download.value;
  EXPECT_EQ(download.value, "null");
  {
    // The callback takes the same mutex, so this block gives it back before the next command runs.
    std::lock_guard lock(w.events_lock);
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.back().first, "updater-download-progress");
    EXPECT_EQ(w.events.back().second["received"], archive.size());
  }
  // A download alone must leave the installed 0.1.5 untouched; the swap belongs to install.
  EXPECT_EQ(w.release.installed()["quillmate"], "file 493 #!/bin/sh\necho 0.1.5\n");

  auto install = w("plugin:updater|install", rid);
  ASSERT_TRUE(install.ok) << install.value;
  EXPECT_EQ(w.release.installed()["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");

  EXPECT_EQ(w("plugin:resources|close", rid).value, "null");
  auto gone = w("plugin:updater|install", rid);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "that update is no longer available");

  auto restart = w("plugin:process|restart");
  EXPECT_TRUE(restart.ok);
  EXPECT_EQ(w.restarts.load(), 1);
}

TEST(UpdaterPlugin, FailuresReachThePageAsTextAndTheGrantsStillApply) {
  WiredShell w;
  auto archive = updater_test::UpdateFixture::new_archive();
  std::string changed = archive;
  // Flips one bit and keeps the length, so the size still fits and it is the signature, made over
  // the unchanged archive, that has to fail.
  changed[changed.size() / 2] ^= 1;
  w.release.publish("0.1.6", changed, w.release.sign(archive, "0.1.6"));
  auto before = w.release.installed();

  auto update = json::parse(w("plugin:updater|check").value);
  auto r = w("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "downloading version 0.1.6: the update's signature is not valid");
  EXPECT_EQ(w.release.installed(), before);

  Caller elsewhere;
  elsewhere.window = "other";
  auto refused = w.shell("plugin:updater|check", json::object(), elsewhere);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command plugin:updater|check not allowed by ACL");
}

TEST(UpdaterPlugin, SettingsComeFromTheContext) {
  auto context = build_app_context({});
  auto settings = updater_settings(context);
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(settings->endpoint, quillmate_updater::configured_endpoint());
  EXPECT_EQ(settings->pubkey, quillmate_updater::configured_pubkey());
  EXPECT_EQ(settings->current_version, "0.1.5");
  // The running program here is the test binary, so the folder and name must follow from its path
  // and not from the default "quillmate".
  auto program = *quillmate_updater::running_program();
  EXPECT_EQ(settings->install_dir, program.parent_path());
  EXPECT_EQ(settings->program_name, program.filename().string());
  EXPECT_TRUE(quillmate_updater::Updater::open(*settings));
}

}  // namespace
}  // namespace quillmate
