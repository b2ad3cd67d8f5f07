/*
 * Drives UpdateCommands through whole updates against a fixture that publishes releases and holds
 * an installed program. The tests carry the id that check returns as "rid" through download,
 * install and close, and compare JSON answers, progress events and error texts. They also fix what
 * happens when steps come out of order, arguments are malformed, or a failed download is repeated.
 */
#include "quillmate_updater/commands.h"

#include <gtest/gtest.h>

#include "support/update_fixture.h"

namespace quillmate_updater {
namespace {

using nlohmann::json;
using updater_test::UpdateFixture;

// The function that emit returns holds `this`, so the Events object must outlive its use and must
// not be moved.
struct Events {
  std::vector<std::pair<std::string, json>> seen;
  UpdateCommands::Emit emit() {
    return [this](const std::string& name, const json& payload) { seen.emplace_back(name, payload); };
  }
};

TEST(UpdateCommands, CheckDownloadInstallOneAfterTheOther) {
  UpdateFixture f;
  auto archive = UpdateFixture::new_archive();
  f.publish("0.1.6", archive);
  UpdateCommands commands(f.updater());

  auto update = commands.check();
  ASSERT_TRUE(update) << update.error().display();
  ASSERT_TRUE(update->is_object());
  EXPECT_EQ(update->at("version"), "0.1.6");
  EXPECT_EQ(update->at("currentVersion"), "0.1.5");
  EXPECT_EQ(update->at("notes"), "Faster scans.");
  EXPECT_EQ(update->at("published"), "2026-12-16T12:00:00Z");
  // nlohmann::json turns a list of pairs that start with a string into an object, so this is the
  // {"rid": id} argument that download and install take.
  json rid = {{"rid", update->at("rid")}};

  // Installing too early must fail without using up the id: the download below goes on with the
  // same one.
  auto early = commands.install(rid);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "the update has not been downloaded");

  Events events;
  auto downloaded = commands.download(rid, events.emit());
  ASSERT_TRUE(downloaded) << downloaded.error().display();
  EXPECT_EQ(*downloaded, json(nullptr));
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.front().first, kProgressEvent);
  // The outer parentheses keep the macro from splitting at the commas inside the braces. Progress
  // has to start at 0 and end at the full size.
  EXPECT_EQ(events.seen.front().second, (json{{"rid", rid["rid"]}, {"received", 0}, {"total", archive.size()}}));
  EXPECT_EQ(events.seen.back().second,
            (json{{"rid", rid["rid"]}, {"received", archive.size()}, {"total", archive.size()}}));

  auto installed = commands.install(rid);
  ASSERT_TRUE(installed) << installed.error().display();
  // 493 is octal 0755 in decimal.
  EXPECT_EQ(f.installed()["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");
  // A second install of the same update does nothing more.
  EXPECT_TRUE(commands.install(rid));

  // The first close drops the id, so the second one finds nothing and a later download is told the
  // update is gone.
  EXPECT_TRUE(commands.close(rid["rid"].get<std::uint32_t>()));
  EXPECT_FALSE(commands.close(rid["rid"].get<std::uint32_t>()));
  auto gone = commands.download(rid, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "that update is no longer available");
}

TEST(UpdateCommands, DownloadAndInstallInOneCall) {
  UpdateFixture f;
  f.publish("0.1.6", UpdateFixture::new_archive());
  UpdateCommands commands(f.updater());
  auto update = *commands.check();
  auto r = commands.download_and_install({{"rid", update["rid"]}}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(f.installed()["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");
}

TEST(UpdateCommands, AnswersNullWithoutAnUpdateAndTextsForBadCalls) {
  UpdateFixture f;
  // The fixture's program is already at 0.1.5, so publishing that version offers nothing.
  f.publish("0.1.5", UpdateFixture::new_archive());
  UpdateCommands commands(f.updater());
  auto none = commands.check();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json(nullptr));

  // The first three cases fail while the argument is read: no key, a string, a negative number.
  // The last is well formed, but no update has that id.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "invalid args `rid` for command `download`: command download missing required key rid"},
      {{{"rid", "1"}}, "invalid args `rid` for command `download`: invalid type: expected an update id (u32)"},
      {{{"rid", -1}}, "invalid args `rid` for command `download`: invalid type: expected an update id (u32)"},
      {{{"rid", 99}}, "that update is no longer available"},
  };
  for (const auto& c : cases) {
    auto r = commands.download(c.args, {});
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(UpdateCommands, AFailedDownloadCanBeTriedAgain) {
  UpdateFixture f;
  auto archive = UpdateFixture::new_archive();
  f.publish("0.1.6", archive);
  // The last value, 10, makes this answer fail. Routing the whole archive afterwards shows that
  // the same id still works without another check.
  f.server.route("/quillmate-0.1.6.tar.gz", {200, archive, {}, 10});
  UpdateCommands commands(f.updater());
  json rid = {{"rid", (*commands.check())["rid"]}};
  EXPECT_FALSE(commands.download(rid, {}));
  f.server.route("/quillmate-0.1.6.tar.gz", {200, archive});
  EXPECT_TRUE(commands.download_and_install(rid, {}));
  EXPECT_EQ(f.installed()["quillmate"], "file 493 #!/bin/sh\necho 0.1.6\n");
}

}  // namespace
}  // namespace quillmate_updater
