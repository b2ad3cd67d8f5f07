/*
 * Checks the grouping engine and load_features, following a feature record through cache bytes,
 * handles and pair scores to the stored JSON. The first tests use the engine alone and compare its
 * answers with direct calls to the grouping functions. The LoadFeaturesTest cases then put .feat
 * files into the cache of a bare core and look at what a lookup leaves behind: the record in
 * memory, the asset's status in the database, the set of scored keys and the log.
 */
#include "engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/log.h"
#include "grouping/feature_cache.h"
#include "grouping/pairs.h"
#include "support/bare_core.h"
#include "support/feature_records.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using grouping::Features;
using vantry_test::random_features;
using ::testing::ElementsAre;

// Both keys have the form load_features accepts: 32 hex digits, a hyphen and a number. A key such
// as short-1 is turned away before any file is read.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef-100";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210-200";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Floats are compared exactly, because a trip through the cache format must not change a bit of
// their value. A NaN in either record would fail here, as NaN never equals itself.
void expect_same_record(const Features& a, const Features& b) {
  EXPECT_EQ(a.mel, b.mel);
  EXPECT_EQ(a.band_onsets, b.band_onsets);
  EXPECT_EQ(a.chroma_seq, b.chroma_seq);
  EXPECT_EQ(a.nframes, b.nframes);
  EXPECT_EQ(a.nblocks, b.nblocks);
  EXPECT_EQ(a.mel_means, b.mel_means);
  EXPECT_EQ(a.chroma_profile, b.chroma_profile);
  EXPECT_EQ(a.duration_s, b.duration_s);
  EXPECT_EQ(a.bpm, b.bpm);
  EXPECT_EQ(a.level_p95_db, b.level_p95_db);
}

// The record has to sit directly in the std::any, since features_of gives null for any other held
// type.
FeatureHandle handle_of(Features f) { return std::make_shared<const std::any>(std::move(f)); }

// ---- The engine on its own -------------------------------------------------

TEST(EngineSilence, OnlyLevelsStrictlyBelowMinus40AreSilent) {
  // nextafter gives the closest float below -40, which pins the limit as strict: -40 itself is not
  // silent. NaN compares false with everything and so counts as not silent.
  const struct {
    float level;
    bool silent;
  } cases[] = {{-40.0f, false}, {-40.5f, true}, {-39.5f, false}, {-100.0f, true}, {kNaN, false},
               {-std::numeric_limits<float>::infinity(), true}, {std::nextafter(-40.0f, -50.0f), true}};
  for (const auto& c : cases) {
    const Features f = random_features(1, 30, 120.0f, c.level);
    EXPECT_EQ(is_silent_level(f.level_p95_db), c.silent) << c.level;
  }
}

TEST(EngineAnalyse, BytesHandleDurationAndSilenceDescribeOneRecord) {
  auto engine = make_grouping_engine();
  // One second of silence: 22 frames and 2 chroma blocks.
  const std::vector<float> silence(22050, 0.0f);
  EngineAnalysis quiet = engine->analyse(silence);
  EXPECT_EQ(quiet.bytes.size(), 2042u);
  EXPECT_EQ(quiet.duration_s, 1.0f);
  EXPECT_TRUE(quiet.silent);
  ASSERT_NE(features_of(quiet.handle), nullptr);
  // The bytes go to disk and the handle stays in memory, so decoding the bytes has to give the
  // very record the handle holds.
  auto decoded = grouping::decode_feature_cache(quiet.bytes);
  ASSERT_TRUE(decoded);
  expect_same_record(*decoded, *features_of(quiet.handle));

  // 33075 samples at 22050 per second make 1.5 s. The sine peaks at half of full scale, far above
  // the -40 limit for silence.
  std::vector<float> tone(33075);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 22050.0f);
  EngineAnalysis loud = engine->analyse(tone);
  EXPECT_FALSE(loud.silent);
  EXPECT_EQ(loud.duration_s, 1.5f);
  EXPECT_EQ(loud.duration_s, features_of(loud.handle)->duration_s);
  EXPECT_EQ(is_silent_level(features_of(loud.handle)->level_p95_db), loud.silent);
}

TEST(EngineLoad, DecodesFeatureCacheAndReportsItsErrorText) {
  auto engine = make_grouping_engine();
  const Features f = random_features(7, 40, 98.5f);
  std::vector<uint8_t> bytes = grouping::encode_feature_cache(f);
  auto loaded = engine->load(bytes);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_NE(features_of(*loaded), nullptr);
  expect_same_record(*features_of(*loaded), f);

  std::vector<uint8_t> old = bytes;
  // Byte 4 comes right after the four letters of the magic and holds the format version.
  old[4] = 2;
  auto version = engine->load(old);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().display(), "feature cache is from an incompatible version");
  EXPECT_EQ(version.error().cause(), nullptr);

  // Six bytes are far too few for a record, yet the error names the magic, so the letters are
  // judged before the length.
  auto corrupt = engine->load(std::vector<uint8_t>{'V', 'M', 'G', 'X', 3, 0});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "feature cache is corrupt: bad magic");
  EXPECT_EQ(corrupt.error().cause(), nullptr);
}

TEST(EngineScore, HandleOfAnotherKindScoresZeroWithEmptySignals) {
  auto engine = make_grouping_engine();
  const FeatureHandle good = handle_of(random_features(3, 200, 120.0f));
  // A valid handle around an int: features_of must return null for it, just as it does for an
  // empty handle.
  const FeatureHandle other = std::make_shared<const std::any>(42);
  const FeatureHandle null;
  EXPECT_EQ(features_of(other), nullptr);
  EXPECT_EQ(features_of(null), nullptr);
  for (const auto& [a, b] : {std::pair{good, other}, std::pair{other, good}, std::pair{other, other},
                             std::pair{good, null}}) {
    const PairScore s = engine->score(a, b);
    // A handle that holds no features gives a plain zero instead of a failure. The empty object
    // tells this apart from a real score, which carries four keys.
    EXPECT_EQ(s.p, 0.0f);
    EXPECT_EQ(s.signals, "{}");
  }
}

TEST(EngineScore, SignalsObjectHasFourKeysInByteOrderAndNullWithoutHarmonic) {
  auto engine = make_grouping_engine();
  // Unrelated content and a missing tempo: no reason for the harmonic comparison.
  const Features a = random_features(11, 300, 0.0f);
  // The tempo of 0 in a counts as missing, which is what makes tempoD exactly 0.5 further down.
  const Features b = random_features(12, 260, 120.0f);
  const grouping::PairSignals expected = grouping::compute_pair_signals(a, b);
  // Guards the fixture: if these records did produce a q, the null check below would test nothing.
  ASSERT_FALSE(expected.q.has_value());

  const PairScore s = engine->score(handle_of(a), handle_of(b));
  const auto j = nlohmann::json::parse(s.signals);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys as it parses, so this proves which keys exist but not their order in
  // the text. The StartsWith check looks at the stored text itself.
  EXPECT_THAT(keys, ElementsAre("nidMel", "nidOn", "q", "tempoD"));
  EXPECT_EQ(s.signals.find(' '), std::string::npos);
  EXPECT_THAT(s.signals, ::testing::StartsWith("{\"nidMel\":"));
  EXPECT_TRUE(j["q"].is_null());
  // Widening a float to double loses nothing, so exact equality holds after the trip through text.
  EXPECT_EQ(j["nidMel"].get<double>(), static_cast<double>(expected.s_mel));
  EXPECT_EQ(j["nidOn"].get<double>(), static_cast<double>(expected.s_on));
  EXPECT_EQ(j["tempoD"].get<double>(), 0.5);
  EXPECT_EQ(s.p, grouping::pair_probability(expected, grouping::GroupingModel{}));
  EXPECT_TRUE(std::isfinite(s.p));

  // The first handle is the first recording of the pair.
  const grouping::PairSignals swapped = grouping::compute_pair_signals(b, a);
  // Scoring b against a must match the signals computed in that same order, so the engine may not
  // swap its arguments.
  EXPECT_EQ(engine->score(handle_of(b), handle_of(a)).signals, pair_signals_json(swapped));
}

TEST(PairSignalsJson, StoredForm) {
  struct Case {
    grouping::PairSignals s;
    const char* json;
  };
  // The initialisers run q, onset, mel, tempo, while the JSON puts mel first: 0.25 and 0.5 come
  // out as nidOn 0.25 and nidMel 0.5. Floats are printed as doubles, so 0.1f reads
  // 0.10000000149011612, and whole numbers keep their .0. A q that is NaN is written as null, just
  // like one that is absent.
  const Case cases[] = {
      {{std::nullopt, 0.25f, 0.5f, 0.0f}, R"({"nidMel":0.5,"nidOn":0.25,"q":null,"tempoD":0.0})"},
      {{0.0f, 0.1f, -0.25f, 0.415037f},
       R"({"nidMel":-0.25,"nidOn":0.10000000149011612,"q":0.0,"tempoD":0.41503700613975525})"},
      {{kNaN, kInf, kNaN, -kInf}, R"({"nidMel":null,"nidOn":null,"q":null,"tempoD":null})"},
      {{1.0f, 1.0f, 1.0f, 0.5f}, R"({"nidMel":1.0,"nidOn":1.0,"q":1.0,"tempoD":0.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_signals_json(c.s), c.json);
}

TEST(EngineScore, NonFiniteSignalsAreNullAndNonFiniteProbabilityIsZero) {
  // An infinite tempo gives an infinite tempo distance.
  const Features a = random_features(21, 200, std::numeric_limits<float>::infinity());
  const Features b = random_features(22, 200, 120.0f);
  const grouping::PairSignals raw = grouping::compute_pair_signals(a, b);
  ASSERT_FALSE(std::isfinite(raw.tempo_d)) << "the fixture no longer yields a non-finite signal";

  const PairScore s = make_grouping_engine()->score(handle_of(a), handle_of(b));
  const auto j = nlohmann::json::parse(s.signals);
  // Only the infinite signal turns into null; the other two keep their numbers, and the
  // probability stays finite.
  EXPECT_TRUE(j["tempoD"].is_null()) << s.signals;
  EXPECT_TRUE(j["nidMel"].is_number()) << s.signals;
  EXPECT_TRUE(j["nidOn"].is_number()) << s.signals;
  EXPECT_TRUE(std::isfinite(s.p));

  // A model whose probability is not a number.
  grouping::GroupingModel broken;
  // A NaN bias makes the probability NaN whatever the signals are. The score then falls to 0 but
  // the signals are kept, unlike with a handle of another kind.
  broken.bias = kNaN;
  const PairScore nan_p = make_grouping_engine(broken)->score(handle_of(b), handle_of(random_features(23, 200, 90.0f)));
  EXPECT_EQ(nan_p.p, 0.0f);
  EXPECT_NE(nan_p.signals, "{}");
}

// ---- load_features -----------------------------------------------------------

// The shared state of a core without its threads.
class LoadFeaturesTest : public ::testing::Test {
 protected:
  VantryShared& s() { return *core_.shared; }
  // Built afresh for each call from the parts of the one core, so a test can change the core
  // through s() between two lookups.
  FeatureSources sources() { return {s().loaded_features, s().cache, *s().engine, s().db, s().scored}; }
  fs::path feat(const std::string& key) { return s().cache.features() / (key + ".feat"); }

  void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    vantry_test::write_file(p, std::string(bytes.begin(), bytes.end()));
  }
  void add_ready_row(const std::string& key) {
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // lock is still held. The other database helper relies on the same order.
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare("INSERT INTO assets (key, status, error) VALUES (?1, 'ready', NULL)");
    ASSERT_TRUE(q && q->bind(1, key).run());
  }
  // A key without a row gives (none), which cannot be mistaken for a real status.
  std::string status_of(const std::string& key) {
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare("SELECT status FROM assets WHERE key = ?1");
    q->bind(1, key);
    return *q->step() ? q->text(0) : "(none)";
  }
  bool scored(const std::string& key) {
    std::lock_guard guard(s().scored.lock);
    return s().scored.keys.count(key) > 0;
  }
  bool cached(const std::string& key) {
    return s().loaded_features.contains(key);
  }

  vantry_test::BareCore core_;
};

TEST_F(LoadFeaturesTest, SecondCallAnswersFromMemoryWithTheSameRecord) {
  const Features f = random_features(5, 64, 120.0f);
  write_bytes(feat(kKey), grouping::encode_feature_cache(f));
  auto first = load_features(sources(), kKey);
  ASSERT_TRUE(first);
  ASSERT_NE(features_of(*first), nullptr);
  expect_same_record(*features_of(*first), f);

  // With the file gone, only memory can answer. Equal pointers show that the same object is
  // shared, not an equal copy.
  fs::remove(feat(kKey));
  auto second = load_features(sources(), kKey);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
}

// With room for one record, a record let go is read again from its file.
TEST_F(LoadFeaturesTest, RecordLetGoIsReadAgainFromItsFile) {
  const Features f = random_features(5, 64, 120.0f), g = random_features(6, 64, 100.0f);
  write_bytes(feat(kKey), grouping::encode_feature_cache(f));
  write_bytes(feat(kOther), grouping::encode_feature_cache(g));
  auto first = load_features(sources(), kKey);
  ASSERT_TRUE(first);
  // The cap is exactly the size of the first record. Both records have 64 frames, so there is room
  // for one, and loading kOther pushes kKey out.
  s().loaded_features.set_cap(LoadedFeatures::bytes_of(*first));

  ASSERT_TRUE(load_features(sources(), kOther));
  EXPECT_FALSE(cached(kKey));
  EXPECT_TRUE(cached(kOther));
  auto again = load_features(sources(), kKey);
  ASSERT_TRUE(again);
  // first still holds the old record, so its address cannot be reused; a different pointer proves
  // a fresh read.
  EXPECT_NE(again->get(), first->get());
  expect_same_record(*features_of(*again), f);
  EXPECT_TRUE(cached(kKey));
  EXPECT_FALSE(cached(kOther));
}

TEST_F(LoadFeaturesTest, MissingFileGivesNothingQuietly) {
  add_ready_row(kKey);
  {
    std::lock_guard guard(s().scored.lock);
    // Filled by hand so that the test can see whether the lookup removes the key.
    s().scored.keys = {kKey};
  }
  base::log::Capture capture;
  EXPECT_FALSE(load_features(sources(), kKey));
  EXPECT_THAT(capture.messages("vantry_core"), ::testing::IsEmpty());
  // A missing file is no reason to rebuild: the asset stays ready and its key stays among the
  // scored ones.
  EXPECT_EQ(status_of(kKey), "ready");
  EXPECT_TRUE(scored(kKey));
  EXPECT_FALSE(cached(kKey));
}

// Pair scoring asks for a partner's features with every new export: a file
// that is there but does not read is told once, with its path and the cause,
// and the library is left as it is. Once it has read, a new failure is told
// again.
TEST_F(LoadFeaturesTest, UnreadableFileIsLoggedOnceAndChangesNothing) {
  add_ready_row(kKey);
  {
    std::lock_guard guard(s().scored.lock);
    s().scored.keys = {kKey};
  }
  fs::create_directories(feat(kKey));  // opens, but does not read
  const std::string line =
      "reading " + feat(kKey).string() + " failed: Is a directory (not scored against new exports)";
  base::log::Capture capture;
  for (int lookup = 0; lookup < 3; ++lookup) EXPECT_FALSE(load_features(sources(), kKey));
  EXPECT_THAT(capture.messages("vantry_core"), ElementsAre(line));
  for (const auto& r : capture.records()) {
    if (r.target == "vantry_core") {
      // An unreadable file is a warning, whereas features that merely need rebuilding are logged
      // at info level.
      EXPECT_EQ(r.level, spdlog::level::warn);
    }
  }
  EXPECT_EQ(status_of(kKey), "ready");
  EXPECT_TRUE(scored(kKey));
  EXPECT_FALSE(cached(kKey));

  fs::remove(feat(kKey));
  write_bytes(feat(kKey), grouping::encode_feature_cache(random_features(5, 64, 120.0f)));
  // This successful read is what makes the next failure count as new.
  ASSERT_TRUE(load_features(sources(), kKey));
  // Without this the next lookup would be answered from memory and would never touch the
  // unreadable path.
  s().loaded_features.erase(kKey);
  fs::remove(feat(kKey));
  fs::create_directories(feat(kKey));
  EXPECT_FALSE(load_features(sources(), kKey));
  EXPECT_FALSE(load_features(sources(), kKey));
  // The capture has run since the first lookup, so it holds one line for each of the two spells of
  // failure, however many lookups each had.
  EXPECT_THAT(capture.messages("vantry_core"), ElementsAre(line, line));
}

TEST_F(LoadFeaturesTest, KeyOutsideTheAssetKeyFormReadsNoFile) {
  const std::vector<uint8_t> bytes = grouping::encode_feature_cache(random_features(6, 30, 100.0f));
  // Both files hold a valid record, so a refusal cannot be blamed on their content. One lies
  // outside the features folder, the other inside it under a key of the wrong form.
  write_bytes(s().cache.root() / "escape.feat", bytes);
  write_bytes(feat("short-1"), bytes);
  EXPECT_FALSE(load_features(sources(), "../escape"));
  EXPECT_FALSE(load_features(sources(), "short-1"));
}

TEST_F(LoadFeaturesTest, OlderFormatMakesAssetStaleEveryTimeItIsRead) {
  add_ready_row(kKey);
  // The second asset is a control: its status and its scored key must survive the refusal of the
  // first.
  add_ready_row(kOther);
  {
    std::lock_guard guard(s().scored.lock);
    s().scored.keys = {kKey, kOther};
  }
  std::vector<uint8_t> bytes = grouping::encode_feature_cache(random_features(8, 50, 120.0f));
  bytes[4] = 2;  // format version 2
  write_bytes(feat(kKey), bytes);

  base::log::Capture capture;
  EXPECT_FALSE(load_features(sources(), kKey));
  const auto logged = capture.messages("vantry_core");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string("features for ") + kKey +
                           " need rebuilding: feature cache is from an incompatible version");
  for (const auto& r : capture.records()) {
    if (r.target == "vantry_core") {
      EXPECT_EQ(r.level, spdlog::level::info);
    }
  }
  // Unlike an unreadable file, an outdated one changes the library: the asset becomes stale and
  // its key leaves the scored set.
  EXPECT_EQ(status_of(kKey), "stale");
  EXPECT_FALSE(scored(kKey));
  EXPECT_FALSE(cached(kKey));
  EXPECT_EQ(status_of(kOther), "ready");
  EXPECT_TRUE(scored(kOther));

  // Nothing was cached: the file is read and refused again.
  {
    std::lock_guard guard(s().scored.lock);
    // The first refusal took the key out, so it is put back to make a second removal visible.
    s().scored.keys.insert(kKey);
  }
  EXPECT_FALSE(load_features(sources(), kKey));
  // Two lookups, two messages: the rule of telling a failure once does not apply to features that
  // need rebuilding.
  EXPECT_EQ(capture.messages("vantry_core").size(), 2u);
  EXPECT_FALSE(scored(kKey));

  // A file that is now good loads.
  write_bytes(feat(kKey), grouping::encode_feature_cache(random_features(8, 50, 120.0f)));
  EXPECT_TRUE(load_features(sources(), kKey));
  EXPECT_TRUE(cached(kKey));
}

TEST_F(LoadFeaturesTest, CorruptFileLogsTheDetail) {
  add_ready_row(kKey);
  std::vector<uint8_t> bytes = grouping::encode_feature_cache(random_features(9, 50, 120.0f));
  // Dropping the last byte leaves the header intact, so the magic and version pass and the length
  // check is what fails.
  bytes.pop_back();
  write_bytes(feat(kKey), bytes);
  base::log::Capture capture;
  EXPECT_FALSE(load_features(sources(), kKey));
  EXPECT_THAT(capture.messages("vantry_core"),
              ElementsAre(std::string("features for ") + kKey +
                          " need rebuilding: feature cache is corrupt: body length does not match header"));
  // Damage is handled like an older format: the asset goes stale, and only the detail in the
  // message differs.
  EXPECT_EQ(status_of(kKey), "stale");
}

}  // namespace
}  // namespace vantry_core
