// The regroup pass with the real engine, on recordings made here: three
// pieces, each exported as three mixes under producer-style names, one silent
// export and one short sketch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <fmt/format.h>

#include "support/regroup_library.h"
#include "regroup.h"
#include "vantry_core_testing/engine.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The samples are handed to the engine without their rate, so lengths in seconds hold only as long
// as this value and the engine agree.
constexpr double kRate = 22050;

// The mixes of one piece share all three values, and that is what makes them the same song. The
// pieces differ in tempo, scale and seed.
struct Piece {
  double bpm;
  std::vector<double> scale;  // Hz
  unsigned seed;
};

// The defaults are the plain first mix. Other mixes are given as positional lists, so the order of
// these fields matters.
struct Mix {
  double drums = 1.0;
  double melody = 1.0;
  double gain = 0.5;
  double seconds = 48;
  double fade_s = 0;
};

// A melody of one note a beat from the piece's scale, over a kick on every
// beat and noise hats between, as one mix balances them.
std::vector<float> render(const Piece& piece, const Mix& mix) {
  const size_t n = static_cast<size_t>(mix.seconds * kRate);
  std::vector<float> out(n, 0.0f);
  const double beat = 60.0 / piece.bpm;
  // The melody has a generator of its own and draws once per beat. The noise cannot shift it, and
  // a 36 s mix has the same notes as the first 36 s of a 48 s mix.
  std::mt19937 notes(piece.seed);
  std::mt19937 noise(piece.seed * 7 + 1);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  // The extra beat covers a last, partial one; the bound on start + i below cuts it off at the end
  // of the recording.
  const size_t beats = static_cast<size_t>(mix.seconds / beat) + 1;
  for (size_t b = 0; b < beats; ++b) {
    const double f = piece.scale[notes() % piece.scale.size()];
    const size_t start = static_cast<size_t>(b * beat * kRate);
    const size_t len = static_cast<size_t>(beat * kRate);
    for (size_t i = 0; i < len && start + i < n; ++i) {
      const double t = i / kRate;
      const double env = std::exp(-3.0 * t / beat);
      double tone = 0;
      for (int h = 1; h <= 4; ++h) tone += std::sin(2 * std::numbers::pi * f * h * t) / h;
      const double kick = std::sin(2 * std::numbers::pi * (50 + 100 * std::exp(-30 * t)) * t) * std::exp(-12 * t);
      const double hat_t = t - beat / 2;
      // The hat starts half a beat in, and noise is drawn only from there on.
      const double hat = hat_t >= 0 ? white(noise) * std::exp(-60 * hat_t) * 0.3 : 0.0;
      out[start + i] += static_cast<float>(mix.gain * (mix.melody * 0.5 * env * tone + mix.drums * (kick + hat)));
    }
  }
  if (mix.fade_s > 0) {
    const size_t fade = static_cast<size_t>(mix.fade_s * kRate);
    // Counts back from the end: the last sample is multiplied by 0 and the factor rises towards 1
    // at the start of the fade.
    for (size_t i = 0; i < fade && i < n; ++i) out[n - 1 - i] *= static_cast<float>(i) / fade;
  }
  return out;
}

std::vector<double> scale_from(double root, std::initializer_list<int> steps) {
  std::vector<double> out;
  // Steps are semitones in equal temperament: 3 steps above 220 Hz give 220 * 2^(3/12), about
  // 261.6 Hz.
  for (int s : steps) out.push_back(root * std::pow(2.0, s / 12.0));
  return out;
}

// Checks the whole chain from samples through analysis and pair scores to the song tables, with no
// scripted grouping.
TEST(RegroupWithTheEngine, ThreePiecesBecomeThreeSongsAndAccidentsAreSetAside) {
  const vantry_core_testing::RealEngine engine;
  const std::vector<std::pair<std::string, Piece>> pieces = {
      {"Night Drive", {100, scale_from(220.0, {0, 3, 5, 7, 10}), 11}},
      {"Summer Rain", {128, scale_from(261.6, {0, 2, 4, 7, 9}), 23}},
      {"Blue Hour", {84, scale_from(311.1, {0, 2, 3, 7, 8}), 37}},
  };
  struct Export {
    std::string key, name;
    std::vector<float> samples;
  };
  std::vector<Export> exports;
  for (size_t p = 0; p < pieces.size(); ++p) {
    const auto& [title, piece] = pieces[p];
    std::string lower = title;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The first digit of a key is the piece and the second the mix, so "k02" is the second mix of
    // the first piece. The query for the versions below relies on this.
    exports.push_back({fmt::format("k{}1", p), title + " v1.wav", render(piece, {})});
    exports.push_back({fmt::format("k{}2", p), lower + "_v2 final.wav", render(piece, {1.4, 0.8, 0.45, 48, 0})});
    exports.push_back({fmt::format("k{}3", p), title + " (Radio Edit).flac", render(piece, {1.0, 1.1, 0.6, 36, 3})});
  }
  // At 40 s it is long enough not to count as short, so silence alone must set it aside.
  exports.push_back({"k90", "Bounce 3.wav", std::vector<float>(static_cast<size_t>(40 * kRate), 0.0f)});
  // Ten seconds of the first piece with the same notes: its length sets it aside even though it
  // belongs to Night Drive by sound.
  exports.push_back({"k91", "idea 12.wav", render(pieces[0].second, {1.0, 1.0, 0.5, 10, 0})});

  songs_test::LibraryRows lib;
  std::vector<vantry_core_testing::Analysis> analyses;
  for (const auto& e : exports) {
    // Analyses are kept in the order of the exports, because the scoring loop uses one index for
    // both.
    analyses.push_back(engine.analyse(e.samples));
    lib.asset(e.key, e.name, analyses.back().duration_s, analyses.back().silent);
  }
  // Scores each unordered pair once, 55 for the eleven exports, including those that end up set
  // aside.
  for (size_t i = 0; i < exports.size(); ++i)
    for (size_t j = i + 1; j < exports.size(); ++j)
      lib.pair(exports[i].key, exports[j].key, engine.score(analyses[i], analyses[j]));

  auto changed = regroup(lib.regroup_context(), engine.clustering(), std::nullopt);
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_TRUE(*changed);

  EXPECT_THAT(lib.rows("SELECT asset_key, kind FROM set_aside ORDER BY asset_key", 2),
              ElementsAre("k90|silent", "k91|short"));
  EXPECT_THAT(lib.rows("SELECT display_name, name_source FROM songs", 2),
              UnorderedElementsAre("Night Drive|auto", "Summer Rain|auto", "Blue Hour|auto"));
  for (size_t p = 0; p < pieces.size(); ++p) {
    // In LIKE the underscore stands for exactly one character, so 'k0_' finds k01, k02 and k03.
    const auto versions = lib.rows(
        fmt::format("SELECT s.display_name, v.label, v.tier FROM versions v JOIN songs s ON s.id = v.song_id "
                    "WHERE v.asset_key LIKE 'k{}_' ORDER BY v.asset_key",
                    p),
        3);
    const std::string& title = pieces[p].first;
    EXPECT_THAT(versions, ElementsAre(title + "|v1|sure", title + "|v2 final|sure", title + "|Radio Edit|sure"))
        << "scores: " << ::testing::PrintToString(lib.rows("SELECT asset_a, asset_b, printf('%.3f', p) FROM pair_scores", 3));
  }
  // Nothing was added since the first pass, so the second must report no change.
  auto again = regroup(lib.regroup_context(), engine.clustering(), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace vantry_core
