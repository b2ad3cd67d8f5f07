#include "compare.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "grouping/align.h"
#include "grouping/beats.h"
#include "vantry_core/cache_paths.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Stored time maps -------------------------------------------------------

namespace {

// Reads the segment list straight from the parser's events, so that a
// repeated key is seen (a parsed object would keep only one of them).
class SegmentReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Segment> segments;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override {
    if (skipping()) return enter_skipped();
    if (depth_ != 1) return false;  // only segments inside the list are objects
    ++depth_;
    start_segment(false);
    return true;
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    static constexpr std::array<std::string_view, 3> names{"refStartS", "refEndS", "offsetS"};
    field_ = -1;
    for (int i = 0; i < 3; ++i)
      if (k == names[static_cast<size_t>(i)]) field_ = i;
    if (field_ >= 0 && seen_[static_cast<size_t>(field_)]) return false;  // repeated key
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) return leave_skipped();
    --depth_;
    return finish_segment();
  }
  bool start_array(std::size_t) override {
    if (skipping()) return enter_skipped();
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ != 1) return false;
    ++depth_;
    start_segment(true);
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0) return leave_skipped();
    --depth_;
    if (depth_ == 0) return true;
    return finish_segment();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value under an unknown key of a segment object, nested or not, is skipped.
  bool skipping() const { return skip_depth_ > 0 || (depth_ == 2 && !in_array_ && field_ < 0); }
  bool enter_skipped() {
    ++skip_depth_;
    return true;
  }
  bool leave_skipped() {
    if (--skip_depth_ == 0) field_ = -1;
    return true;
  }

  void start_segment(bool as_array) {
    in_array_ = as_array;
    seen_ = {};
    values_ = {};
    next_ = 0;
    field_ = -1;
  }

  bool scalar(std::optional<double> v) {
    if (skip_depth_ > 0) return true;
    if (depth_ != 2) return false;  // the list holds segments only
    int slot = field_;
    if (in_array_) {
      if (next_ >= 3) return false;
      slot = next_++;
    } else if (slot < 0) {
      return true;  // an unknown key's value
    }
    if (!v || !std::isfinite(*v)) return false;
    values_[static_cast<size_t>(slot)] = *v;
    seen_[static_cast<size_t>(slot)] = true;
    field_ = -1;
    return true;
  }

  bool finish_segment() {
    for (bool s : seen_)
      if (!s) return false;  // a missing key or a short array
    segments.push_back({values_[0], values_[1], values_[2]});
    return true;
  }

  int depth_ = 0;       // 1 inside the list, 2 inside a segment
  int skip_depth_ = 0;  // nesting inside a skipped value
  bool in_array_ = false;
  int field_ = -1;  // the segment field the next value belongs to
  int next_ = 0;    // the next field of an array segment
  std::array<bool, 3> seen_{};
  std::array<double, 3> values_{};
};

}  // namespace

std::optional<std::vector<Segment>> parse_segments(std::string_view text) {
  SegmentReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  // Every stored map holds at least one segment; an empty one is damage.
  if (!ok || reader.segments.empty()) return std::nullopt;
  return std::move(reader.segments);
}


std::string duration_text(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  struct Unit {
    int64_t size;
    int digits;
    const char* name;
  };
  static constexpr std::array<Unit, 3> units{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
  for (const Unit& u : units) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    if (int64_t rest = ns % u.size; rest != 0) {
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      while (frac.back() == '0') frac.pop_back();
      out += '.' + frac;
    }
    return out + u.name;
  }
  return std::to_string(ns) + "ns";
}

// ---- Comparison -------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> compare_log() { return base::log::get("vantry_core::compare"); }

// What one comparison needs of a version; read once per distinct key.
struct VersionFacts {
  std::string key;
  std::optional<double> lufs;
  double duration_s = 0;
  fs::path listening_copy;
  std::optional<std::string> pcm_hash;
};

struct TimeMap {
  std::vector<Segment> segments;
  double confidence = 0;
  AlignMethod method = AlignMethod::Unaligned;
};

base::Error no_version(const std::string& key) {
  return base::Error::bad_request(fmt::format("no version {} in the library", key));
}

// Step one of a comparison: the facts of every distinct key, in request order.
base::Result<std::vector<VersionFacts>> gather(const CompareContext& context, const std::vector<std::string>& keys) {
  std::vector<VersionFacts> facts;
  std::lock_guard guard(context.conn_lock);
  auto q = VANTRY_TRY(
      context.conn.prepare("SELECT duration_s, lufs_integrated, pcm_hash FROM assets WHERE key = ?1 AND status = 'ready'"));
  for (const std::string& key : keys) {
    bool known = false;
    for (const auto& f : facts) known = known || f.key == key;
    if (known) continue;
    // The key names a file below the listen folder: nothing but the asset-key
    // form goes near the database or a path.
    std::optional<AssetFiles> files = context.cache.of(key);
    if (!files) return base::fail(no_version(key));
    q.reset();
    q.bind(1, key);
    if (!VANTRY_TRY(q.step())) return base::fail(no_version(key));
    VersionFacts f;
    f.key = key;
    f.duration_s = q.is_null(0) ? 0.0 : round_to(q.real(0), 3);
    if (auto lufs = q.opt_real(1)) f.lufs = round_to(*lufs, 2);
    f.pcm_hash = q.opt_text(2);
    f.listening_copy = std::move(files->listening_copy);
    if (!base::regular_file_exists(f.listening_copy))
      return base::fail(base::Error::not_found(fmt::format("the listening copy of {} isn't ready", key)));
    facts.push_back(std::move(f));
  }
  return facts;
}

// The cached map of (reference, key) by the current aligner, when it reads back.
base::Result<std::map<std::string, TimeMap>> read_cache(const CompareContext& context, const std::string& ref_key,
                                                        const std::vector<const VersionFacts*>& others) {
  std::map<std::string, TimeMap> cached;
  if (others.empty()) return cached;
  std::lock_guard guard(context.conn_lock);
  auto q = VANTRY_TRY(context.conn.prepare(
      "SELECT map, confidence, method FROM alignments WHERE asset_a = ?1 AND asset_b = ?2 AND version = ?3"));
  for (const VersionFacts* f : others) {
    q.reset();
    q.bind(1, ref_key).bind(2, f->key).bind(3, int64_t{grouping::kAlignVersion});
    if (!VANTRY_TRY(q.step())) continue;
    auto segments = parse_segments(q.text(0));
    const double confidence = q.real(1);
    if (!segments || !std::isfinite(confidence)) {
      compare_log()->warn("the cached alignment of {} to {} is unreadable; aligning again", f->key, ref_key);
      continue;
    }
    cached[f->key] = TimeMap{std::move(*segments), confidence,
                             q.text(2) == "onset" ? AlignMethod::Onset : AlignMethod::Unaligned};
  }
  return cached;
}

// The onset envelopes of every listening copy, each decoded on a thread of
// its own, all at once; waits for all of them. The first failure in list
// order is reported.
base::Result<std::vector<grouping::OnsetEnvelopes>> decode_all(const CompareContext& context,
                                                               const std::vector<const VersionFacts*>& list) {
  using Outcome = std::optional<base::Result<grouping::OnsetEnvelopes>>;
  std::vector<Outcome> outcomes(list.size());
  std::vector<std::thread> threads;
  threads.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    try {
      // Each thread owns its path; the decode is the context's, which outlives the joins below.
      threads.emplace_back([&slot = outcomes[i], &decode = context.decode, copy = list[i]->listening_copy]() {
        try {
          // The envelopes grow as FFmpeg decodes, rather than after it.
          grouping::OnsetEnvelopeStream envelopes;
          auto decoded = decode(copy, [&envelopes](std::span<const float> samples) { envelopes.add(samples); });
          if (!decoded) {
            slot = base::fail(std::move(decoded).error());
            return;
          }
          slot = envelopes.finish();
        } catch (const std::exception&) {
          // Leaves no result; reported below.
        }
      });
    } catch (const std::system_error& e) {
      outcomes[i] = base::fail(base::Error(fmt::format("starting a decoding thread: {}", e.what())));
      threads.emplace_back();  // keeps threads[i] matched with list[i]
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();

  std::vector<grouping::OnsetEnvelopes> envelopes;
  envelopes.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string context = fmt::format("decoding the listening copy of {}", list[i]->key);
    if (!outcomes[i]) return base::fail(base::Error("the decoding ended without a result").context(context));
    if (!*outcomes[i]) return base::fail(outcomes[i]->error().context(context));
    envelopes.push_back(std::move(**outcomes[i]));
  }
  return envelopes;
}

TimeMap to_time_map(const grouping::Alignment& a, double ref_duration_s) {
  TimeMap m;
  m.confidence = round_to(a.confidence, 3);
  if (a.method == grouping::Alignment::Method::Onset) {
    m.method = AlignMethod::Onset;
    for (const auto& s : a.map)
      m.segments.push_back({round_to(s.ref_start_s, 3), round_to(s.ref_end_s, 3), round_to(s.offset_s, 4)});
  } else {
    m.method = AlignMethod::Unaligned;
    m.segments = {{0, ref_duration_s, 0}};
  }
  return m;
}

// The time map of every miss (envelopes[1..]) to the reference (envelopes[0]),
// each on a thread of its own: aligning is pure computation, and a first
// comparison waits for all of it. A thread that cannot start aligns here.
std::vector<TimeMap> align_all(const std::vector<grouping::OnsetEnvelopes>& envelopes, double ref_duration_s) {
  const size_t misses = envelopes.size() - 1;
  std::vector<std::optional<TimeMap>> maps(misses);
  auto align = [&envelopes, ref_duration_s](size_t i) {
    return to_time_map(grouping::align_envelopes(envelopes[0], ref_duration_s, envelopes[i + 1]), ref_duration_s);
  };
  std::vector<std::thread> threads;
  threads.reserve(misses);
  for (size_t i = 0; i < misses; ++i) {
    try {
      threads.emplace_back([&slot = maps[i], &align, i] {
        try {
          slot = align(i);
        } catch (const std::exception&) {
          // Left empty: aligned again below.
        }
      });
    } catch (const std::system_error&) {
      threads.emplace_back();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::vector<TimeMap> out;
  out.reserve(misses);
  for (size_t i = 0; i < misses; ++i) out.push_back(maps[i] ? std::move(*maps[i]) : align(i));
  return out;
}

}  // namespace

base::Result<CompareResult> compare_versions(const CompareContext& context, const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxComparedVersions)
    return base::fail(base::Error::bad_request(fmt::format("pick 1 to {} versions", kMaxComparedVersions)));

  const std::vector<VersionFacts> facts = VANTRY_TRY(gather(context, keys));
  const VersionFacts& ref = facts.front();
  auto is_same = [&](const VersionFacts& f) {
    return &f == &ref || (f.pcm_hash && ref.pcm_hash && *f.pcm_hash == *ref.pcm_hash);
  };

  std::vector<const VersionFacts*> others;
  for (const auto& f : facts)
    if (!is_same(f)) others.push_back(&f);
  std::map<std::string, TimeMap> maps = VANTRY_TRY(read_cache(context, ref.key, others));

  std::vector<const VersionFacts*> misses;
  for (const VersionFacts* f : others)
    if (!maps.contains(f->key)) misses.push_back(f);

  if (!misses.empty()) {
    const auto start = Clock::now();
    std::vector<const VersionFacts*> decode_list{&ref};
    decode_list.insert(decode_list.end(), misses.begin(), misses.end());
    const std::vector<grouping::OnsetEnvelopes> envelopes = VANTRY_TRY(decode_all(context, decode_list));
    const auto decoding = Clock::now() - start;

    // Aligning is pure computation: other users of the database need not wait for it.
    const std::vector<TimeMap> aligned = align_all(envelopes, ref.duration_s);

    std::lock_guard guard(context.conn_lock);
    auto store = VANTRY_TRY(context.conn.prepare(
        "INSERT OR REPLACE INTO alignments (asset_a, asset_b, map, confidence, method, version, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    for (size_t i = 0; i < misses.size(); ++i) {
      const TimeMap& m = aligned[i];
      store.reset();
      store.bind(1, ref.key)
          .bind(2, misses[i]->key)
          .bind(3, to_json(m.segments))
          .bind(4, m.confidence)
          .bind(5, align_method_name(m.method))
          .bind(6, int64_t{grouping::kAlignVersion})
          .bind(7, base::now_rfc3339());
      VANTRY_CHECK(store.run());
      maps[misses[i]->key] = m;
    }
    compare_log()->info("aligned {} versions to {} in {} (decoding {})", misses.size(), ref.key,
                        duration_text(Clock::now() - start), duration_text(decoding));
  }

  CompareResult result;
  result.ref_key = ref.key;
  for (const std::string& key : keys) {
    const VersionFacts* f = nullptr;
    for (const auto& candidate : facts)
      if (candidate.key == key) f = &candidate;
    CompareVersion v;
    v.asset_key = key;
    v.lufs = f->lufs;
    v.duration_s = f->duration_s;
    if (is_same(*f)) {
      v.segments = {{0, ref.duration_s, 0}};
      v.confidence = 1.0;
      v.method = AlignMethod::Same;
    } else {
      const TimeMap& m = maps.at(key);
      v.segments = m.segments;
      v.confidence = m.confidence;
      v.method = m.method;
    }
    result.versions.push_back(std::move(v));
  }
  return result;
}

}  // namespace vantry_core
