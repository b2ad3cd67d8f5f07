// Byte ranges over the fake stack: the checks of a "get", frames and their
// offsets, reads taking turns, "done" after the data has left, cancel,
// refused and failed writes, flow control, and what a hostile phone asks.

#include "serve/serve_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "support/rtc_fakes.h"
#include "support/no_library.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace vc = vantry_core;

// The channel numbers that SetUp gives the connection. The helpers below tell control texts from
// data frames by comparing each recorded write's channel with these two.
constexpr uint16_t kCtl = 1, kBytes = 3;

// Listening copies "{key}.m4a" in one folder; keys of any other form have none.
struct FolderProvider final : peer_test::NoLibrary {
  explicit FolderProvider(std::filesystem::path folder) : folder(std::move(folder)) {}
  // Refuses a key with a slash, a backslash or a dot before joining it to the folder, so "../x"
  // cannot name a path outside. What remains must exist as "{key}.m4a".
  std::optional<std::filesystem::path> stream_path(const std::string& key) const override {
    if (key.find_first_of("/.\\") != std::string::npos) return std::nullopt;
    auto path = folder / (key + ".m4a");
    // exists() follows links, so a link to a real file passes here. A test that expects
    // "not_found" for such a link is therefore checking the serving code, not this provider.
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path;
  }
  std::filesystem::path folder;
};

// One write on "bytes", split into its header fields and its data. The offset field has 32 bits,
// so for a position past 4 GiB it holds the low part.
struct Frame {
  uint32_t id;
  uint32_t offset;
  std::string data;
};

// Reads four bytes, most significant first: 00 00 3F F8 gives 16376. The string must hold at least
// `at` + 4 bytes.
uint32_t big_endian(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // The cast to an unsigned byte matters: a plain char of 0x80 or more may be negative, and its
  // sign bits would overwrite the bytes already gathered in `v`.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Bytes that differ at every offset a frame could start from.
std::string pattern(size_t size, uint32_t seed = 1) {
  // A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The same size and
  // seed give the same bytes again, and a different seed makes a second file that can be told from
  // the first.
  std::string out(size, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte has a period of at most 256, which would make data from offsets 256 apart look the
    // same.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Counts this process's open files. The listing itself holds a descriptor while it runs and is
// counted too, so compare two results with each other rather than reading one as an exact number.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Drives one connection by hand, without a loop or a network: get() queues work, step() lets the
// sender act once, and ctl(), frames() or order() take what it wrote. Members are built in the
// order they are declared, so `tmp` must stay above `provider` and `script` above the connection
// that uses it.
struct RangeTest : ::testing::Test {
  peer_test::TempDir tmp;
  FolderProvider provider{tmp.path()};
  // Shared with the fake stack that the connection owns, so a test can still set write results and
  // buffer levels, and read what was written, after the stack has been moved away.
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  PhoneConnection c = new_phone_connection(1, "phone-a", "s1", std::make_unique<FakeStack>(script),
                                           webrtc::Instant{} + 100h);
  std::vector<uint8_t> scratch;
  BudgetedLog lines{"peer::serve"};
  base::log::Capture log;

  void SetUp() override {
    c.ctl_channel = kCtl;
    c.bytes_channel = kBytes;
  }

  // Stores a copy that the fixture's provider finds under `key`, and hands the bytes back for
  // comparison with the frames. Calling it again with the same key replaces the file.
  std::string copy(const std::string& key, const std::string& bytes) {
    peer_test::write_file(tmp / (key + ".m4a"), bytes);
    return bytes;
  }
  // A "get" as the phone sends it, read by the request reader first.
  void get(const std::string& text) {
    auto reading = read_ctl_message(text, false, true, [] { return true; });
    if (reading.outcome == CtlReading::Outcome::Accepted) {
      // A failed ASSERT in a helper returns from the helper, not from the test, so the request is
      // not served but the test body goes on.
      ASSERT_EQ(reading.request->type, RequestType::Get) << text;
      serve_asset_range(c, *reading.request, provider);
    } else {
      // A request the reader turns down gets its reply queued here, so malformed requests can be
      // checked through run() and ctl() just like those that reach the serving code.
      c.replies.emplace_back(std::move(reading.reply));
    }
  }
  // The time passed is the same on each call, so nothing in these tests depends on time going by.
  // The result tells whether the sender made progress.
  bool step() { return run_channel_sender(c, scratch, lines, Instant{}); }
  // Sender steps until one makes no progress.
  void run() {
    // The bound keeps a sender that reports progress forever from hanging the test; the checks
    // that follow then fail instead.
    for (int i = 0; i < 100000 && step(); ++i) {
    }
  }
  // Texts written on "ctl" since the last call.
  std::vector<std::string> ctl() {
    std::vector<std::string> out;
    // Takes the control texts and leaves the frames in place, so ctl() and frames() can be called
    // in either order. How the two kinds were interleaved is lost; order() keeps that.
    std::erase_if(script->written, [&](StackScript::Written& w) {
      if (w.channel != kCtl) return false;
      EXPECT_FALSE(w.binary);
      out.push_back(std::move(w.data));
      return true;
    });
    return out;
  }
  // Frames written on "bytes" since the last call.
  std::vector<Frame> frames() {
    std::vector<Frame> out;
    std::erase_if(script->written, [&](StackScript::Written& w) {
      if (w.channel != kBytes) return false;
      EXPECT_TRUE(w.binary);
      // A frame has to carry at least one byte of data, and header and data together must fit in
      // kMaxFrame. A full frame carries 16376 bytes of data, the number the file sizes below are
      // built from.
      EXPECT_GT(w.data.size(), kFrameHeader);
      EXPECT_LE(w.data.size(), kMaxFrame);
      out.push_back({big_endian(w.data, 0), big_endian(w.data, 4), w.data.substr(kFrameHeader)});
      return true;
    });
    return out;
  }
  // Everything written in order, as "ctl:<text>" and "frame:<id>".
  std::vector<std::string> order() {
    // Empties the whole record, frames included, so a frames() or ctl() right after it finds
    // nothing. Use it where the sequence matters and the data does not.
    std::vector<std::string> out;
    for (auto& w : script->written)
      out.push_back(w.channel == kCtl ? "ctl:" + w.data : "frame:" + std::to_string(big_endian(w.data, 0)));
    script->written.clear();
    return out;
  }
};

TEST_F(RangeTest, RangeBoundaries) {
  const std::string file = copy("k", pattern(40000));
  copy("empty", "");
  struct Case {
    std::string request;
    std::string head;  // or the error reply
    uint64_t from = 0, to = 0;
    // Left empty, it marks a case that is refused: `head` is then the error reply, and `from` and
    // `to` stay 0 so that the expected data is empty as well.
    std::vector<size_t> frame_sizes = {};
  };
  // `end` is exclusive; when it is absent, null or past the file, the file's size is used. So 100
  // to 99999999999 becomes 100 to 40000: 39900 bytes, sent as 16376 + 16376 + 7148. An empty range
  // or a start at or past the size is "bad_range". The largest 64-bit number still parses and is
  // "bad_range", while one more is "bad_request", as are fractions, negatives, strings and 1e3.
  const std::vector<Case> cases = {
      {R"({"t":"get","id":1,"key":"k","start":39999})", R"({"end":40000,"id":1,"size":40000,"start":39999,"t":"head"})",
       39999, 40000, {1}},
      {R"({"t":"get","id":2,"key":"k","start":0,"end":16376})",
       R"({"end":16376,"id":2,"size":40000,"start":0,"t":"head"})", 0, 16376, {16376}},
      {R"({"t":"get","id":3,"key":"k","start":0,"end":16377})",
       R"({"end":16377,"id":3,"size":40000,"start":0,"t":"head"})", 0, 16377, {16376, 1}},
      {R"({"t":"get","id":4,"key":"k","start":100,"end":99999999999})",
       R"({"end":40000,"id":4,"size":40000,"start":100,"t":"head"})", 100, 40000, {16376, 16376, 7148}},
      {R"({"t":"get","id":5,"key":"k","start":7,"end":null})", R"({"end":40000,"id":5,"size":40000,"start":7,"t":"head"})",
       7, 40000, {16376, 16376, 7241}},
      {R"({"t":"get","id":6,"key":"k","start":5,"end":5})", R"({"code":"bad_range","id":6,"t":"error"})"},
      {R"({"t":"get","id":7,"key":"k","start":5,"end":4})", R"({"code":"bad_range","id":7,"t":"error"})"},
      {R"({"t":"get","id":8,"key":"k","start":40000})", R"({"code":"bad_range","id":8,"t":"error"})"},
      {R"({"t":"get","id":9,"key":"k","start":18446744073709551615})", R"({"code":"bad_range","id":9,"t":"error"})"},
      {R"({"t":"get","id":10,"key":"empty","start":0})", R"({"code":"bad_range","id":10,"t":"error"})"},
      {R"({"t":"get","id":11,"key":"gone","start":0})", R"({"code":"not_found","id":11,"t":"error"})"},
      {R"({"t":"get","id":12,"key":"k","start":1.5})", R"({"code":"bad_request","id":12,"t":"error"})"},
      {R"({"t":"get","id":13,"key":"k","start":-1})", R"({"code":"bad_request","id":13,"t":"error"})"},
      {R"({"t":"get","id":14,"key":"k","start":"0"})", R"({"code":"bad_request","id":14,"t":"error"})"},
      {R"({"t":"get","id":15,"key":"k","start":18446744073709551616})", R"({"code":"bad_request","id":15,"t":"error"})"},
      {R"({"t":"get","id":16,"key":"k","start":0,"end":18446744073709551616})",
       R"({"code":"bad_request","id":16,"t":"error"})"},
      {R"({"t":"get","id":17,"key":"k","start":0,"end":1e3})", R"({"code":"bad_request","id":17,"t":"error"})"},
      {R"({"t":"get","id":18,"key":5,"start":0})", R"({"code":"bad_request","id":18,"t":"error"})"},
      {R"({"t":"get","id":19,"key":"k"})", R"({"code":"bad_request","id":19,"t":"error"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.request);
    get(test.request);
    run();
    const auto written = frames();
    std::vector<size_t> sizes;
    std::string data;
    for (const auto& f : written) {
      // Offsets count from the start of the file, not of the range: the second frame of a read
      // from 7 carries 7 + 16376 = 16383.
      EXPECT_EQ(f.offset, test.from + data.size());
      sizes.push_back(f.data.size());
      data += f.data;
    }
    EXPECT_EQ(sizes, test.frame_sizes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of raw
    // bytes.
    EXPECT_TRUE(data == file.substr(test.from, test.to - test.from));
    if (test.frame_sizes.empty()) {
      EXPECT_THAT(ctl(), ElementsAre(test.head));
    } else {
      // "done" once nothing is left in the stack's buffer (the fake holds nothing).
      const auto id = nlohmann::json::parse(test.request)["id"].get<uint32_t>();
      EXPECT_THAT(ctl(), ElementsAre(test.head, fmt::format(R"({{"id":{},"t":"done"}})", id)));
    }
    // All cases share one connection, so a read or a waiting "done" left behind here would disturb
    // the next case.
    EXPECT_TRUE(c.reads.empty());
    EXPECT_TRUE(c.pending_done.empty());
  }
  // Refused and malformed requests are answered, but do not end the connection.
  EXPECT_FALSE(c.closing);
}

// Links planted in the cache, as a copy or as the folder of the copies,
// lead nowhere: what they point to is never sent.
TEST_F(RangeTest, ALinkAsTheCopyOrAsItsFolderIsNotFound) {
  peer_test::write_file(tmp / "outside" / "secret.m4a", "secret bytes");
  copy("real", "real bytes");
  std::filesystem::create_symlink(tmp / "outside" / "secret.m4a", tmp / "link.m4a");
  std::filesystem::create_symlink(tmp / "outside", tmp / "swapped");
  // Here the folder itself is the link, while "secret.m4a" inside it is a regular file. Checking
  // just the last part of the path would let this one through.
  FolderProvider swapped{tmp / "swapped"};
  get(R"({"t":"get","id":1,"key":"link","start":0})");
  // get() always uses the fixture's provider, so this request is read and served by hand with the
  // other one.
  auto reading = read_ctl_message(R"({"t":"get","id":2,"key":"secret","start":0})", false, true, [] { return true; });
  serve_asset_range(c, *reading.request, swapped);
  get(R"({"t":"get","id":3,"key":"real","start":0})");
  run();
  EXPECT_THAT(ctl(), ElementsAre(R"({"code":"not_found","id":1,"t":"error"})",
                                 R"({"code":"not_found","id":2,"t":"error"})",
                                 R"({"end":10,"id":3,"size":10,"start":0,"t":"head"})", R"({"id":3,"t":"done"})"));
  // The single frame belongs to read 3; neither refused request put data on the channel.
  ASSERT_EQ(frames().size(), 1u);
}

TEST_F(RangeTest, AFileOver4GiBCarriesTheLowBitsOfItsOffset) {
  const auto path = tmp / "big.m4a";
  // This is 2^32 + 49123, so the first frame's offset field must read 49123.
  const uint64_t at = (uint64_t{1} << 32) + 16376 * 3 - 5;  // a frame that starts below a block edge
  const std::string tail = pattern(40000, 7);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The 100 bytes added after the tail keep the requested end different from the file's size, so
    // the head cannot pass with the two swapped.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at + tail.size() + 100)), 0);  // sparse
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(at)), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const uint64_t size = at + tail.size() + 100;
  get(fmt::format(R"({{"t":"get","id":4294967295,"key":"big","start":{},"end":{}}})", at, at + tail.size()));
  run();
  EXPECT_THAT(ctl(), ElementsAre(fmt::format(R"({{"end":{},"id":4294967295,"size":{},"start":{},"t":"head"}})",
                                             at + tail.size(), size, at),
                                 R"({"id":4294967295,"t":"done"})"));
  const auto written = frames();
  ASSERT_EQ(written.size(), 3u);
  std::string data;
  for (const auto& f : written) {
    EXPECT_EQ(f.id, 4294967295u);
    // The cast drops the same high bits as the frame header does. The full position is in the
    // head's "start", which is not cut to 32 bits.
    EXPECT_EQ(f.offset, static_cast<uint32_t>(at + data.size()));
    data += f.data;
  }
  EXPECT_EQ(written[0].offset, 16376u * 3 - 5);
  EXPECT_TRUE(data == tail);
}

TEST_F(RangeTest, TwoReadsTakeTurnsFrameByFrameOnceBothHeadsAreWritten) {
  // Four frames against three (two full ones and 10 bytes). The uneven counts show that a finished
  // read's "done" goes out before the other read's next frame.
  copy("a", pattern(16376 * 4, 1));
  copy("b", pattern(16376 * 2 + 10, 2));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  get(R"({"t":"get","id":2,"key":"b","start":0})");
  run();
  EXPECT_THAT(order(), ElementsAre("ctl:" R"({"end":65504,"id":1,"size":65504,"start":0,"t":"head"})",
                                   "ctl:" R"({"end":32762,"id":2,"size":32762,"start":0,"t":"head"})", "frame:1",
                                   "frame:2", "frame:1", "frame:2", "frame:1", "frame:2",
                                   // The short read's "done" goes as soon as its last frame has left.
                                   "ctl:" R"({"id":2,"t":"done"})", "frame:1", "ctl:" R"({"id":1,"t":"done"})"));
}

TEST_F(RangeTest, AReadWaitsForItsHeadAndTheOthersGoOn) {
  copy("a", pattern(16376 * 3, 1));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  step();  // head 1
  step();  // frame of 1
  // Refuses the next write alone; the writes after it succeed again.
  script->write_results = {{webrtc::WriteOutcome::NotNow, {}}};
  get(R"({"t":"get","id":2,"key":"a","start":0})");
  // The head of 2 is refused: nothing else goes while a reply waits.
  EXPECT_FALSE(step());
  EXPECT_TRUE(c.reads[1].head_sent == false);
  EXPECT_THAT(order(), ElementsAre("ctl:" R"({"end":49128,"id":1,"size":49128,"start":0,"t":"head"})", "frame:1"));
  run();
  // Read 1 has two frames left when the head of 2 gets through, so the reads alternate until 1 is
  // done, and the last two frames of 2 follow one another.
  EXPECT_THAT(order(), ElementsAre("ctl:" R"({"end":49128,"id":2,"size":49128,"start":0,"t":"head"})", "frame:1",
                                   "frame:2", "frame:1", "ctl:" R"({"id":1,"t":"done"})", "frame:2", "frame:2",
                                   "ctl:" R"({"id":2,"t":"done"})"));
}

TEST_F(RangeTest, DoneWaitsUntilTheStackHasSentTheLastFrame) {
  copy("a", pattern(20000));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  // The fake keeps this level until the test changes it. The frames still go out, because one byte
  // is far below the limit that stops them, but it is enough to hold back the "done".
  script->buffered[kBytes] = 1;  // the last byte of the last frame not yet sent
  run();
  EXPECT_EQ(frames().size(), 2u);
  // The count covers headers as well as data, for both frames: 16376 and 3624 bytes of data.
  EXPECT_EQ(c.bytes_written, 20000u + 2 * kFrameHeader);
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":20000,"id":1,"size":20000,"start":0,"t":"head"})"));
  ASSERT_EQ(c.pending_done.size(), 1u);
  // A "done" that is still waiting does not count as progress; otherwise run() would spin until
  // its bound.
  EXPECT_FALSE(step());
  script->buffered[kBytes] = 0;
  run();
  EXPECT_THAT(ctl(), ElementsAre(R"({"id":1,"t":"done"})"));
  // The "ctl" buffer does not hold back a "done".
  get(R"({"t":"get","id":2,"key":"a","start":19000})");
  script->buffered[kCtl] = 5000;
  run();
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":20000,"id":2,"size":20000,"start":19000,"t":"head"})",
                                 R"({"id":2,"t":"done"})"));
}

TEST_F(RangeTest, CancelStopsFramesAndTheDoneOfItsRead) {
  copy("a", pattern(16376 * 3));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  get(R"({"t":"get","id":2,"key":"a","start":0})");
  step();
  step();
  step();  // one frame of 1
  // Read 1 still has two frames to send at this point; none of them may follow.
  cancel_read(c, 1);
  // High enough to hold back a "done", yet below the limit at which frames stop, so read 2 can
  // send all its data and then wait.
  script->buffered[kBytes] = 100000;
  run();
  // Read 2 finished; its "done" waits for the buffer.
  EXPECT_THAT(order(), ElementsAre("ctl:" R"({"end":49128,"id":1,"size":49128,"start":0,"t":"head"})",
                                   "ctl:" R"({"end":49128,"id":2,"size":49128,"start":0,"t":"head"})", "frame:1",
                                   "frame:2", "frame:2", "frame:2"));
  // Read 2 has no frames left and exists just as a waiting "done", so this cancel has to remove it
  // from there. With the buffer empty again, the step below finds nothing to send.
  cancel_read(c, 2);
  cancel_read(c, 7);  // no such read: nothing happens
  script->buffered[kBytes] = 0;
  EXPECT_FALSE(step());
  EXPECT_THAT(order(), IsEmpty());
  EXPECT_TRUE(c.reads.empty());
  EXPECT_TRUE(c.pending_done.empty());

  // A cancel while the head still waits: the head goes, no frame follows.
  get(R"({"t":"get","id":3,"key":"a","start":0})");
  // The head was queued when the request was served, and the cancel does not take it back.
  cancel_read(c, 3);
  run();
  EXPECT_THAT(order(), ElementsAre("ctl:" R"({"end":49128,"id":3,"size":49128,"start":0,"t":"head"})"));
}

TEST_F(RangeTest, AnIdInUseIsRefusedUntilTheReadsLastFrameAndThenTakenAgain) {
  copy("a", pattern(16376 * 2));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  step();
  step();  // head, first frame
  get(R"({"t":"get","id":1,"key":"a","start":5})");
  // Holds back the first read's "done", to keep that read in the state between its last frame and
  // its "done".
  script->buffered[kBytes] = 1;
  run();
  ASSERT_EQ(c.pending_done.size(), 1u);
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":32752,"id":1,"size":32752,"start":0,"t":"head"})",
                                 R"({"code":"bad_request","id":1,"t":"error"})"));
  const auto first = frames();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].offset, 16376u);  // the first read went on

  // Before its "done", the id is free again.
  get(R"({"t":"get","id":1,"key":"a","start":32751})");
  // Both reads with id 1 now finish. The two equal "done" texts are one for the earlier read and
  // one for the new read, which sends just the file's last byte.
  script->buffered[kBytes] = 0;
  run();
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":32752,"id":1,"size":32752,"start":32751,"t":"head"})",
                                 R"({"id":1,"t":"done"})", R"({"id":1,"t":"done"})"));
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(RangeTest, ARefusedFrameIsSentAgainWithTheSameBytesFirst) {
  const std::string file = copy("a", pattern(16376 * 2));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  get(R"({"t":"get","id":2,"key":"a","start":3})");
  step();
  step();  // both heads
  // Two refusals in a row. A refused frame must move neither the read's position nor the turn, or
  // the later frames would start with a gap or with read 2.
  script->write_results = {{webrtc::WriteOutcome::NotNow, {}}, {webrtc::WriteOutcome::NotNow, {}}};
  EXPECT_FALSE(step());
  EXPECT_FALSE(step());
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());
  auto written = frames();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].id, 1u);  // the refused read was tried first
  EXPECT_EQ(written[0].offset, 0u);
  EXPECT_TRUE(written[0].data == file.substr(0, 16376));
  EXPECT_EQ(written[1].id, 2u);
  EXPECT_EQ(written[1].offset, 3u);
  // Refused attempts are not counted: this is two full frames, although four writes were tried.
  EXPECT_EQ(c.bytes_written, 2u * kMaxFrame);
}

TEST_F(RangeTest, NoFrameWhileMoreThan262143BytesWaitInBothBuffers) {
  // Eight frames are more than the three cases that let one through, so the read does not run out
  // and a missing frame can be put down to the buffers.
  copy("a", pattern(16376 * 8));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  step();  // head
  struct Case {
    size_t ctl, bytes;
    bool frame;
  };
  // The limit is on the sum of both buffers: 100000 + 162143 = 262143 still lets a frame go, and
  // one byte more does not. The last case shows that sending resumes once the buffers drain.
  for (const Case test : {Case{0, 262143, true}, Case{0, 262144, false}, Case{262144, 0, false},
                          Case{100000, 162143, true}, Case{100000, 162144, false}, Case{0, 0, true}}) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(test.ctl, test.bytes)));
    script->buffered[kCtl] = test.ctl;
    script->buffered[kBytes] = test.bytes;
    EXPECT_EQ(step(), test.frame);
    EXPECT_EQ(frames().size(), test.frame ? 1u : 0u);
  }
}

TEST_F(RangeTest, FailuresWhileSending) {
  copy("a", pattern(16376 * 3));
  get(R"({"t":"get","id":1,"key":"a","start":0})");
  get(R"({"t":"get","id":2,"key":"a","start":0})");
  step();
  step();
  // The file shrinks under a read: "not_found" after its head, the read goes.
  peer_test::write_file(tmp / "a.m4a", pattern(100));
  // The two steps bring read 1 to its error reply. Read 2 would fail on the same short file, but
  // has not been tried yet, so one read is left.
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":49128,"id":1,"size":49128,"start":0,"t":"head"})",
                                 R"({"end":49128,"id":2,"size":49128,"start":0,"t":"head"})",
                                 R"({"code":"not_found","id":1,"t":"error"})"));
  EXPECT_EQ(c.reads.size(), 1u);

  // "bytes" gone: the read is dropped without a reply.
  copy("b", pattern(50000));
  get(R"({"t":"get","id":3,"key":"b","start":0})");
  c.reads.erase(c.reads.begin());  // leave read 3 alone
  ASSERT_TRUE(step());             // its head
  // A missing channel drops the read and leaves the connection open, unlike the failed write
  // further down, which closes it.
  script->gone.insert(kBytes);
  EXPECT_FALSE(step());
  EXPECT_TRUE(c.reads.empty());
  EXPECT_FALSE(c.closing);
  script->gone.clear();
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_THAT(ctl(), ElementsAre(R"({"end":50000,"id":3,"size":50000,"start":0,"t":"head"})"));

  // A failed frame ends the connection; the read goes.
  get(R"({"t":"get","id":4,"key":"b","start":0})");
  ASSERT_TRUE(step());
  // The text given with the failure must reach the log line, while the connection records
  // kWriteFailed as its reason.
  script->write_results = {{webrtc::WriteOutcome::Failed, "the association is gone"}};
  EXPECT_FALSE(step());
  EXPECT_TRUE(c.reads.empty());
  EXPECT_TRUE(c.closing);
  EXPECT_EQ(c.end_reason, end_reason::kWriteFailed);
  EXPECT_THAT(log.messages("peer::serve"), ElementsAre("bytes write failed: the association is gone"));
  EXPECT_THAT(frames(), IsEmpty());
}

TEST_F(RangeTest, ThousandsOfGetsAtOnceAreEachAnsweredAndHoldFewFiles) {
  copy("a", pattern(1000));
  const size_t before = open_descriptors();
  // No sender step runs between the requests, so no read can finish and make room: those past the
  // limit are refused rather than queued.
  for (int id = 0; id < 5000; ++id) get(fmt::format(R"({{"t":"get","id":{},"key":"a","start":0}})", id));
  EXPECT_EQ(c.reads.size(), kMaxActiveReads);
  EXPECT_LE(open_descriptors(), before + kMaxActiveReads);
  run();
  const auto replies = ctl();
  // One first answer to each request, a head or an error, plus one "done" for each read that was
  // accepted.
  ASSERT_EQ(replies.size(), 5000u + kMaxActiveReads);
  size_t heads = 0, refused = 0, done = 0;
  for (const auto& r : replies) {
    heads += r.ends_with(R"("t":"head"})");
    refused += r.starts_with(R"({"code":"bad_request",)");
    done += r.ends_with(R"("t":"done"})");
  }
  EXPECT_EQ(heads, kMaxActiveReads);
  EXPECT_EQ(done, kMaxActiveReads);
  EXPECT_EQ(refused, 5000u - kMaxActiveReads);
  // A copy of 1000 bytes fits in one frame, so there is one frame per accepted read.
  EXPECT_EQ(frames().size(), kMaxActiveReads);
  // Finished reads have closed their files, so the count is back where it began.
  EXPECT_EQ(open_descriptors(), before);
  // Once they are done, new gets are taken again.
  get(R"({"t":"get","id":9,"key":"a","start":0})");
  EXPECT_EQ(c.reads.size(), 1u);
}

}  // namespace
}  // namespace peer
