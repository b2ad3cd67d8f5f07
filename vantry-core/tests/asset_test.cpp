/*
 * Checks how a recording becomes a stored asset and how assets are then scored in pairs, mostly on
 * a core that has its database and cache but runs no threads of its own. The processing tests run
 * FFmpeg and compare the files, the row and the memory with what is expected, also after failures
 * at several stages. The scoring tests put features straight into memory, name the assets that
 * take part in the scored set, and read back pair_scores and the engine's calls. The start-up
 * check is tested on top of that, with scripted or real scoring and with stops.
 */
#include "asset.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "grouping/beats.h"
#include "grouping/feature_cache.h"
#include "support/bare_core.h"
#include "support/scripted_processing.h"
#include "support/feature_records.h"
#include "support/single_pass.h"
#include "support/temp_dir.h"
#include "engine.h"
#include "media.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::random_features;
using vantry_test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The digest is padded to 32 hex digits but the size is not: key_of(0xa, 1) is 31 zeros, then
// "a-1". Keys of one digest therefore sort by the size as text, not as a number.
std::string key_of(unsigned digest, unsigned size) { return fmt::format("{:032x}-{}", digest, size); }

// The std::any must hold exactly a grouping::Features, because an any is read back by its exact
// type.
FeatureHandle handle_of(grouping::Features f) { return std::make_shared<const std::any>(std::move(f)); }

// The real engine, with every score call recorded as the pair of handles it got.
class RecordingEngine final : public GroupingEngine {
 public:
  EngineAnalysis analyse(std::span<const float> samples) const override { return real_->analyse(samples); }
  base::Result<FeatureHandle> load(std::span<const uint8_t> bytes) const override { return real_->load(bytes); }
  PairScore score(const FeatureHandle& a, const FeatureHandle& b) const override {
    {
      // Scoring may run on several threads. The lock covers only the recording, so the real
      // scoring below still runs in parallel.
      std::lock_guard guard(lock_);
      // The addresses serve only as identities. They stay comparable while the test or the core's
      // memory keeps the handles alive.
      calls_.emplace_back(a.get(), b.get());
    }
    return real_->score(a, b);
  }
  std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset> assets,
                                         const grouping::PairScoreMap& pairs,
                                         const grouping::ClusterConstraints& constraints) const override {
    return real_->cluster(assets, pairs, constraints);
  }
  std::vector<std::pair<const void*, const void*>> calls() const {
    std::lock_guard guard(lock_);
    // A copy made under the lock, so the caller can walk it without holding anything.
    return calls_;
  }

 private:
  std::shared_ptr<const GroupingEngine> real_ = make_grouping_engine();
  mutable std::mutex lock_;  // guards calls_
  // Mutable because the engine interface makes score() const.
  mutable std::vector<std::pair<const void*, const void*>> calls_;
};

// The shared state of a core without its threads, over the recording engine
// and the real FFmpeg.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core and the fixture share one engine, which lets a test read calls() after the core has
    // used it.
    core_.shared->engine = engine_;
    core_.shared->ffmpeg = locate_ffmpeg(std::nullopt);
  }

  VantryShared& s() { return *core_.shared; }

  // Takes the database lock itself, so the caller must not hold it. A failed ASSERT leaves only
  // this helper; the test is marked failed but runs on.
  void exec(const std::string& sql) {
    std::lock_guard guard(s().db.lock);
    auto r = s().db.conn.exec(sql);
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }
  // Replaces the whole set. It adds no rows to assets, which most scoring tests can do without.
  void set_scored(std::set<std::string> keys) {
    std::lock_guard guard(s().scored.lock);
    s().scored.keys = std::move(keys);
  }
  std::set<std::string> scored() {
    std::lock_guard guard(s().scored.lock);
    return s().scored.keys;
  }
  // With the features in memory, scoring needs no feature file. The returned handle lets a test
  // recognise the asset in the engine's recorded calls.
  FeatureHandle load_into_memory(const std::string& key, grouping::Features f) {
    FeatureHandle h = handle_of(std::move(f));
    s().loaded_features.put(key, h);
    return h;
  }
  // Writes the bytes unchecked, so a test can also store a record that does not decode.
  void write_feature_file(const std::string& key, const std::vector<uint8_t>& bytes) {
    vantry_test::write_file(s().cache.features() / (key + ".feat"), std::string(bytes.begin(), bytes.end()));
  }
  // An empty error becomes SQL NULL. The fixed processed_at lies in the past, so a test can see
  // whether processing replaced it.
  void add_row(const std::string& key, const std::string& status, const std::string& error = "") {
    exec(fmt::format("INSERT INTO assets (key, status, error, processed_at) VALUES ('{}', '{}', {}, "
                     "'2020-01-01T00:00:00.000Z')",
                     key, status, error.empty() ? "NULL" : "'" + error + "'"));
  }
  std::string status_of(const std::string& key) {
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare("SELECT status FROM assets WHERE key = ?1");
    q->bind(1, key);
    // "(none)" stands for a missing row, so a lost row cannot be taken for one with an empty
    // status.
    return *q->step() ? q->text(0) : "(none)";
  }

  struct PairRow {
    std::string a, b;
    double p;
    std::string signals;
    // Compares p exactly, so two runs count as equal only when they stored the same doubles.
    bool operator==(const PairRow&) const = default;
    // GoogleTest finds this by name and uses it to print rows when a comparison fails.
    friend void PrintTo(const PairRow& r, std::ostream* os) {
      *os << r.a << " " << r.b << " " << r.p << " " << r.signals;
    }
  };
  std::vector<PairRow> pair_rows() {
    std::lock_guard guard(s().db.lock);
    // Sorted by key, so the result does not depend on the order in which the rows were inserted.
    auto q = s().db.conn.prepare("SELECT asset_a, asset_b, p, signals FROM pair_scores ORDER BY asset_a, asset_b");
    std::vector<PairRow> rows;
    while (*q->step()) rows.push_back({q->text(0), q->text(1), q->real(2), q->text(3)});
    return rows;
  }
  void add_pair_row(const std::string& a, const std::string& b) {
    // The doubled braces are fmt's escape, so the stored text is {"kept":1}. The engine does not
    // write that text, which makes it a marker for a row that scoring left alone.
    exec(fmt::format("INSERT INTO pair_scores (asset_a, asset_b, p, signals) VALUES ('{}', '{}', 0.25, "
                     "'{{\"kept\":1}}')",
                     a, b));
  }

  vantry_test::BareCore core_;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
};

// ---- Downbeat on the listening copy's timeline ----------------------------------

TEST(DownbeatOnListeningCopy, PrimingShiftsItWithinOneBar) {
  // Priming is in samples at 44100 Hz, and a bar of four beats lasts 240 / bpm seconds, so 2 s at
  // 120 BPM. In the first case 1024 / 44100 = 0.02322 s is stored as 0.023. In the third, 1.98 +
  // 0.04789 = 2.02789 s, less the 2 s bar, gives 0.028. The fourth shows that a value which rounds
  // up to the full bar must become 0, since a downbeat lies before the bar's end.
  const struct {
    float priming, bpm, downbeat;
    float stored;
  } cases[] = {
      {1024, 120, 0.0f, 0.023f},     // aac
      {2112, 120, 0.0f, 0.048f},     // aac_at
      {2112, 120, 1.98f, 0.028f},    // 2.0279 s wraps into the next bar
      {1024, 120, 1.9765f, 0.0f},    // 1.99972 s rounds to the bar's length
      {1024, 60, 3.5f, 3.523f},      // a 4 s bar
      {1024, 128, 0.5f, 0.523f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(downbeat_on_listening_copy(c.priming, c.bpm, c.downbeat), c.stored)
        << c.priming << " " << c.bpm << " " << c.downbeat;
}

// ---- Asset processing with the real FFmpeg --------------------------------------

struct AssetRow {
  std::string status;
  // nullopt stands for SQL NULL, so a test can tell a missing value from a zero.
  std::optional<double> duration_s, lufs, true_peak, bpm, downbeat, conf;
  std::optional<int64_t> sample_rate, channels, tempo_version;
  std::optional<std::string> pcm_hash, stream_path, index_path, features_path, error, processed_at;
  // Neither 0 nor 1, so a row whose flag was not read cannot pass for either.
  int64_t silent = -1;
};

// The recordings are made once for the whole suite, because encoding them for each test would be
// slow. The core, its database and its cache are new for each test.
class AssetProcessingTest : public CoreTest {
 protected:
  static void SetUpTestSuite() {
    // Must come before the make_audio calls, which write into this folder.
    audio_ = new TempDir();
    // A click every half second (120 BPM), accented every bar, 48 kHz stereo.
    make_audio("click.wav", {"-f", "lavfi", "-i",
                             "aevalsrc=exprs=(0.3+0.5*lt(mod(t\\,2)\\,0.25))*sin(2*PI*1200*t)*exp(-50*mod(t\\,0.5))|"
                             "(0.3+0.5*lt(mod(t\\,2)\\,0.25))*sin(2*PI*1200*t)*exp(-50*mod(t\\,0.5)):s=48000:d=16",
                             "-c:a", "pcm_s16le"});
    // The same clicks, 44.1 kHz mono MP3.
    make_audio("click.mp3", {"-f", "lavfi", "-i",
                             "aevalsrc=exprs=(0.3+0.5*lt(mod(t\\,2)\\,0.25))*sin(2*PI*1200*t)*exp(-50*mod(t\\,0.5))"
                             ":s=44100:d=12",
                             "-b:a", "192k"});
    make_audio("silence.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "3", "-c:a", "pcm_s16le"});
    // Plain text under a .wav name: the content has to make the decode fail, not the extension.
    vantry_test::write_file(audio_->path() / "not-audio.wav", "this is not a recording\n");
  }
  static void TearDownTestSuite() {
    delete audio_;
    // Cleared so that a repeated run of the suite starts from null again.
    audio_ = nullptr;
  }
  static void make_audio(const std::string& name, const std::vector<std::string>& args) {
    // FFmpeg must not read the test's standard input or stop to ask before overwriting, and
    // "error" keeps its output down to the reason for a failure.
    std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    // FFmpeg takes an argument that belongs to no option as the output file, so the path follows
    // the options that apply to it.
    all.push_back((audio_->path() / name).string());
    auto run = base::run_captured(locate_ffmpeg(std::nullopt), all);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().display());
  }
  static fs::path audio(const std::string& name) { return audio_->path() / name; }

  // nullopt when the key has no row. The column numbers below follow the SELECT and not the
  // struct: the tempo columns come last, so bpm is 13 and tempo_version 16. A column added in the
  // middle shifts the ones after it.
  std::optional<AssetRow> row_of(const std::string& key) {
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare(
        "SELECT status, duration_s, sample_rate, channels, lufs_integrated, true_peak_db, pcm_hash, stream_path,"
        " index_path, features_path, silent, error, processed_at, bpm, downbeat_s, tempo_conf, tempo_version"
        " FROM assets WHERE key = ?1");
    q->bind(1, key);
    if (!*q->step()) return std::nullopt;
    AssetRow r;
    r.status = q->text(0);
    r.duration_s = q->opt_real(1);
    r.sample_rate = q->opt_int64(2);
    r.channels = q->opt_int64(3);
    r.lufs = q->opt_real(4);
    r.true_peak = q->opt_real(5);
    r.pcm_hash = q->opt_text(6);
    r.stream_path = q->opt_text(7);
    r.index_path = q->opt_text(8);
    r.features_path = q->opt_text(9);
    r.silent = q->int64(10);
    r.error = q->opt_text(11);
    r.processed_at = q->opt_text(12);
    r.bpm = q->opt_real(13);
    r.downbeat = q->opt_real(14);
    r.conf = q->opt_real(15);
    r.tempo_version = q->opt_int64(16);
    return r;
  }
  // Null when the features are not in memory, so a test can use the result as a yes or no.
  FeatureHandle cached(const std::string& key) {
    return s().loaded_features.get(key).value_or(nullptr);
  }

  static TempDir* audio_;
};
TempDir* AssetProcessingTest::audio_ = nullptr;

TEST_F(AssetProcessingTest, ClickTrackBecomesReadyAssetReplacingStaleRow) {
  // The digest is made up. store_ready_asset takes the key as given and stores the files and the
  // row under it.
  const std::string key = key_of(0xc11c, 3'072'044);
  // The old row carries an error and an old time, and both must be gone once the asset is ready.
  add_row(key, "stale", "ffmpeg exited 1: earlier failure");
  fs::remove_all(s().cache.features());  // deleted while the core ran

  auto stored = store_ready_asset(s(), audio("click.wav"), key);
  ASSERT_TRUE(stored) << stored.error().display();

  const fs::path m4a = s().cache.listen() / (key + ".m4a"), index = s().cache.listen() / (key + ".json"),
                 feat = s().cache.features() / (key + ".feat");
  EXPECT_TRUE(fs::is_regular_file(m4a));
  EXPECT_TRUE(fs::is_regular_file(index));
  ASSERT_TRUE(fs::is_regular_file(feat));
  // The record is first written under the .tmp name, and none of that may remain after a success.
  EXPECT_FALSE(fs::exists(s().cache.features() / (key + ".feat.tmp")));

  // The feature file is the cache form of the record kept in memory.
  const FeatureHandle handle = cached(key);
  ASSERT_NE(features_of(handle), nullptr);
  const grouping::Features& f = *features_of(handle);
  // The size is fixed by the two counts: 100 frames and 10 blocks would give 234 + 8000 + 240 =
  // 8474 bytes. A cut or padded file shows here before it is decoded.
  EXPECT_EQ(fs::file_size(feat), 234 + 80 * f.nframes + 24 * f.nblocks);
  const std::string bytes = vantry_test::read_file(feat);
  auto decoded = grouping::decode_feature_cache(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->mel, f.mel);
  EXPECT_EQ(decoded->chroma_seq, f.chroma_seq);
  EXPECT_EQ(decoded->level_p95_db, f.level_p95_db);

  auto row = row_of(key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ready");
  // Exact, because a float widened to double passes through an SQLite REAL column unchanged.
  EXPECT_EQ(row->duration_s, static_cast<double>(f.duration_s));
  EXPECT_NEAR(*row->duration_s, 16.0, 0.01);
  EXPECT_EQ(row->sample_rate, 48000);
  EXPECT_EQ(row->channels, 2);
  ASSERT_TRUE(row->lufs && row->true_peak);
  // Wide bounds: they catch a missing or misread value, while the exact loudness is compared with
  // FFmpeg's own in the next test.
  EXPECT_LT(*row->lufs, -5);
  EXPECT_GT(*row->lufs, -40);
  ASSERT_TRUE(row->pcm_hash);
  EXPECT_TRUE(std::regex_match(*row->pcm_hash, std::regex("[0-9a-f]{32}"))) << *row->pcm_hash;
  EXPECT_EQ(row->stream_path, m4a.string());
  EXPECT_EQ(row->index_path, index.string());
  EXPECT_EQ(row->features_path, feat.string());
  EXPECT_EQ(row->silent, 0);
  EXPECT_EQ(row->error, std::nullopt);
  ASSERT_TRUE(row->processed_at);
  // Differs from the time add_row stored, so the row was really written again.
  EXPECT_NE(*row->processed_at, "2020-01-01T00:00:00.000Z");
  EXPECT_TRUE(std::regex_match(*row->processed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(row->tempo_version, 1);

  // 120 BPM is inside the range the tempo rules keep.
  ASSERT_TRUE(row->bpm && row->downbeat && row->conf);
  EXPECT_NEAR(*row->bpm, 120.0, 0.5);
  EXPECT_GE(*row->downbeat, 0.0);
  // 240 / bpm is the bar length in seconds, 2 s at 120 BPM. The downbeat is the first one, so it
  // lies inside the first bar.
  EXPECT_LT(*row->downbeat, 240.0 / *row->bpm);
  // The downbeat is stored in whole milliseconds. The tolerance only allows for 0.523 and the like
  // having no exact binary form.
  EXPECT_NEAR(*row->downbeat * 1000, std::round(*row->downbeat * 1000), 1e-3);
  // On a click, moved by the aac encoder's 1024 samples of priming (23 ms).
  const double beat_phase = std::fmod(*row->downbeat - 0.023 + 0.25, 0.5) - 0.25;
  // The 0.25 added before the modulo and taken off after it centres the phase on the click,
  // between -0.25 and 0.25 s. A downbeat of 0.523 gives 0.75, then 0.25, then 0. One 5 ms early,
  // 0.518, gives -0.005 and not 0.495, so early and late errors are treated alike.
  EXPECT_NEAR(beat_phase, 0.0, 0.015) << *row->downbeat;
  EXPECT_GE(*row->conf, 0.3);
  EXPECT_LE(*row->conf, 1.0);
}

// Everything stored is what the single FFmpeg run that splits one decode
// three ways (listening copy, loudness meter, samples) leads to: the copy and
// its index, the loudness, the stream line, the samples' hash, and the
// features and tempo computed from those samples.
TEST_F(AssetProcessingTest, StoresWhatTheSinglePassCommandLeadsTo) {
  // Gives the two files keys that differ in the size part, 1000 and 1001, so the second does not
  // meet the first one's row and files.
  unsigned n = 0;
  for (const char* name : {"click.wav", "click.mp3"}) {
    SCOPED_TRACE(name);
    const std::string key = key_of(0x51e, 1000 + n++);
    TempDir scratch;
    const fs::path single_copy = scratch.path() / "single.m4a", pcm = scratch.path() / "single.f32";
    // The copies are compared byte by byte below, so this command has to use the encoder that
    // probe_aac_encoder finds for this FFmpeg.
    const std::vector<std::string> single =
        vantry_test::single_pass_args(audio(name), single_copy, probe_aac_encoder(s().ffmpeg));
    auto run = base::run_captured(s().ffmpeg, single);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().display());
    // The run's standard output is the raw samples. b3sum needs them as a file.
    vantry_test::write_file(pcm, run->out);
    std::vector<float> samples(run->out.size() / 4);
    // Four bytes a sample. Copying avoids reading a char buffer through a float pointer, which C++
    // does not allow.
    std::memcpy(samples.data(), run->out.data(), samples.size() * 4);
    const EngineAnalysis analysis = make_grouping_engine()->analyse(samples);
    const auto tempo = grouping::analyze_tempo(samples);
    ASSERT_TRUE(tempo);
    // The loudness report and the stream line both come from the standard error of this one run.
    const Loudness loudness = parse_loudness(run->err);
    const StreamInfo info = parse_stream_info(run->err);
    const std::string copy = vantry_test::read_file(single_copy);
    auto index = index_fragmented_mp4(std::vector<std::uint8_t>(copy.begin(), copy.end()));
    ASSERT_TRUE(index) << index.error().display();
    auto b3 = base::run_captured("b3sum", {"--no-names", pcm.string()});
    ASSERT_TRUE(b3 && b3->status.success());

    auto stored = store_ready_asset(s(), audio(name), key);
    ASSERT_TRUE(stored) << stored.error().display();
    // Whole files are compared, so any difference in the encoder's settings or its input shows.
    EXPECT_EQ(vantry_test::read_file(s().cache.listen() / (key + ".m4a")), copy);
    EXPECT_EQ(vantry_test::read_file(s().cache.listen() / (key + ".json")), fragment_index_json(*index));
    const std::string feat = vantry_test::read_file(s().cache.features() / (key + ".feat"));
    EXPECT_EQ(std::vector<uint8_t>(feat.begin(), feat.end()), analysis.bytes);
    auto row = row_of(key);
    ASSERT_TRUE(row);
    // The row keeps the first 32 hex digits of the hash, half of what b3sum prints.
    EXPECT_EQ(row->pcm_hash, b3->out.substr(0, 32));
    EXPECT_EQ(row->duration_s, static_cast<double>(analysis.duration_s));
    EXPECT_EQ(row->silent, analysis.silent ? 1 : 0);
    // Without this, a value missing on both sides would compare equal below and hide a parser that
    // found nothing.
    ASSERT_TRUE(info.sample_rate && info.channels && loudness.lufs_integrated && loudness.true_peak_db);
    EXPECT_EQ(row->sample_rate, static_cast<int64_t>(*info.sample_rate));
    EXPECT_EQ(row->channels, static_cast<int64_t>(*info.channels));
    EXPECT_EQ(row->lufs, loudness.lufs_integrated);
    EXPECT_EQ(row->true_peak, loudness.true_peak_db);
    EXPECT_EQ(row->bpm, static_cast<double>(tempo->bpm));
    // 1024 samples is the priming of FFmpeg's own aac encoder, so this expects that encoder to be
    // the one found.
    EXPECT_EQ(row->downbeat, static_cast<double>(downbeat_on_listening_copy(1024.0f, tempo->bpm, tempo->downbeat_s)));
    EXPECT_EQ(row->conf, static_cast<double>(tempo->tempo_conf));
  }
}

// The encode fails after the samples were analysed: nothing of the analysis
// is kept.
TEST_F(AssetProcessingTest, FailedEncodeStoresNoFeaturesAndNoRow) {
  const std::string key = key_of(0xe1c, 77);
  const fs::path fake = audio_->path() / "fake-encode" / "ffmpeg";
  fs::create_directories(fake.parent_path());
  vantry_test::write_file(fake,
                          "#!/bin/sh\nif [ \"$2\" = \"-encoders\" ]; then echo ' A..... aac   AAC'; exit 0; fi\n"
                          "for last; do :; done\n"
                          "case \"$last\" in *.tmp.m4a) printf 'part' > \"$last\"; echo 'encoder broke' >&2; exit 1;; esac\n"
                          "head -c 88200 /dev/zero\n");
  ::chmod(fake.c_str(), 0755);
  // Changes this test's core only; SetUp gives the next test the real FFmpeg again.
  s().ffmpeg = fake;
  auto stored = store_ready_asset(s(), audio("silence.wav"), key);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "ffmpeg exited 1: encoder broke");
  EXPECT_FALSE(fs::exists(s().cache.features() / (key + ".feat")));
  // The partial file the script wrote must be removed, not just left without its final name.
  EXPECT_FALSE(fs::exists(s().cache.listen() / (key + ".tmp.m4a")));
  EXPECT_FALSE(fs::exists(s().cache.listen() / (key + ".m4a")));
  EXPECT_FALSE(row_of(key));
  // Analysed features reach the memory only when the whole asset is stored.
  EXPECT_FALSE(cached(key));
}

TEST_F(AssetProcessingTest, SilenceWithoutTempoStoresNulls) {
  const std::string key = key_of(0x5, 529'244);
  auto stored = store_ready_asset(s(), audio("silence.wav"), key);
  ASSERT_TRUE(stored) << stored.error().display();
  auto row = row_of(key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->silent, 1);
  EXPECT_EQ(row->sample_rate, 44100);
  EXPECT_EQ(row->channels, 2);
  EXPECT_EQ(row->lufs, -70.0);  // the loudness meter's floor
  EXPECT_EQ(row->true_peak, std::nullopt);  // "-inf"
  EXPECT_EQ(row->bpm, std::nullopt);
  EXPECT_EQ(row->downbeat, std::nullopt);
  EXPECT_EQ(row->conf, std::nullopt);
  // Set although bpm is null, which tells a file found to have no tempo from one whose tempo was
  // not computed.
  EXPECT_EQ(row->tempo_version, 1);
}

TEST_F(AssetProcessingTest, UndecodableFileFailsWithoutRowOrFeatures) {
  // One key without a row and one with an old row: a failure must neither create the first nor
  // touch the second.
  const std::string fresh = key_of(0xbad, 24), stale = key_of(0xbad, 25);
  add_row(stale, "stale", "old message");
  for (const auto& key : {fresh, stale}) {
    auto stored = store_ready_asset(s(), audio("not-audio.wav"), key);
    ASSERT_FALSE(stored);
    // The rest of the message is FFmpeg's own text, which varies between its versions.
    EXPECT_THAT(stored.error().display(), StartsWith("ffmpeg exited 1: "));
    EXPECT_FALSE(fs::exists(s().cache.features() / (key + ".feat")));
    EXPECT_FALSE(cached(key));
  }
  EXPECT_FALSE(row_of(fresh));
  auto row = row_of(stale);
  ASSERT_TRUE(row);
  // store_ready_asset does not record the failure in the row, so the old status and message are
  // still there.
  EXPECT_EQ(row->status, "stale");
  EXPECT_EQ(row->error, "old message");
}

TEST_F(AssetProcessingTest, FailedInsertKeepsFilesAndTheOldRow) {
  const std::string key = key_of(0x1e, 529'244);
  add_row(key, "stale", "old message");
  // A TEMP trigger belongs to this connection and leaves the schema on disk alone. ABORT undoes
  // the whole statement, so the old row survives even if the insert was meant to replace it.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = store_ready_asset(s(), audio("silence.wav"), key);
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().display(), HasSubstr("refused"));
  // The files are written before the row, so a refused row leaves them in place under their final
  // names.
  EXPECT_TRUE(fs::is_regular_file(s().cache.listen() / (key + ".m4a")));
  EXPECT_TRUE(fs::is_regular_file(s().cache.listen() / (key + ".json")));
  EXPECT_TRUE(fs::is_regular_file(s().cache.features() / (key + ".feat")));
  // The memory is filled only after the row is stored, so it holds no features of an asset that
  // the table does not call ready.
  EXPECT_FALSE(cached(key));
  auto row = row_of(key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "stale");
  EXPECT_EQ(row->error, "old message");
}

TEST_F(AssetProcessingTest, FeatureFileThatCannotBeWrittenFailsWithTheSystemError) {
  const std::string key = key_of(0xfe, 529'244);
  // A folder under the temporary name makes opening it for writing fail, whatever the user's
  // permissions are.
  fs::create_directories(s().cache.features() / (key + ".feat.tmp"));
  auto stored = store_ready_asset(s(), audio("silence.wav"), key);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "Is a directory");
  // The listening copy is complete before the features are written. The row comes last and is not
  // reached here.
  EXPECT_TRUE(fs::is_regular_file(s().cache.listen() / (key + ".m4a")));
  EXPECT_FALSE(fs::exists(s().cache.features() / (key + ".feat")));
  EXPECT_FALSE(row_of(key));
  EXPECT_FALSE(cached(key));
}

// ---- Pair scoring -------------------------------------------------------------

using PairScoringTest = CoreTest;

TEST_F(PairScoringTest, FirstAssetOfEmptyLibraryScoresNothing) {
  const std::string key = key_of(1, 10);
  load_into_memory(key, random_features(1, 100, 120));
  ASSERT_TRUE(score_pairs(s(), key));
  EXPECT_TRUE(pair_rows().empty());
  // The asset joins the set even without partners. Otherwise the second asset of a library would
  // find nobody to be scored with.
  EXPECT_EQ(scored(), std::set<std::string>{key});
  EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(PairScoringTest, RowsHoldKeysInByteOrderAndScoredAssetComesFirst) {
  // The prefix "...-12" sorts before "...-123".
  const std::string low = key_of(0, 5), prefix = key_of(0xffff, 12), scored_key = key_of(0xffff, 123);
  const FeatureHandle h_low = load_into_memory(low, random_features(2, 120, 100));
  const FeatureHandle h_prefix = load_into_memory(prefix, random_features(3, 130, 110));
  const FeatureHandle h_scored = load_into_memory(scored_key, random_features(4, 140, 120));
  // The asset to be scored is not in the set yet; score_pairs adds it.
  set_scored({low, prefix});
  ASSERT_TRUE(score_pairs(s(), scored_key));

  const auto rows = pair_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].a, low);
  EXPECT_EQ(rows[0].b, scored_key);
  EXPECT_EQ(rows[1].a, prefix);
  EXPECT_EQ(rows[1].b, scored_key);
  const auto calls = engine_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The partners may be scored in either order, but the asset being scored is the first argument
  // each time, although its key is the larger one and is stored as asset_b.
  for (const auto& [first, second] : calls) {
    EXPECT_EQ(first, h_scored.get());
    EXPECT_TRUE(second == h_low.get() || second == h_prefix.get());
  }
  // What is stored is the engine's answer for (scored, partner).
  const PairScore expected = make_grouping_engine()->score(h_scored, h_low);
  // The expected score comes from a separate engine, so it does not add to the recorded calls.
  EXPECT_EQ(rows[0].p, static_cast<double>(expected.p));
  EXPECT_EQ(rows[0].signals, expected.signals);
  EXPECT_EQ(scored(), (std::set<std::string>{low, prefix, scored_key}));

  // Scoring again finds nothing missing.
  ASSERT_TRUE(score_pairs(s(), scored_key));
  // Still two: pairs that already have a row are not computed again.
  EXPECT_EQ(engine_->calls().size(), 2u);
  EXPECT_EQ(pair_rows(), rows);
}

TEST_F(PairScoringTest, PartnerWithoutFeatureFileIsTriedAgainLater) {
  const std::string a = key_of(0xa, 1), b = key_of(0xb, 2);
  add_row(b, "ready");
  load_into_memory(a, random_features(5, 100, 120));
  set_scored({b});
  ASSERT_TRUE(score_pairs(s(), a));
  EXPECT_TRUE(pair_rows().empty());
  // A missing file is no reason to drop the partner. It stays ready and scored, and without a row
  // the pair still counts as missing, so a later call can fill it in.
  EXPECT_EQ(scored(), (std::set<std::string>{a, b}));
  EXPECT_EQ(status_of(b), "ready");

  write_feature_file(b, grouping::encode_feature_cache(random_features(6, 100, 120)));
  // Now the partner's features come from the file, since they were not put into memory.
  ASSERT_TRUE(score_pairs(s(), a));
  const auto rows = pair_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].a, a);
  EXPECT_EQ(rows[0].b, b);
}

TEST_F(PairScoringTest, UndecodableFeaturesMakeAssetStaleAndScoreNothing) {
  const std::string good = key_of(0x9, 1), bad_self = key_of(0x1, 2), bad_partner = key_of(0x2, 3);
  add_row(bad_self, "ready");
  add_row(bad_partner, "ready");
  load_into_memory(good, random_features(7, 100, 120));
  std::vector<uint8_t> old = grouping::encode_feature_cache(random_features(8, 100, 120));
  // One changed byte makes the record undecodable, while its length stays right.
  old[4] = 2;
  write_feature_file(bad_self, old);
  write_feature_file(bad_partner, old);
  set_scored({good});

  // Its own features do not decode: no rows, stale, out of pair scoring.
  ASSERT_TRUE(score_pairs(s(), bad_self));
  EXPECT_TRUE(pair_rows().empty());
  EXPECT_EQ(status_of(bad_self), "stale");
  // bad_self was not in the set before and must not be added to it.
  EXPECT_EQ(scored(), std::set<std::string>{good});

  // Now the undecodable asset is the partner. It has to leave the set, while the asset being
  // scored stays in.
  set_scored({good, bad_partner});
  ASSERT_TRUE(score_pairs(s(), good));
  EXPECT_TRUE(pair_rows().empty());
  EXPECT_EQ(status_of(bad_partner), "stale");
  EXPECT_EQ(scored(), std::set<std::string>{good});
}

TEST_F(PairScoringTest, FailedInsertStoresNoneOfTheRows) {
  const std::string k0 = key_of(0, 1), k1 = key_of(1, 1), k2 = key_of(2, 1);
  for (unsigned i = 0; i < 3; ++i) load_into_memory(key_of(i, 1), random_features(10 + i, 100, 120));
  set_scored({k1, k2});
  // Refuses only the row with k2, so the row of k0 and k1 could go in by itself. An empty table
  // afterwards shows that one transaction holds them both.
  exec(fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON pair_scores WHEN NEW.asset_b = '{}' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                   k2));
  auto r = score_pairs(s(), k0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("refused"));
  EXPECT_TRUE(pair_rows().empty());
  // k0 joined the set although its rows were lost, so scoring another asset later still takes it
  // as a partner.
  EXPECT_EQ(scored(), (std::set<std::string>{k0, k1, k2}));

  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(score_pairs(s(), k1));
  // The pairs of k1 with k0 and with k2. The pair of k0 and k2 is still missing, as neither call
  // that could store it has succeeded.
  EXPECT_EQ(pair_rows().size(), 2u);
}

// The pair scores in memory are the table's: rows stored before the memory
// was loaded come with the load, later ones with their commit; and two
// assets scored at once, which may both store their common pair (the later
// replacing the earlier), leave the same pair in both.
TEST_F(PairScoringTest, PairScoresInMemoryStayInStepWithTheTable) {
  std::vector<std::string> k;
  for (unsigned i = 0; i < 8; ++i) {
    // 7 * i % 8 runs 0, 7, 6, 5, 4, 3, 2, 1, so the keys go 0x30, 0x37, 0x36 and on down to 0x31.
    k.push_back(key_of(0x30 + 7 * i % 8, 3));  // scored out of key order
    load_into_memory(k[i], random_features(40 + i, 100 + 5 * i, 120));
  }
  auto memory_matches_table = [&] {
    // Both locks are held while the two are compared, so a commit cannot fall between reading the
    // table and looking at the memory.
    std::shared_lock scores_guard(s().pair_scores.lock);
    std::lock_guard guard(s().db.lock);
    auto table = load_pair_scores(s().db.conn);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // bool.
    EXPECT_TRUE(table) << table.error().display();
    return table && s().pair_scores.scores == *table;
  };
  add_pair_row(k[0], k[1]);  // stored before the memory is loaded
  set_scored({k[0], k[1]});
  ASSERT_TRUE(score_pairs(s(), k[2]));  // loads the memory first
  EXPECT_TRUE(memory_matches_table());
  ASSERT_TRUE(score_pairs(s(), k[3]));
  EXPECT_TRUE(memory_matches_table());

  // With all eight in the set, both assets of a round are partners of each other from the start.
  set_scored({k.begin(), k.end()});
  for (size_t i : {4, 6}) {
    std::thread other([&] { EXPECT_TRUE(score_pairs(s(), k[i])); });
    // k[4] and k[5] are scored at once, then k[6] and k[7], so each round has one pair that both
    // calls may find missing.
    EXPECT_TRUE(score_pairs(s(), k[i + 1]));
    other.join();
  }
  EXPECT_TRUE(memory_matches_table());
  // Taken only now, since the lambda above takes the same lock itself.
  std::shared_lock scores_guard(s().pair_scores.lock);
  // 8 * 7 / 2 = 28. A pair stored twice must count once.
  EXPECT_EQ(s().pair_scores.scores.pair_count(), 28u) << "every pair of the 8";
  EXPECT_EQ(pair_rows().size(), 28u);
}

// The rows do not depend on how many threads shared the scoring.
TEST(PairScoring, ManyThreadsStoreTheRowsOfOne) {
  const auto rows_with = [](unsigned threads) {
    vantry_test::BareCore core;
    VantryShared& s = *core.shared;
    // The only thing that differs between calls; the keys and the feature seeds are the same for
    // each core.
    s.options.logical_processors = threads;
    std::set<std::string> others;
    for (unsigned i = 0; i < 40; ++i) {
      const std::string k = key_of(0x100 + i, 7);
      // A few tempi, so some pairs take the harmonic comparison and some do not.
      s.loaded_features.put(k, handle_of(random_features(20 + i, 150 + 3 * i, 100.0f + 10.0f * static_cast<float>(i % 4))));
      others.insert(k);
    }
    // 0x50 sorts before 0x100 and up, so this asset is asset_a in each of the 40 rows.
    const std::string key = key_of(0x50, 7);
    s.loaded_features.put(key, handle_of(random_features(19, 170, 110)));
    s.scored.keys = others;
    EXPECT_TRUE(score_pairs(s, key));
    std::vector<std::tuple<std::string, std::string, double, std::string>> rows;
    std::lock_guard guard(s.db.lock);
    // In the order of insertion, unlike the other tests: the threads may change neither the rows
    // nor their order.
    auto q = s.db.conn.prepare("SELECT asset_a, asset_b, p, signals FROM pair_scores ORDER BY rowid");
    while (*q->step()) rows.emplace_back(q->text(0), q->text(1), q->real(2), q->text(3));
    return rows;
  };
  const auto one = rows_with(1);
  ASSERT_EQ(one.size(), 40u);
  EXPECT_EQ(rows_with(8), one);
  // 40 partners do not divide evenly among three threads.
  EXPECT_EQ(rows_with(3), one);
}

// The start-up check, with score_pairs replaced by a counter.
TEST(EnsurePairScores, RunsOnlyWhenFewerRowsThanPairs) {
  const struct {
    unsigned n;
    std::vector<std::pair<unsigned, unsigned>> rows;  // indices; 9 is an asset no longer scored
    // Either 0 or n: when a pair is missing, the check calls score_pairs for each scored asset and
    // leaves it to find which pairs it lacks.
    size_t calls;
  } cases[] = {
      {0, {}, 0},
      {1, {}, 0},
      {3, {{0, 1}, {0, 2}}, 3},
      // Rows of assets no longer scored do not make up the count.
      {3, {{0, 1}, {0, 2}, {0, 9}}, 3},
      {3, {{0, 1}, {0, 2}, {8, 9}}, 3},
      {3, {{0, 1}, {0, 2}, {1, 2}, {0, 9}, {8, 9}}, 0},
      {4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, 0},
      {4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}, 4},
  };
  for (const auto& c : cases) {
    vantry_test::BareCore core;
    std::vector<std::string> seen;
    // The second function takes the place of score_pairs. It stores nothing, so the table stays as
    // the case set it up.
    core.shared->processing = std::make_shared<vantry_test::ScriptedProcessing>(
        nullptr, [&seen](VantryShared&, const std::string& key) -> base::Status {
          seen.push_back(key);
          return {};
        });
    VantryShared& s = *core.shared;
    std::set<std::string> keys;
    for (unsigned i = 0; i < c.n; ++i) keys.insert(key_of(i, 1));
    {
      std::lock_guard guard(s.scored.lock);
      s.scored.keys = keys;
    }
    {
      std::lock_guard guard(s.db.lock);
      // The smaller index comes first, which keeps asset_a before asset_b in byte order as in real
      // rows.
      for (auto [i, j] : c.rows)
        ASSERT_TRUE(s.db.conn.exec(fmt::format(
            "INSERT INTO pair_scores (asset_a, asset_b, p, signals) VALUES ('{}', '{}', 0.5, '{{}}')",
            key_of(i, 1), key_of(j, 1))));
    }
    ASSERT_TRUE(ensure_pair_scores(s));
    EXPECT_EQ(seen.size(), c.calls) << "n " << c.n << ", rows " << c.rows.size();
    if (c.calls) {
      // Together with the count above, this shows that each asset was scored exactly once.
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), keys);
    }
  }
}

TEST(EnsurePairScores, FirstFailureEndsTheRun) {
  vantry_test::BareCore core;
  int calls = 0;
  core.shared->processing = std::make_shared<vantry_test::ScriptedProcessing>(
      nullptr, [&calls](VantryShared&, const std::string&) -> base::Status {
        // The second of three assets fails, so the third must not be tried, and the error comes
        // back unchanged.
        if (++calls == 2) return base::fail("database is locked");
        return {};
      });
  core.shared->scored.keys = {key_of(1, 1), key_of(2, 1), key_of(3, 1)};
  auto r = ensure_pair_scores(*core.shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database is locked");
  EXPECT_EQ(calls, 2);
}

// Closing the core while the start-up check loads the pair scores: the load
// ends, nothing half-read stays in memory, and nothing is scored from it.
TEST(EnsurePairScores, AStopDuringTheLoadKeepsAndScoresNothing) {
  vantry_test::BareCore core;
  VantryShared& s = *core.shared;
  int calls = 0;
  s.processing = std::make_shared<vantry_test::ScriptedProcessing>(
      nullptr, [&calls](VantryShared&, const std::string&) -> base::Status {
        ++calls;
        return {};
      });
  s.scored.keys = {key_of(1, 1), key_of(2, 1), key_of(3, 1)};
  {
    std::lock_guard guard(s.db.lock);
    // A row to read, so that there is a load for the stop to end.
    ASSERT_TRUE(s.db.conn.exec(fmt::format("INSERT INTO pair_scores (asset_a, asset_b, p, signals) VALUES ('{}', '{}', 0.5, '{{}}')",
                                        key_of(1, 1), key_of(2, 1))));
  }
  s.stop_requested = true;
  // A stop is not an error: the check reports success although it did no work.
  ASSERT_TRUE(ensure_pair_scores(s));
  EXPECT_EQ(calls, 0);
  // Must stay false. If it were true, the next start would take the empty memory for the whole
  // table.
  EXPECT_FALSE(s.pair_scores.loaded);
  EXPECT_EQ(s.pair_scores.scores.key_count(), 0u);

  s.stop_requested = false;  // the next start
  ASSERT_TRUE(ensure_pair_scores(s));
  // One row for three pairs, so all three assets are scored.
  EXPECT_EQ(calls, 3);
  // The scripted scoring adds nothing, so this one pair can only come from the table.
  EXPECT_EQ(s.pair_scores.scores.pair_count(), 1u);
}

// The real engine; the `after`th score call asks the core to stop.
class StopAfterEngine final : public GroupingEngine {
 public:
  // With `after` 0 the stop is never asked for, because the count is already 1 at the first call.
  StopAfterEngine(VantryShared& shared, size_t after) : shared_(shared), after_(after) {}
  EngineAnalysis analyse(std::span<const float> samples) const override { return real_->analyse(samples); }
  base::Result<FeatureHandle> load(std::span<const uint8_t> bytes) const override { return real_->load(bytes); }
  PairScore score(const FeatureHandle& a, const FeatureHandle& b) const override {
    // The atomic increment gives each thread its own number, so exactly one call matches. That
    // call still scores its pair and counts as work done.
    if (++calls_ == after_) shared_.stop_requested = true;
    return real_->score(a, b);
  }
  std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset> assets,
                                         const grouping::PairScoreMap& pairs,
                                         const grouping::ClusterConstraints& constraints) const override {
    return real_->cluster(assets, pairs, constraints);
  }
  size_t calls() const { return calls_; }

 private:
  std::shared_ptr<const GroupingEngine> real_ = make_grouping_engine();
  // Not owned: the shared state holds this engine, and an owning pointer back would keep both
  // alive for good.
  VantryShared& shared_;
  size_t after_;
  mutable std::atomic<size_t> calls_{0};
};

// A stop during the start-up check ends it after the partners under way; what
// was scored is stored as a full pass stores it, and the next start scores
// only the rest.
TEST(EnsurePairScores, StopKeepsWhatWasScoredAndTheNextStartDoesTheRest) {
  // 10 * 9 / 2 = 45 pairs.
  constexpr unsigned kAssets = 10, kPairs = kAssets * (kAssets - 1) / 2;
  using Rows = std::vector<std::tuple<std::string, std::string, double, std::string>>;
  struct Library {
    vantry_test::BareCore core;
    std::shared_ptr<StopAfterEngine> engine;
    // Each Library is built from the same keys and seeds, so the rows of two of them can be
    // compared exactly.
    explicit Library(size_t stop_after) {
      VantryShared& s = *core.shared;
      s.options.logical_processors = 4;
      engine = std::make_shared<StopAfterEngine>(s, stop_after);
      s.engine = engine;
      for (unsigned i = 0; i < kAssets; ++i) {
        const std::string k = key_of(0x200 + i, 9);
        s.loaded_features.put(k, handle_of(random_features(40 + i, 120 + 5 * i, 100.0f + 7.0f * static_cast<float>(i))));
        s.scored.keys.insert(k);
      }
    }
    Rows rows() {
      Rows out;
      VantryShared& s = *core.shared;
      std::lock_guard guard(s.db.lock);
      auto q = s.db.conn.prepare("SELECT asset_a, asset_b, p, signals FROM pair_scores ORDER BY asset_a, asset_b");
      while (*q->step()) out.emplace_back(q->text(0), q->text(1), q->real(2), q->text(3));
      return out;
    }
  };

  // The reference: a run without a stop, which gives the rows the interrupted library must end up
  // with.
  Library whole(0);
  ASSERT_TRUE(ensure_pair_scores(*whole.core.shared));
  const Rows all = whole.rows();
  ASSERT_EQ(all.size(), kPairs);

  Library stopped(3);
  ASSERT_TRUE(ensure_pair_scores(*stopped.core.shared));
  const size_t scored_before_stop = stopped.engine->calls();
  EXPECT_LT(scored_before_stop, 8u);  // at most the three plus those under way on the other threads
  const Rows kept = stopped.rows();
  // Each score computed before the stop has its row, so no finished work is lost.
  EXPECT_EQ(kept.size(), scored_before_stop);
  // The rows kept are equal to those of the full run, down to p and the signals.
  for (const auto& row : kept) EXPECT_THAT(all, ::testing::Contains(row));

  stopped.core.shared->stop_requested = false;  // the next start
  ASSERT_TRUE(ensure_pair_scores(*stopped.core.shared));
  EXPECT_EQ(stopped.rows(), all);
  // Counts both runs: 45 calls for 45 pairs means that none was computed twice.
  EXPECT_EQ(stopped.engine->calls(), kPairs);
}

TEST_F(PairScoringTest, StartUpCheckComputesOnlyTheMissingPair) {
  std::vector<std::string> k;
  for (unsigned i = 0; i < 4; ++i) {
    k.push_back(key_of(i, 7));
    load_into_memory(k[i], random_features(20 + i, 90 + 10 * i, 120));
  }
  set_scored({k.begin(), k.end()});
  // All six pairs of four assets, with marked rows. The first element names its type so that the
  // rest of the list can leave it out.
  for (auto [i, j] : {std::pair{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}) add_pair_row(k[i], k[j]);

  ASSERT_TRUE(ensure_pair_scores(s()));
  EXPECT_TRUE(engine_->calls().empty());
  const auto all_kept = pair_rows();

  // Goes past the core's memory, which still holds this pair until it is loaded again.
  exec(fmt::format("DELETE FROM pair_scores WHERE asset_a = '{}' AND asset_b = '{}'", k[1], k[3]));
  {
    // As a crash leaves it: the memory is read from the table at the next start.
    std::unique_lock scores_guard(s().pair_scores.lock);
    s().pair_scores.loaded = false;
  }
  ASSERT_TRUE(ensure_pair_scores(s()));
  // The check visits all the assets, but only one pair lacks a row, and the second of its assets
  // to be visited finds it already stored.
  EXPECT_EQ(engine_->calls().size(), 1u);
  const auto rows = pair_rows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) {
    // Only the deleted pair carries the engine's signals. The other five still have the marker, so
    // they were not overwritten.
    if (r.a == k[1] && r.b == k[3]) {
      EXPECT_THAT(r.signals, StartsWith("{\"nidMel\":"));
    } else {
      EXPECT_EQ(r.signals, "{\"kept\":1}");
    }
  }
}

// ---- Pair scoring of real signals ------------------------------------------------

// A synthetic piece at 22050 Hz: kick on every beat, noise snare on 2 and 4,
// a bass line and a lead melody drawn from `seed`.
std::vector<float> synthetic_piece(uint32_t seed, float bpm, float seconds, int root) {
  const float rate = 22050, beat = 60.0f / bpm;
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> out(n, 0.0f);
  // Unsigned arithmetic wraps by definition, so a seed gives the same piece on each platform.
  uint32_t rng = seed * 747796405u + 2891336453u;
  // The lowest bits of such a generator repeat after a few steps, so they are shifted out before
  // the modulo picks a note.
  auto next = [&rng] { return (rng = rng * 1664525u + 1013904223u) >> 8; };
  // Steps in semitones above the root. The bass draws from the first five, within one octave; the
  // lead uses all eight.
  const int scale[] = {0, 2, 4, 7, 9, 12, 14, 16};
  // One more than the whole beats, so the last samples have a note even when the piece ends inside
  // a beat or the division rounds down.
  const size_t beats = static_cast<size_t>(seconds / beat) + 1;
  // The lead has two notes to a beat.
  std::vector<int> bass(beats), lead(2 * beats);
  for (auto& b : bass) b = root - 12 + scale[next() % 5];
  for (auto& l : lead) l = root + 12 + scale[next() % 8];
  uint32_t noise = seed;
  // MIDI note 69 is 440 Hz and 12 semitones double the frequency, so note 57 is 220 Hz.
  auto hz = [](int midi) { return 440.0f * std::pow(2.0f, (midi - 69) / 12.0f); };
  const float two_pi = 6.2831853f;
  for (size_t i = 0; i < n; ++i) {
    const float t = i / rate;
    // Beat number and time since that beat. At 120 BPM, t = 1.3 s lies in beat 2, 0.3 s after its
    // start; in half beats of 0.25 s it is number 5, 0.05 s in. The decays below start again from
    // these times.
    const size_t bi = static_cast<size_t>(t / beat);
    const float tb = t - bi * beat;
    const size_t hi = static_cast<size_t>(t / (beat / 2));
    const float th = t - hi * (beat / 2);
    float v = 0.6f * std::sin(two_pi * 55.0f * tb) * std::exp(-18.0f * tb);
    // Beats count from 0, so the odd ones are beats 2 and 4 of the bar.
    if (bi % 2 == 1) {
      noise = noise * 1103515245u + 12345u;
      // The shift leaves 23 bits, 0 to 8388607. Divided by 4194304 and less 1, that runs from -1
      // to just below 1.
      v += 0.3f * ((noise >> 9) / 4194304.0f - 1.0f) * std::exp(-25.0f * tb);
    }
    v += 0.25f * std::sin(two_pi * hz(bass[bi]) * t) * std::exp(-3.0f * tb);
    const float f = hz(lead[hi]);
    v += 0.2f * (std::sin(two_pi * f * t) + 0.4f * std::sin(2 * two_pi * f * t)) * std::exp(-6.0f * th);
    // The parts add up to at most 0.6 + 0.3 + 0.25 + 0.28 = 1.43, so halving keeps each sample
    // within 0.72 of zero and nothing clips.
    out[i] = 0.5f * v;
  }
  return out;
}

TEST_F(PairScoringTest, TwoMixesOfOnePieceScoreHighAndDifferentPiecesLow) {
  const std::vector<float> mix1 = synthetic_piece(1, 120, 20, 60);
  // The second mix: 1.5 s of intro trimmed, quieter, treble cut.
  std::vector<float> mix2(mix1.begin() + 33075, mix1.end());
  float lp = 0;
  for (float& x : mix2) {
    // A one-pole low-pass filter: lp moves a quarter of the way to each sample, so fast changes
    // are damped. Mixing 0.6 of it with 0.4 of the sample lowers the treble without removing it.
    lp += 0.25f * (x - lp);
    x = 0.6f * (0.4f * x + 0.6f * lp);
  }
  // Differs in seed, tempo and root, so neither the notes nor the beat match the first piece.
  const std::vector<float> other = synthetic_piece(2, 96, 20, 55);

  const std::string k1 = key_of(1, 1), k2 = key_of(2, 2), k3 = key_of(3, 3);
  // The analysis handle lives to the end of the statement, and the features are copied into the
  // by-value argument before that.
  for (const auto& [key, samples] : {std::pair{k1, &mix1}, {k2, &mix2}, {k3, &other}})
    load_into_memory(key, *features_of(engine_->analyse(*samples).handle));
  set_scored({k1, k2});
  // Gives the pairs of k3 with k1 and k2. Scoring k1 then adds the one pair that is left.
  ASSERT_TRUE(score_pairs(s(), k3));
  ASSERT_TRUE(score_pairs(s(), k1));

  std::map<std::pair<std::string, std::string>, double> p;
  for (const auto& r : pair_rows()) p[{r.a, r.b}] = r.p;
  // Checked before the lookups, because operator[] would quietly add a missing pair with p = 0,
  // and that would pass as a low score.
  ASSERT_EQ(p.size(), 3u);
  const grouping::GroupingModel model;
  const double same = p[{k1, k2}], different1 = p[{k1, k3}], different2 = p[{k2, k3}];
  // The limits come from the model itself, so the test asks for a clear decision on either side
  // and not for certain scores.
  EXPECT_GT(same, model.sure_level);
  EXPECT_LT(different1, model.suggest_floor);
  EXPECT_LT(different2, model.suggest_floor);
}

}  // namespace
}  // namespace vantry_core
