/*
 * Runs FFmpeg as child processes and turns what they print and write into samples, loudness,
 * stream facts and a fragment index. The full run encodes the listening copy in the background
 * while the calling thread measures and decodes the same input, and gives the files their final
 * names only after both have succeeded. The decode-only calls share its sample reader and its
 * handling of exit states. The parsers work on text or bytes already in memory. What is learned
 * between calls is kept only in the encoder lookup's mutex-guarded map.
 */
#include "media.h"


#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

// Must come before pcre2.h, which uses it to map the unsuffixed pcre2 names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <blake3.h>
#include <pcre2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "stream_line.h"

namespace vantry_core {

namespace fs = std::filesystem;

namespace {

// ---- FFmpeg output as text ----------------------------------------------

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s) {
  // Bytes that do not decode count as not being white space, so broken UTF-8 stays part of a word.
  const base::text::Decoded d = base::text::decode_utf8(s, 0);
  return d.ok && base::text::is_white_space(d.code_point) ? d.length : 0;
}

// Compares whole words between white space: "aac_at" is found in "A..... aac_at AAC", but not in
// "aac_at2".
bool has_word(std::string_view text, std::string_view word) {
  size_t i = 0, start = 0;
  auto check = [&](size_t end) { return text.substr(start, end - start) == word; };
  while (i < text.size()) {
    if (size_t w = white_space_at(text.substr(i)); w > 0) {
      if (check(i)) return true;
      i += w;
      start = i;
    } else {
      // One byte at a time may land inside a longer character. A continuation byte alone does not
      // decode, so it passes as word text.
      ++i;
    }
  }
  // The last word has no white space after it and is checked here.
  return check(text.size());
}

// The lines of `text` without their ends; a final line end starts no line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a carriage return directly before a line feed is part of the line end; one at the end
    // of an unfinished last line is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> all = lines(text);
  // With 6 lines and a count of 4 this starts at index 2; with fewer lines than the count it
  // starts at 0, which also keeps the subtraction from wrapping.
  size_t from = all.size() > count ? all.size() - count : 0;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    if (i > from) out += " | ";
    out += all[i];
  }
  return out;
}

// ---- Regular expressions over FFmpeg's messages ---------------------------

class Pattern {
 public:
  // A pattern that does not compile leaves code_ null, and match then finds nothing.
  explicit Pattern(const char* pattern) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);  // "." stops at any line end
    int code;
    PCRE2_SIZE at;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &code, &at, context);
    pcre2_compile_context_free(context);
  }
  ~Pattern() { pcre2_code_free(code_); }
  // A copy would free the same compiled code twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The capture groups of the first match, or none.
  std::optional<std::vector<std::string_view>> match(std::string_view text) const {
    if (!code_) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    // Matching does not change the compiled code, and each call has its own match data, so one
    // static Pattern can serve several threads. The returned views point into `text` and are valid
    // only as long as it is.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    std::optional<std::vector<std::string_view>> groups;
    // The return value is one more than the highest group that took part, so unset groups at the
    // end are missing from the list.
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      groups.emplace();
      for (int g = 1; g < rc; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) {
          // An unset group in the middle becomes an empty view, so that group g stays at index g -
          // 1.
          groups->emplace_back();
        } else {
          groups->push_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        }
      }
    }
    pcre2_match_data_free(data);
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// The whole text must be a number. The callers' patterns also let through text such as "1.2.3",
// where parsing stops after "1.2" and the result is none.
std::optional<double> read_level(std::string_view text) {
  if (text == "-inf") return -INFINITY;
  double value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts digits only: "48000" gives 48000, while a sign, a trailing character or a value above
// 4294967295 gives none.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  std::uint32_t value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// ---- Big-endian boxes ---------------------------------------------------

struct Box {
  // Offsets into the whole data: `start` is at the size field, `end` is one past the last byte,
  // and the body begins at start + 8.
  std::uint64_t start;
  std::uint64_t end;
};

// Does no bounds check, so the caller makes sure that four bytes are there. The bytes 00 00 04 00
// give 1024.
std::uint32_t be32(std::span<const std::uint8_t> d, std::uint64_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

std::uint64_t be64(std::span<const std::uint8_t> d, std::uint64_t at) {
  return (std::uint64_t{be32(d, at)} << 32) | be32(d, at + 4);
}

// The type follows the 4-byte size. The array parameter takes exactly four letters and the
// terminator, so a literal of another length does not compile.
bool type_is(std::span<const std::uint8_t> d, std::uint64_t box, const char (&type)[5]) {
  return std::memcmp(d.data() + box + 4, type, 4) == 0;
}

// The first box of `type` among the boxes in [s, e), e <= the data's end.
std::optional<Box> find_child(std::span<const std::uint8_t> d, std::uint64_t s, std::uint64_t e,
                              const char (&type)[5]) {
  std::uint64_t pos = s;
  // A box needs 8 bytes for size and type; a shorter rest ends the search.
  while (pos + 8 <= e) {
    std::uint32_t size = be32(d, pos);
    if (size == 1) return std::nullopt;  // 64-bit sizes are not supported
    // Size 0 means that the box runs to the end of the data. Inside a parent that ends earlier,
    // the next check then refuses it.
    std::uint64_t end = size == 0 ? d.size() : pos + size;
    // Every box returned lies within [s, e), so a box found inside it can be read without going
    // past the data.
    if (end <= pos || end > e) return std::nullopt;
    if (type_is(d, pos, type)) return Box{pos, end};
    pos = end;
  }
  return std::nullopt;
}

// Passes a missing parent on as none, so a chain of lookups needs only one check at its end. It
// suits boxes whose children start right after the 8-byte header.
std::optional<Box> find_in(std::span<const std::uint8_t> d, std::optional<Box> parent, const char (&type)[5]) {
  if (!parent) return std::nullopt;
  return find_child(d, parent->start + 8, parent->end, type);
}

// A field of `width` bytes at `offset` inside the box, or an error when the
// box is too short to hold it.
base::Status field_fits(Box box, std::uint64_t offset, std::uint64_t width, const char* type) {
  // The offset counts from the box's start, header included: a 4-byte field at offset 20 needs a
  // box of at least 24 bytes.
  if (box.start + offset + width > box.end) return base::fail("truncated {} box", type);
  return {};
}

double round_millis(double seconds) { return std::round(seconds * 1000) / 1000; }

// ---- Running FFmpeg -----------------------------------------------------

// f32le bytes as whole samples, handed on in pieces as the pipe delivers
// them; the up to 3 bytes of a sample cut by the pipe wait for the rest.
class SampleReader {
  static_assert(std::endian::native == std::endian::little, "f32le bytes are copied as they are");

 public:
  template <class Take>
  void take(std::string_view chunk, Take&& take) {
    // Completes the sample left over from the last chunk. Two chunks of 6 bytes give one sample
    // and 2 kept bytes, then one sample from those 2 and the next 2, then one from the last 4.
    while (!chunk.empty() && carry_len_ > 0 && carry_len_ < 4) {
      carry_[carry_len_++] = chunk.front();
      chunk.remove_prefix(1);
      if (carry_len_ == 4) {
        pass(carry_, 1, take);
        carry_len_ = 0;
      }
    }
    size_t whole = chunk.size() / 4;
    if (whole > 0) pass(chunk.data(), whole, take);
    chunk.remove_prefix(whole * 4);
    // At most 3 bytes are left. If any are, the kept sample was completed above, so they go in
    // from position 0.
    for (char c : chunk) carry_[carry_len_++] = c;
  }

 private:
  // Through a small aligned buffer: the pipe's bytes need not be aligned for floats.
  template <class Take>
  static void pass(const char* data, size_t count, Take& take) {
    // Pieces hold at most 4096 samples: 10000 arrive as 4096, 4096 and 1808. The buffer is reused,
    // so `take` must not keep the span after it returns.
    float staged[4096];
    while (count > 0) {
      size_t now = std::min(count, std::size(staged));
      std::memcpy(staged, data, now * 4);
      take(std::span<const float>(staged, now));
      data += now * 4;
      count -= now;
    }
  }

  char carry_[4];
  size_t carry_len_ = 0;
};

// FFmpeg's standard output as analysis samples and their hash, taken in as
// the pipe delivers it.
class PcmSink {
 public:
  PcmSink() { blake3_hasher_init(&hasher_); }

  void take(std::string_view chunk) {
    // The hash runs over the raw bytes in order, so it does not depend on how the pipe cuts them
    // into chunks.
    blake3_hasher_update(&hasher_, chunk.data(), chunk.size());
    bytes_ += chunk.size();
    // Inserting skips the zero-fill that resize would do on every chunk.
    reader_.take(chunk, [this](std::span<const float> s) { samples_.insert(samples_.end(), s.begin(), s.end()); });
  }

  std::uint64_t bytes() const { return bytes_; }
  // Moves the samples out, so it is meant to be called once, after the last chunk.
  std::vector<float> take_samples() { return std::move(samples_); }
  std::string hash() {
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher_, digest, sizeof digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Half of the 32-byte digest is used, which gives 32 hex digits; a byte 0xa7 becomes "a7".
    for (size_t i = 0; i < 16; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
    return out;
  }

 private:
  blake3_hasher hasher_;
  SampleReader reader_;
  std::vector<float> samples_;
  std::uint64_t bytes_ = 0;
};

struct FfmpegRun {
  base::ExitStatus status;
  std::string err;  // FFmpeg's error output as UTF-8
};

base::Result<base::Child> start_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                       base::ChildGroup* children) {
  auto child = base::Child::start(ffmpeg, args, children);
  if (!child) return base::fail(base::Error(fmt::format("starting ffmpeg ({})", ffmpeg.string())).with_cause(child.error()));
  return std::move(*child);
}

// Both callers drain the output before this waits, because a child blocked on a full pipe would
// not exit. A failing exit status is not an error here; callers check it with exited().
base::Result<FfmpegRun> finish_run(base::Child& child, std::string err) {
  FfmpegRun run;
  run.status = VANTRY_TRY(child.wait());
  // FFmpeg echoes file names, and a Linux name may be any bytes.
  run.err = base::text::repair_utf8(err);
  return run;
}

base::Result<FfmpegRun> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                   const base::OutputSink& out, base::ChildGroup* children) {
  base::Child child = VANTRY_TRY(start_ffmpeg(ffmpeg, args, children));
  std::string err;
  VANTRY_CHECK(child.drain(out, [&](std::string_view chunk) { err.append(chunk); }));
  return finish_run(child, std::move(err));
}

// A run that writes only files, drained by a thread of its own so that the
// calling thread is free meanwhile. Leaving it unfinished kills the child
// and reaps it before the destructor returns.
class BackgroundRun {
 public:
  BackgroundRun() = default;
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  // Killing comes first so that the pipes close and the reader's drain can end. The reader uses
  // child_, so it is joined before child_ is destroyed.
  ~BackgroundRun() {
    if (!child_) return;
    child_->kill();
    // Not joinable when the thread could not be started or when finish() has already joined it.
    if (reader_.joinable()) reader_.join();
    (void)child_->wait();
  }

  base::Status start(const fs::path& ffmpeg, const std::vector<std::string>& args, base::ChildGroup* children) {
    child_.emplace(VANTRY_TRY(start_ffmpeg(ffmpeg, args, children)));
    try {
      // The thread holds `this`, which is why the object can be neither copied nor moved.
      reader_ = std::thread([this] {
        drained_ = child_->drain(nullptr, [this](std::string_view chunk) { err_.append(chunk); });
      });
    } catch (const std::system_error& e) {
      // child_ is already set here, so the destructor ends the child that has no reader.
      return base::fail("starting the reader of ffmpeg's output: {}", e.what());
    }
    return {};
  }

  // Waits for the reader and the child.
  base::Result<FfmpegRun> finish() {
    // The join must come before drained_ and err_ are read, as the reader writes both. Call this
    // once, after a successful start.
    reader_.join();
    VANTRY_CHECK(std::move(drained_));
    FfmpegRun run = VANTRY_TRY(finish_run(*child_, std::move(err_)));
    // Marks the run as finished, so the destructor has nothing to kill.
    child_.reset();
    return run;
  }

 private:
  std::optional<base::Child> child_;
  std::thread reader_;
  // Written by the reader, read after it is joined.
  std::string err_;
  base::Status drained_;
};

// Puts the last lines of FFmpeg's error output into the message, on one line.
base::Status exited(const FfmpegRun& run, size_t excerpt_lines) {
  if (run.status.success()) return {};
  return base::fail("ffmpeg exited {}: {}", run.status.text(), last_lines(run.err, excerpt_lines));
}

// Deletes the run's temporary files whichever way it ends.
struct RemoveOnExit {
  std::vector<fs::path> paths;
  ~RemoveOnExit() {
    std::error_code ignored;
    // After a successful run the files have been renamed, so nothing is left under these names and
    // the removal does nothing.
    for (const fs::path& p : paths) fs::remove(p, ignored);
  }
};

bool executable_file(const fs::path& path) {
  const auto info = base::file_info(path);
  // The type check keeps out a directory named ffmpeg, which may have its execute bits set too.
  return info && info->type == base::FileType::Regular && info->executable;
}

constexpr const char* kFfmpegName = "ffmpeg";

}  // namespace

// ---- Locating FFmpeg and its encoder -----------------------------------

fs::path locate_ffmpeg_in(const FfmpegSearch& search) {
  // An explicit path, and the environment value after it, is taken without looking at the disk. A
  // wrong one shows when FFmpeg is started, instead of another copy being used silently.
  if (search.override_path) return *search.override_path;
  if (search.env_value && !search.env_value->empty()) return fs::path(*search.env_value);
  if (search.exe_dir) {
    fs::path beside = *search.exe_dir / kFfmpegName;
    if (executable_file(beside)) return beside;
  }
  if (search.path_var) {
    std::string_view rest = *search.path_var;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty entries are skipped, although shells read them as the current directory.
      if (!entry.empty()) {
        fs::path candidate = fs::path(entry) / kFfmpegName;
        if (executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Finding nothing is not an error here; the bare name is left for the start of the child to deal
  // with.
  return fs::path(kFfmpegName);
}

fs::path locate_ffmpeg(const std::optional<fs::path>& override_path) {
  FfmpegSearch search;
  search.override_path = override_path;
  if (const char* env = std::getenv("VELMARO_FFMPEG")) search.env_value = env;
  std::error_code ec;
  // Linux's link to the running program. Where it cannot be read, the search simply has no folder
  // beside the program.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) search.exe_dir = exe.parent_path();
  if (const char* path = std::getenv("PATH")) search.path_var = path;
  return locate_ffmpeg_in(search);
}

std::string probe_aac_encoder(const fs::path& ffmpeg) {
  // Process-wide leaf lock: held to look up and to insert, never while FFmpeg runs.
  static std::mutex cache_mutex;
  static std::map<fs::path, std::string> cache;  // FFmpeg path -> encoder; guarded by cache_mutex
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(ffmpeg); it != cache.end()) return it->second;
  }
  std::string name = "aac";
  // A failed run counts as having no aac_at, and that answer too is kept for the life of the
  // process.
  if (auto run = base::run_captured(ffmpeg, {"-hide_banner", "-encoders"}); run && has_word(run->out, "aac_at"))
    name = "aac_at";
  std::lock_guard lock(cache_mutex);
  // Two threads may have probed the same path at once; the later one just stores its answer again.
  cache[ffmpeg] = name;
  return name;
}

// ---- Command lines ------------------------------------------------------

std::vector<std::string> encode_args(std::string_view encoder, std::string_view bitrate, const fs::path& output) {
  // The flag empty_moov puts the header box first, without samples, which is the layout that
  // index_fragmented_mp4 reads. The fragment duration is in microseconds, so 2000000 asks for 2 s.
  // Video, such as cover art, and tags are left out.
  return {"-vn",     "-map_metadata", "-1",       "-ar",           "44100",  "-ac",
          "2",       "-c:a",          std::string(encoder), "-b:a", std::string(bitrate), "-movflags",
          "empty_moov+default_base_moof", "-frag_duration", "2000000", "-f", "mp4", output.string()};
}

// Maps only the first audio stream, and overwrites a temporary file left by an earlier run.
std::vector<std::string> listening_copy_args(const fs::path& input, const fs::path& tmp, std::string_view encoder) {
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-nostats", "-v", "info", "-y", "-i", input.string(),
                                "-map", "0:a:0"};
  std::vector<std::string> encode = encode_args(encoder, "256k", tmp);
  args.insert(args.end(), encode.begin(), encode.end());
  return args;
}

// Decodes the input once and splits it: one branch is measured for loudness and true peak, the
// other leaves as mono 22050 Hz floats on standard output. 200 s of audio make 200 × 22050 × 4 =
// 17640000 bytes. The info level is needed because the stream line and the summary are read from
// the log.
std::vector<std::string> measure_args(const fs::path& input) {
  // Debian's FFmpeg 5.1 refuses framelog=quiet; verbose prints no per-frame
  // lines at -v info and the same summary.
  return {"-nostdin", "-hide_banner", "-nostats", "-v", "info", "-y", "-i", input.string(), "-filter_complex",
          "[0:a:0]asplit=2[meas][pcm];[meas]aresample=44100,ebur128=peak=true:framelog=verbose[m]", "-map", "[m]",
          "-f", "null", "-", "-map", "[pcm]", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
}

// Only errors are logged, since nothing is parsed from this run's log.
std::vector<std::string> decode_to_mono_args(const fs::path& input) {
  return {"-nostdin", "-hide_banner", "-nostats", "-v",  "error", "-i",    input.string(), "-map",
          "0:a:0",    "-ac",          "1",        "-ar", "22050", "-f",    "f32le",        "pipe:1"};
}

// ---- Runs ---------------------------------------------------------------

base::Result<MediaResult> process_media(const fs::path& ffmpeg, const fs::path& input, const CachePaths& cache,
                                        std::string_view key, base::ChildGroup* children,
                                        const SamplesReady& samples_ready) {
  std::optional<AssetFiles> files = cache.of(key);
  // Checked before any process starts or any folder is made.
  if (!files) return base::fail("not an asset key: {}", key);

  std::error_code ec;
  fs::create_directories(cache.listen(), ec);
  if (ec) return base::fail(base::system_error(ec));

  std::string encoder = probe_aac_encoder(ffmpeg);
  const fs::path& tmp = files->listening_copy_tmp;
  const fs::path& index_tmp = files->fragment_index_tmp;
  RemoveOnExit remove{{tmp, index_tmp}};

  // The encode is the long part: it runs beside the measuring run and the
  // caller's analysis. Declared after `remove`, so it is ended and reaped
  // before the temporary files go.
  BackgroundRun encode;
  VANTRY_CHECK(encode.start(ffmpeg, listening_copy_args(input, tmp, encoder), children));

  PcmSink pcm;
  // An early return from here on destroys `encode`, which kills the encoder instead of waiting for
  // it.
  FfmpegRun measured = VANTRY_TRY(
      run_ffmpeg(ffmpeg, measure_args(input), [&](std::string_view chunk) { pcm.take(chunk); }, children));
  VANTRY_CHECK(exited(measured, 4));
  // FFmpeg can succeed without giving any audio; fewer than 4 bytes is not even one sample.
  if (pcm.bytes() < 4) return base::fail("no audio decoded");

  MediaResult result;
  result.pcm_hash = pcm.hash();
  result.samples = pcm.take_samples();
  result.stream_info = parse_stream_info(measured.err);
  result.loudness = parse_loudness(measured.err);
  // Called while the encode may still be running, so the caller can use that time. The run can
  // still fail afterwards, so this call does not mean that a listening copy will exist.
  if (samples_ready) samples_ready(result.samples);

  FfmpegRun encoded = VANTRY_TRY(encode.finish());
  VANTRY_CHECK(exited(encoded, 4));

  std::vector<std::uint8_t> copy = VANTRY_TRY(base::read_file(tmp));
  result.index = VANTRY_TRY(index_fragmented_mp4(copy));
  copy = {};

  // The index goes to its own temporary file first, so a failed write
  // leaves the key's earlier files as they were.
  VANTRY_CHECK(base::write_file(index_tmp, fragment_index_json(result.index)));
  // Both files are complete before either takes its final name.
  VANTRY_CHECK(base::rename_file(tmp, files->listening_copy));
  VANTRY_CHECK(base::rename_file(index_tmp, files->fragment_index));
  result.stream_path = std::move(files->listening_copy);
  result.index_path = std::move(files->fragment_index);
  return result;
}

base::Result<std::vector<float>> decode_to_mono(const fs::path& ffmpeg, const fs::path& input,
                                                base::ChildGroup* children) {
  std::vector<float> samples;
  VANTRY_CHECK(decode_to_mono_pieces(
      ffmpeg, input, [&](std::span<const float> s) { samples.insert(samples.end(), s.begin(), s.end()); }, children));
  return samples;
}

// Pieces reach `take` as they are decoded, before the exit status is known. When this returns an
// error, the caller must discard what it has already taken.
base::Result<std::uint64_t> decode_to_mono_pieces(const fs::path& ffmpeg, const fs::path& input,
                                                  const SamplePieces& take, base::ChildGroup* children) {
  SampleReader reader;
  std::uint64_t bytes = 0;
  FfmpegRun run = VANTRY_TRY(run_ffmpeg(
      ffmpeg, decode_to_mono_args(input),
      [&](std::string_view chunk) {
        bytes += chunk.size();
        reader.take(chunk, take);
      },
      children));
  VANTRY_CHECK(exited(run, 1));
  if (bytes < 4) return base::fail("no audio decoded");
  // Counts whole samples: 88203 bytes give 22050, and the 3 bytes over are not handed on.
  return bytes / 4;
}

DecodeListeningCopy listening_copy_decoder(fs::path ffmpeg, base::ChildGroup& children) {
  // The path is the function's own copy but the group is only referenced, so the group must
  // outlive the returned function.
  return [ffmpeg = std::move(ffmpeg), &children](const fs::path& copy, const DecodedPieces& take) {
    return decode_to_mono_pieces(ffmpeg, copy, take, &children);
  };
}

// ---- Parsers ------------------------------------------------------------

Loudness parse_loudness(std::string_view text) {
  static const Pattern integrated(R"(I:\s+(-?[\d.]+|-inf) LUFS)");
  static const Pattern peak(R"(Peak:\s+(-?[\d.]+|-inf) dBFS)");
  Loudness loudness;
  // FFmpeg prints an early, empty summary before the real one.
  size_t at = text.rfind("Summary:");
  // Without a summary both values stay unset, which differs from the negative infinity that "-inf"
  // gives.
  if (at == std::string_view::npos) return loudness;
  std::string_view tail = text.substr(at);
  if (auto g = integrated.match(tail)) loudness.lufs_integrated = read_level((*g)[0]);
  if (auto g = peak.match(tail)) loudness.true_peak_db = read_level((*g)[0]);
  return loudness;
}

StreamInfo parse_stream_info(std::string_view text) {
  static const std::map<std::string_view, std::uint32_t> layouts{
      {"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"3.0", 3},       {"4.0", 4}, {"quad", 4},
      {"5.0", 5},  {"5.0(side)", 5}, {"5.1", 6}, {"5.1(side)", 6}, {"7.1", 8}};
  StreamInfo info;
  std::optional<StreamLine> line = find_stream_line(text);
  if (!line) return info;
  info.sample_rate = read_u32(line->sample_rate);
  std::string_view layout = line->layout;
  // Named layouts come from the table, so "5.1(side)" gives 6. Other text must begin with a
  // number: "6 channels" gives 6, and an unlisted name leaves the channels unset.
  if (auto it = layouts.find(layout); it != layouts.end()) {
    info.channels = it->second;
  } else {
    // The first word, as in "6 channels".
    size_t begin = 0;
    while (begin < layout.size() && white_space_at(layout.substr(begin)) > 0) begin += white_space_at(layout.substr(begin));
    size_t end = begin;
    while (end < layout.size() && white_space_at(layout.substr(end)) == 0) ++end;
    info.channels = read_u32(layout.substr(begin, end - begin));
  }
  return info;
}

// ---- Fragment index -----------------------------------------------------

base::Result<FragmentIndex> index_fragmented_mp4(std::span<const std::uint8_t> d) {
  const std::uint64_t n = d.size();
  // Follows the path to the first track's media header. A box missing anywhere along it ends in
  // the one check below, after which moov is known to exist.
  std::optional<Box> moov = find_child(d, 0, n, "moov");
  std::optional<Box> trak = find_in(d, moov, "trak");
  std::optional<Box> mdia = find_in(d, trak, "mdia");
  std::optional<Box> mdhd = find_in(d, mdia, "mdhd");
  if (!mdhd) return base::fail("not a fragmented MP4");

  VANTRY_CHECK(field_fits(*mdhd, 8, 1, "mdhd"));
  // The timescale follows two times. After 8 bytes of header and 4 of version and flags these take
  // 4 bytes each in version 0, giving 8 + 4 + 8 = 20, and 8 each in version 1, giving 28.
  std::uint64_t timescale_at = d[mdhd->start + 8] == 1 ? 28 : 20;
  VANTRY_CHECK(field_fits(*mdhd, timescale_at, 4, "mdhd"));
  const double timescale = be32(d, mdhd->start + timescale_at);

  FragmentIndex index;
  index.size = n;
  // The bytes before this offset are the initialisation part; the walk for fragments starts here
  // too.
  index.init = moov->end;
  double end_time = 0;
  std::uint64_t p = moov->end;
  while (p + 8 <= n) {
    std::uint32_t size = be32(d, p);
    if (size == 1) break;  // a 64-bit size: not supported, ends the walk
    std::uint64_t q = size == 0 ? n : p + size;
    if (type_is(d, p, "moof")) {
      // The last box may claim more than the data holds, and find_child needs an end within the
      // data.
      std::optional<Box> traf = find_child(d, p + 8, std::min(q, n), "traf");
      std::optional<Box> tfdt = find_in(d, traf, "tfdt");
      if (!tfdt) return base::fail("moof without tfdt");
      std::optional<Box> trun = find_in(d, traf, "trun");
      if (!trun) return base::fail("moof without trun");

      VANTRY_CHECK(field_fits(*tfdt, 8, 1, "tfdt"));
      // Version 1 stores the fragment's start time in 8 bytes, any other in 4.
      bool wide = d[tfdt->start + 8] == 1;
      VANTRY_CHECK(field_fits(*tfdt, 12, wide ? 8 : 4, "tfdt"));
      std::uint64_t base_time = wide ? be64(d, tfdt->start + 12) : be32(d, tfdt->start + 12);
      VANTRY_CHECK(field_fits(*trun, 12, 4, "trun"));
      std::uint32_t count = be32(d, trun->start + 12);

      double start = static_cast<double>(base_time) / timescale;
      // At a timescale of 44100 a start time of 88064 is 1.99692 s, stored as 1.997. The offset is
      // that of the moof box itself.
      index.frags.push_back(Fragment{round_millis(start), p});
      // Every sample of the run is one AAC frame of 1024 samples.
      end_time = start + static_cast<double>(count) * 1024 / timescale;
    }
    // Boxes of other types, such as the mdat that holds the audio, are stepped over by their size.
    p = q;
  }
  if (index.frags.empty()) return base::fail("no fragments");
  // The end of the last fragment, rounded only once: a start of 88064 and 86 frames at 44100 give
  // 176128 / 44100, stored as 3.994.
  index.duration = round_millis(end_time);
  return index;
}

// Writes each fragment as a pair, its start in seconds and then its byte offset, in file order.
std::string fragment_index_json(const FragmentIndex& index) {
  using base::json::integral_or_shortest;
  std::string out = "{\"mime\":";
  base::json::append_quoted(out, index.mime);
  out += fmt::format(",\"size\":{},\"init\":{},\"duration\":{},\"frags\":[", index.size, index.init,
                     integral_or_shortest(index.duration));
  for (size_t i = 0; i < index.frags.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("[{},{}]", integral_or_shortest(index.frags[i].start), index.frags[i].offset);
  }
  out += "]}";
  return out;
}

}  // namespace vantry_core
