/*
 * Tests how an audio export becomes a fragmented AAC listening copy with a JSON index, loudness,
 * stream details and mono samples. process_media uses two FFmpeg runs, one encoding the copy under
 * a temporary name and one measuring and decoding, and many tests pin how the two overlap and what
 * stays on disk when one fails. The fixture gives each test its own folder and cache, and either
 * the real FFmpeg on generated tones or a shell script that fixes the output, exit status and
 * timing. The parsers and the fragment index are then fed handwritten text and MP4 boxes built
 * byte by byte.
 */
#include "media.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/single_pass.h"
#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has the shape process_media accepts as a key: 32 lowercase hex digits, a dash and decimal
// digits. The files in the listening folder take it as their stem.
const std::string kKey = "0123456789abcdef0123456789abcdef-1234";

std::string read_text(const fs::path& p) {
  // A missing file reads as an empty string, so a later comparison fails with a message instead of
  // an exception.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The view carries its own length, so zero bytes are written too,
// which the raw sample files need.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::string text = read_text(p);
  // Converting each char to an unsigned byte keeps its bit pattern, also for 0x80 and above.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // With an error code, a folder that does not exist gives an empty set instead of throwing. Tests
  // that expect no files therefore hold whether or not the listening folder was created.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The first 32 hex digits of b3sum's digest of a file.
std::string b3sum(const fs::path& p) {
  // Needs the b3sum program to be installed. If it cannot start, the expectation below reports
  // that, and the function returns without touching the absent result.
  auto run = base::run_captured("b3sum", {"--no-names", p.string()});
  EXPECT_TRUE(run && run->status.success());
  return run ? run->out.substr(0, 32) : "";
}

class MediaTest : public ::testing::Test {
 protected:
  // Sets up paths and creates no listening folder; the test of rejected keys relies on that folder
  // being absent.
  void SetUp() override {
    dir_ = tmp_.path();
    cache_ = CachePaths(dir_ / "cache");
    listen_ = cache_.listen();
  }

  // An export made by FFmpeg's own sources, e.g. 7 s of a tone over pink noise.
  fs::path make_export(const std::string& name, const std::vector<std::string>& args) {
    fs::path out = dir_ / name;
    // -y overwrites an export of the same name and -nostdin keeps FFmpeg away from the terminal,
    // so no question can stall a test. The output path goes last, and its extension picks the
    // container and, where the arguments name none, the codec.
    std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(out.string());
    auto run = base::run_captured(ffmpeg_, all);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().display());
    return out;
  }
  // amerge joins two mono sources into one stereo stream, the tone in the first channel and the
  // noise in the second. Both get the same length and rate, so neither cuts the other short.
  fs::path tone_over_noise(const std::string& name, int seconds, int rate, const std::string& codec) {
    std::string d = std::to_string(seconds), r = std::to_string(rate);
    return make_export(name, {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + d + ":sample_rate=" + r, "-f",
                              "lavfi", "-i", "anoisesrc=d=" + d + ":c=pink:r=" + r + ":a=0.1", "-filter_complex",
                              "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]", "-c:a", codec});
  }

  // A stand-in for FFmpeg: answers the encoder probe with `encoders`; a run
  // whose last argument is the temporary listening copy, in "$last", runs
  // `encode`; any other run (measuring, decoding) runs `body`.
  fs::path fake_ffmpeg(const std::string& body, const std::string& encoders = " A..... aac   AAC",
                       const std::string& encode = "exit 0") {
    // Each script gets a folder of its own, fake-0, fake-1 and so on, because the encoder probe
    // remembers its answer per path. A reused path would bring back the encoder of an earlier
    // script.
    fs::path script = dir_ / ("fake-" + std::to_string(fakes_++)) / "ffmpeg";
    fs::create_directories(script.parent_path());
    // The loop with the empty body leaves the last argument in "$last". The encoder list sits
    // between single quotes in the script, so it must not contain one. Nothing runs after `body`,
    // so its last command sets the exit status, while `encode` is followed by exit 0 and has to
    // exit by itself to fail.
    write_text(script, "#!/bin/sh\nif [ \"$2\" = \"-encoders\" ]; then printf '%s\\n' '" + encoders +
                           "'; exit 0; fi\nfor last; do :; done\ncase \"$last\" in *.tmp.m4a)\n" + encode +
                           "\nexit 0;;\nesac\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  // Takes the measuring run first and the encode second, and always offers the plain aac encoder.
  fs::path fake_media(const std::string& measure, const std::string& encode) {
    return fake_ffmpeg(measure, " A..... aac   AAC", encode);
  }

  vantry_test::TempDir tmp_;
  fs::path dir_;
  CachePaths cache_;
  fs::path listen_;
  fs::path ffmpeg_ = locate_ffmpeg(std::nullopt);
  int fakes_ = 0;
};

// ---- The real FFmpeg ------------------------------------------------------

TEST_F(MediaTest, MakesTheListeningCopyIndexLoudnessAndSamples) {
  fs::path input = tone_over_noise("mix.wav", 7, 44100, "pcm_s16le");
  auto media = process_media(ffmpeg_, input, cache_, kKey);
  ASSERT_TRUE(media) << media.error().display();

  EXPECT_EQ(media->stream_path, listen_ / (kKey + ".m4a"));
  EXPECT_EQ(media->index_path, listen_ / (kKey + ".json"));
  // The set is exact, so it also shows that the temporary copy is gone once the run succeeds.
  EXPECT_EQ(names_in(listen_), (std::set<std::string>{kKey + ".m4a", kKey + ".json"}));
  EXPECT_EQ(media->stream_info.sample_rate, 44100u);
  EXPECT_EQ(media->stream_info.channels, 2u);

  // 2-second fragments from the start, ending where the audio ends.
  const FragmentIndex& index = media->index;
  EXPECT_EQ(index.mime, "audio/mp4; codecs=\"mp4a.40.2\"");
  EXPECT_EQ(index.size, fs::file_size(media->stream_path));
  // Seven seconds cut every two seconds give fragments at about 0, 2, 4 and 6, the last one about
  // a second long.
  ASSERT_EQ(index.frags.size(), 4u);
  EXPECT_EQ(index.frags[0].start, 0);
  // init is the number of bytes before the first fragment, so the first offset has to equal it.
  EXPECT_EQ(index.frags[0].offset, index.init);
  for (size_t i = 1; i < index.frags.size(); ++i) {
    // Cuts fall on whole AAC frames of 1024 samples, about 23 ms at 44100 Hz, so a fragment rarely
    // lasts exactly 2 seconds; 0.05 leaves room for two frames.
    EXPECT_NEAR(index.frags[i].start - index.frags[i - 1].start, 2.0, 0.05) << i;
    EXPECT_GT(index.frags[i].offset, index.frags[i - 1].offset);
  }
  EXPECT_NEAR(index.duration, 7.0, 0.05);

  // The file on disk is the index of the copy on disk.
  auto reread = index_fragmented_mp4(read_bytes(media->stream_path));
  ASSERT_TRUE(reread) << reread.error().display();
  EXPECT_EQ(*reread, index);
  EXPECT_EQ(read_text(media->index_path), fragment_index_json(index));

  // Loudness as FFmpeg's own meter measures the same file.
  auto meter = base::run_captured(ffmpeg_, {"-nostdin", "-nostats", "-i", input.string(), "-af",
                                            "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
  ASSERT_TRUE(meter && meter->status.success());
  // The input is already at 44100 Hz, so the resampling in front of the pipeline's own meter
  // changes nothing and the two readings can be compared.
  Loudness expected = parse_loudness(meter->err);
  ASSERT_TRUE(expected.lufs_integrated && expected.true_peak_db);
  ASSERT_TRUE(media->loudness.lufs_integrated && media->loudness.true_peak_db);
  EXPECT_NEAR(*media->loudness.lufs_integrated, *expected.lufs_integrated, 0.05);
  EXPECT_NEAR(*media->loudness.true_peak_db, *expected.true_peak_db, 0.05);
  // Wide bounds that catch both runs agreeing on a meaningless value, such as the -70 LUFS of the
  // dummy summary FFmpeg may print first.
  EXPECT_LT(*media->loudness.lufs_integrated, -10);
  EXPECT_GT(*media->loudness.lufs_integrated, -40);

  // Mono at 22050 Hz for the whole file, hashed over exactly those bytes.
  EXPECT_EQ(media->samples.size(), 7u * 22050);
  fs::path raw = dir_ / "samples.f32";
  // Writes the floats as they lie in memory, four bytes each, because the hash is taken over the
  // raw samples and not over text.
  write_text(raw, std::string_view(reinterpret_cast<const char*>(media->samples.data()), media->samples.size() * 4));
  EXPECT_EQ(media->pcm_hash, b3sum(raw));

  // Decoding the same file on its own gives the same samples.
  auto decoded = decode_to_mono(ffmpeg_, input);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, media->samples);

  // The copy is 44.1 kHz stereo AAC and decodes again to about the same length.
  auto probe = base::run_captured(ffmpeg_, {"-hide_banner", "-i", media->stream_path.string()});
  ASSERT_TRUE(probe);
  EXPECT_THAT(probe->err, HasSubstr("Audio: aac (LC)"));
  StreamInfo copy_info = parse_stream_info(probe->err);
  EXPECT_EQ(copy_info.sample_rate, 44100u);
  EXPECT_EQ(copy_info.channels, 2u);
  auto from_copy = decode_to_mono(ffmpeg_, media->stream_path);
  ASSERT_TRUE(from_copy) << from_copy.error().display();
  // AAC works in whole frames and may pad the ends, so the length need not match exactly. 2048
  // samples are about 93 ms at 22050 Hz.
  EXPECT_NEAR(static_cast<double>(from_copy->size()), 7.0 * 22050, 2048);
}

TEST_F(MediaTest, AnyInputBecomesAStereo44100Copy) {
  struct Case {
    std::string name;
    int rate;
    std::vector<std::string> args;
    // The channel count of the source, as stream_info reports it. The copy has 2 channels whatever
    // the source had, which is checked separately.
    std::uint32_t channels;
  };
  std::vector<Case> cases{
      {"mono48k.flac", 48000,
       {"-f", "lavfi", "-i", "sine=frequency=220:duration=3:sample_rate=48000", "-c:a", "flac"}, 1},
      {"stereo22k.aiff", 22050,
       {"-f", "lavfi", "-i", "sine=frequency=220:duration=3:sample_rate=22050", "-ac", "2", "-c:a", "pcm_s16be"}, 2},
      // A name that is not UTF-8 (Latin-1 "é"), which FFmpeg echoes in its output.
      {"caf\xE9 mix.wav", 44100, {"-f", "lavfi", "-i", "sine=frequency=220:duration=3:sample_rate=44100"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path input = make_export(c.name, c.args);
    // The cases share one key, so each run also has to replace the copy and index of the one
    // before.
    auto media = process_media(ffmpeg_, input, cache_, kKey);
    ASSERT_TRUE(media) << media.error().display();
    EXPECT_EQ(media->stream_info.sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(media->stream_info.channels, c.channels);
    EXPECT_TRUE(media->loudness.lufs_integrated && media->loudness.true_peak_db);
    // Three seconds cut every two seconds give fragments at about 0 and 2.
    EXPECT_EQ(media->index.frags.size(), 2u);
    EXPECT_NEAR(media->index.duration, 3.0, 0.05);
    // 3 × 22050 is 66150; one sample of slack allows for rounding when 48000 Hz is converted down.
    EXPECT_NEAR(static_cast<double>(media->samples.size()), 3.0 * 22050, 1);
    auto probe = base::run_captured(ffmpeg_, {"-hide_banner", "-i", media->stream_path.string()});
    ASSERT_TRUE(probe);
    StreamInfo copy = parse_stream_info(probe->err);
    EXPECT_EQ(copy.sample_rate, 44100u);
    EXPECT_EQ(copy.channels, 2u);
  }
}

// One decode split three ways in a single FFmpeg run makes the same listening
// copy, loudness, stream line and samples as the two runs, byte for byte.
TEST_F(MediaTest, TwoRunsMakeWhatOneSplitRunMakes) {
  // The bar separates the expressions of the two channels: 220 Hz with a little noise, and 331 Hz.
  // d=5 makes it five seconds, and each case appends its sample rate after the final "s=".
  const std::string tones = "aevalsrc=0.3*sin(2*PI*220*t)+0.05*random(0)|0.2*sin(2*PI*331*t):d=5:s=";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases{
      {"stereo44.wav", {"-f", "lavfi", "-i", tones + "44100", "-c:a", "pcm_s16le"}},
      {"stereo48.wav", {"-f", "lavfi", "-i", tones + "48000", "-c:a", "pcm_s24le"}},
      {"mono48.flac", {"-f", "lavfi", "-i", tones + "48000", "-ac", "1"}},
      {"stereo44.flac", {"-f", "lavfi", "-i", tones + "44100"}},
      {"stereo44.mp3", {"-f", "lavfi", "-i", tones + "44100", "-b:a", "192k"}},
      {"mono44.mp3", {"-f", "lavfi", "-i", tones + "44100", "-ac", "1"}},
      {"stereo48.m4a", {"-f", "lavfi", "-i", tones + "48000", "-c:a", "aac"}},
      {"mono44.m4a", {"-f", "lavfi", "-i", tones + "44100", "-ac", "1", "-c:a", "aac"}},
      {"mono44.aiff", {"-f", "lavfi", "-i", tones + "44100", "-ac", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path input = make_export(c.name, c.args);
    fs::path single_copy = dir_ / "single.m4a";
    // The single run is given the encoder the pipeline would pick for this FFmpeg; with another
    // one the copies could not match byte for byte.
    const std::vector<std::string> single =
        vantry_test::single_pass_args(input, single_copy, probe_aac_encoder(ffmpeg_));
    auto expected = base::run_captured(ffmpeg_, single);
    ASSERT_TRUE(expected && expected->status.success()) << (expected ? expected->err : expected.error().display());
    fs::path pcm = dir_ / "single.f32";
    write_text(pcm, expected->out);

    auto media = process_media(ffmpeg_, input, cache_, kKey);
    ASSERT_TRUE(media) << media.error().display();
    EXPECT_EQ(read_bytes(media->stream_path), read_bytes(single_copy));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(media->samples.data()), media->samples.size() * 4),
              expected->out);
    EXPECT_EQ(media->pcm_hash, b3sum(pcm));
    Loudness loudness = parse_loudness(expected->err);
    ASSERT_TRUE(loudness.lufs_integrated && loudness.true_peak_db);
    // Compared without a tolerance, since both sides are parsed from figures that FFmpeg printed.
    EXPECT_EQ(media->loudness.lufs_integrated, loudness.lufs_integrated);
    EXPECT_EQ(media->loudness.true_peak_db, loudness.true_peak_db);
    StreamInfo info = parse_stream_info(expected->err);
    ASSERT_TRUE(info.sample_rate && info.channels);
    EXPECT_EQ(media->stream_info.sample_rate, info.sample_rate);
    EXPECT_EQ(media->stream_info.channels, info.channels);
    // The index is worked out anew from the single run's copy, so the JSON on disk is checked
    // against a source that process_media did not write.
    auto index = index_fragmented_mp4(read_bytes(single_copy));
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(read_text(media->index_path), fragment_index_json(*index));
  }
}

// FFmpeg prints a file's tags before its stream line: a title of a thousand
// lines that each look like the start of a stream line, with no comma to
// finish one, must not stall the run (a backtracking match took minutes).
TEST_F(MediaTest, TagsThatMimicStreamLinesStillGiveTheStream) {
  std::string title;
  // Each line is 20 characters of prefix and 40 letters, so the title is 60000 characters plus 999
  // line breaks.
  for (int i = 0; i < 1000; ++i) title.append(i ? "\n" : "").append("Stream #0:0: Audio: ").append(40, 'a');
  fs::path input = make_export("crafted.flac", {"-f", "lavfi", "-i", "sine=frequency=220:duration=1:sample_rate=48000",
                                                "-ac", "2", "-metadata", "title=" + title, "-c:a", "flac"});
  auto media = process_media(ffmpeg_, input, cache_, kKey);
  ASSERT_TRUE(media) << media.error().display();
  // These values stand in the real stream line alone. Settling on a line of the title would leave
  // both of them without a value.
  EXPECT_EQ(media->stream_info.sample_rate, 48000u);
  EXPECT_EQ(media->stream_info.channels, 2u);
}

TEST_F(MediaTest, SilenceMeasuresNoTruePeak) {
  fs::path input = make_export("silence.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "3"});
  auto media = process_media(ffmpeg_, input, cache_, kKey);
  ASSERT_TRUE(media) << media.error().display();
  ASSERT_TRUE(media->loudness.true_peak_db);
  // Digital silence has a peak of zero, which is minus infinity in decibels. The value has to be
  // present and infinite; an absent one would mean that no peak was read.
  EXPECT_EQ(*media->loudness.true_peak_db, -INFINITY);
  EXPECT_EQ(media->samples.size(), 3u * 22050);
}

TEST_F(MediaTest, UndecodableInputFailsWithFfmpegsWordsAndLeavesNoFiles) {
  // Made by hand because the old files have to be there before the first run.
  fs::create_directories(listen_);
  // An earlier good run for the key stays as it was.
  write_text(listen_ / (kKey + ".m4a"), "old copy");
  write_text(listen_ / (kKey + ".json"), "old index");

  fs::path garbage = dir_ / "garbage.wav";
  write_text(garbage, "this is not audio at all, just some text that happens to end in .wav\n");
  // A picture is a readable file without an audio stream, so it fails when the stream is selected,
  // whereas the garbage file fails when it is opened.
  fs::path picture = make_export("picture.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"});

  struct Case {
    fs::path input;
    std::string words;
    // decode_to_mono quotes the last line of FFmpeg's output and process_media joins the last few,
    // so the words to look for may differ between the two.
    std::string last_line;
  };
  for (const Case& c : {Case{garbage, "Invalid data found when processing input", "Invalid data found"},
                        Case{picture, "matches no streams", "add a trailing '?' to the map"}}) {
    SCOPED_TRACE(c.input.filename().string());
    auto media = process_media(ffmpeg_, c.input, cache_, kKey);
    ASSERT_FALSE(media);
    EXPECT_THAT(media.error().display(), StartsWith("ffmpeg exited 1: "));
    EXPECT_THAT(media.error().display(), HasSubstr(c.words));
    // The old pair is still there and no temporary copy is beside it: a failed run cleans up its
    // own file and replaces nothing.
    EXPECT_EQ(names_in(listen_), (std::set<std::string>{kKey + ".m4a", kKey + ".json"}));
    EXPECT_EQ(read_text(listen_ / (kKey + ".m4a")), "old copy");
    EXPECT_EQ(read_text(listen_ / (kKey + ".json")), "old index");

    auto decoded = decode_to_mono(ffmpeg_, c.input);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().display(), StartsWith("ffmpeg exited 1: "));
    EXPECT_THAT(decoded.error().display(), HasSubstr(c.last_line));
  }
}

TEST_F(MediaTest, AMissingExecutableFailsToStart) {
  fs::path input = tone_over_noise("mix.wav", 1, 44100, "pcm_s16le");
  // Neither the program nor its folder exists, so the run fails before there is an exit status.
  // The message then carries the path and the system's reason instead of FFmpeg's words.
  fs::path missing = dir_ / "no" / "ffmpeg";
  auto media = process_media(missing, input, cache_, kKey);
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().display(), "starting ffmpeg (" + missing.string() + "): No such file or directory");
  EXPECT_EQ(names_in(listen_), std::set<std::string>{});

  auto decoded = decode_to_mono(missing, input);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "starting ffmpeg (" + missing.string() + "): No such file or directory");
}

TEST_F(MediaTest, KeysThatAreNotAssetKeysNameNoFile) {
  // This file is never created. The key has to be refused before the input is opened, or the error
  // would be about the input.
  fs::path input = dir_ / "unused.wav";
  // The key becomes part of a file name, so the whole string must fit. In order, these climb out
  // of the folder, use capital hex digits, lack the number, add an extension, add a slash, are
  // empty, and have 31 hex digits instead of 32.
  for (std::string key : {"../escape", "0123456789ABCDEF0123456789abcdef-1", "0123456789abcdef0123456789abcdef-",
                          "0123456789abcdef0123456789abcdef-1.m4a", "0123456789abcdef0123456789abcdef-1/x", "",
                          "0123456789abcdef0123456789abcde-12"}) {
    SCOPED_TRACE(key);
    auto media = process_media(ffmpeg_, input, cache_, key);
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().display(), "not an asset key: " + key);
  }
  // A refused key does not even get the listening folder created.
  EXPECT_FALSE(fs::exists(listen_));
}

// ---- A stand-in FFmpeg for exact arguments and failures -----------------

TEST_F(MediaTest, RunsTheExactCommandLines) {
  // Each run logs its arguments to its own file, since the two run at the same time and a shared
  // log could mix them.
  fs::path log = dir_ / "args.txt", encode_log = dir_ / "encode-args.txt";
  // The measuring run fails, which ends the encode at once: it waits (up to
  // 10 s) for the encode's log, which appears whole by a rename.
  fs::path ffmpeg = fake_ffmpeg(
      "i=0; while [ ! -e '" + encode_log.string() + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; " +
          "printf '%s\\n' \"$@\" > '" + log.string() + "'",
      " A..... aac_at  AAC (AudioToolbox)",
      "printf '%s\\n' \"$@\" > '" + encode_log.string() + ".part' && mv '" + encode_log.string() + ".part' '" +
          encode_log.string() + "'");
  // The space shows that the path travels as one argument and is not split by a shell.
  fs::path input = dir_ / "in put.wav";
  fs::path tmp = listen_ / (kKey + ".tmp.m4a");
  // Builds the same text as the script's printf, one argument per line, so an argument with a
  // space stays on a single line.
  auto lines = [](const std::vector<std::string>& args) {
    std::string joined;
    for (const std::string& a : args) joined += a + "\n";
    return joined;
  };

  auto media = process_media(ffmpeg, input, cache_, kKey);
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().display(), "no audio decoded");
  std::vector<std::string> encode{"-nostdin", "-hide_banner", "-nostats", "-v", "info", "-y", "-i", input.string(),
                                  "-map", "0:a:0", "-vn", "-map_metadata", "-1", "-ar", "44100", "-ac", "2", "-c:a",
                                  "aac_at", "-b:a", "256k", "-movflags", "empty_moov+default_base_moof",
                                  "-frag_duration", "2000000", "-f", "mp4", tmp.string()};
  // One decode feeds two branches. [meas] goes through the meter into a null output and leaves its
  // summary on standard error, while [pcm] leaves as mono floats on standard output.
  std::vector<std::string> measure{
      "-nostdin", "-hide_banner", "-nostats", "-v", "info", "-y", "-i", input.string(), "-filter_complex",
      "[0:a:0]asplit=2[meas][pcm];[meas]aresample=44100,ebur128=peak=true:framelog=verbose[m]",
      "-map", "[m]", "-f", "null", "-", "-map", "[pcm]", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
  EXPECT_EQ(read_text(encode_log), lines(encode));
  EXPECT_EQ(read_text(log), lines(measure));
  EXPECT_EQ(listening_copy_args(input, tmp, "aac_at"), encode);
  EXPECT_EQ(measure_args(input), measure);
  // The first ten entries, "-nostdin" to "0:a:0", are the global options, the input and the stream
  // choice. encode_args gives what follows, from "-vn" on.
  EXPECT_EQ(encode_args("aac_at", "256k", tmp), std::vector<std::string>(encode.begin() + 10, encode.end()));

  auto decoded = decode_to_mono(ffmpeg, input);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "no audio decoded");
  std::vector<std::string> decode{"-nostdin", "-hide_banner", "-nostats", "-v", "error", "-i", input.string(), "-map",
                                  "0:a:0", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
  // The decode's last argument is "pipe:1", so the script takes its non-encode branch and
  // overwrites the measuring log, which is why that log had to be compared earlier. The encode log
  // already exists, so the script's wait ends at once.
  EXPECT_EQ(read_text(log), lines(decode));
  EXPECT_EQ(decode_to_mono_args(input), decode);
}

TEST_F(MediaTest, FailedRunsQuoteTheEndOfFfmpegsErrorOutput) {
  struct Case {
    std::string body;
    std::string media_error;
    std::string decode_error;
  };
  // Of the five lines a to e, process_media keeps the last four, joined by " | ", and
  // decode_to_mono keeps e. The carriage return after b is dropped, a byte that is not UTF-8
  // becomes U+FFFD, and a killed run names its signal in place of an exit status.
  std::vector<Case> cases{
      {"printf 'a\\nb\\r\\nc\\nd\\ne\\n' >&2; exit 1", "ffmpeg exited 1: b | c | d | e", "ffmpeg exited 1: e"},
      {"printf 'only' >&2; exit 255", "ffmpeg exited 255: only", "ffmpeg exited 255: only"},
      {"exit 2", "ffmpeg exited 2: ", "ffmpeg exited 2: "},
      {"printf 'bad \\377 byte\\n' >&2; exit 1", "ffmpeg exited 1: bad \uFFFD byte", "ffmpeg exited 1: bad \uFFFD byte"},
      {"printf 'x\\ndying\\n' >&2; kill -9 $$", "ffmpeg exited signal 9: x | dying", "ffmpeg exited signal 9: dying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // "samples!" is eight bytes, two whole floats, so these runs do deliver audio before they
    // fail. The exit status has to win over samples that look usable.
    fs::path ffmpeg = fake_ffmpeg("printf 'samples!' ; " + c.body);
    auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey);
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().display(), c.media_error);
    EXPECT_EQ(names_in(listen_), std::set<std::string>{});
    auto decoded = decode_to_mono(ffmpeg, dir_ / "in.wav");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), c.decode_error);

    // The same failure of the encode, after the measuring run succeeded and
    // its samples were handed over, after a partial copy was written.
    bool handed = false;
    media = process_media(fake_media("printf 'samples!'", "printf 'partial' > \"$last\"; " + c.body), dir_ / "in.wav",
                          cache_, kKey, nullptr, [&](std::span<const float>) { handed = true; });
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().display(), c.media_error);
    // The samples were handed over although the whole call then failed, so a caller must be ready
    // to drop what it made from them.
    EXPECT_TRUE(handed);
    EXPECT_EQ(names_in(listen_), std::set<std::string>{});
  }
}

// A failed measuring run ends the encode at once rather than waiting for it,
// and its words win over the killed encode's.
TEST_F(MediaTest, AFailedMeasuringRunEndsTheEncode) {
  // The measuring script waits for this file to have content, so the encode is surely running when
  // the failure comes. exec lets sleep take over the shell's process, so the number in the file is
  // that of the process to be ended.
  fs::path pid_file = dir_ / "encode.pid";
  fs::path ffmpeg = fake_media("while [ ! -s '" + pid_file.string() + "' ]; do sleep 0.01; done; echo broken >&2; exit 1",
                               "echo $$ > '" + pid_file.string() + "'; : > \"$last\"; exec sleep 100");
  bool handed = false;
  auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey, nullptr, [&](std::span<const float>) { handed = true; });
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().display(), "ffmpeg exited 1: broken");
  // Samples are held back until the measuring run has succeeded; here it failed, so the callback
  // is not called.
  EXPECT_FALSE(handed);
  EXPECT_EQ(names_in(listen_), std::set<std::string>{});
  const pid_t encode = std::stoi(read_text(pid_file));
  // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
  // waited for would still count, so this also shows that it was collected.
  EXPECT_NE(::kill(encode, 0), 0) << "the encode still runs";
}

// The samples reach the caller while the listening copy is still being
// encoded: this encode finishes only once the caller has seen them.
TEST_F(MediaTest, SamplesArriveBeforeTheEncodeEnds) {
  // A real copy is needed because the result must pass the indexing at the end. It goes into a
  // separate cache folder, so cache_ holds nothing before the run under test.
  auto made =
      process_media(ffmpeg_, tone_over_noise("mix.wav", 3, 44100, "pcm_s16le"), CachePaths(dir_ / "real"), kKey);
  ASSERT_TRUE(made) << made.error().display();
  fs::path seen = dir_ / "seen";
  // The four octal bytes are 00 00 80 3f, the little-endian float 1.0. The encode waits for the
  // "seen" file for about 2000 turns of 10 ms and then exits 3, so samples that came too late
  // would fail the test instead of hanging it.
  fs::path ffmpeg = fake_media("printf '\\000\\000\\200\\077'",
                               "i=0; while [ ! -e '" + seen.string() + "' ]; do i=$((i+1)); "
                               "[ $i -gt 2000 ] && exit 3; sleep 0.01; done; cp '" + made->stream_path.string() +
                               "' \"$last\"");
  std::vector<float> handed;
  auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey, nullptr, [&](std::span<const float> samples) {
    handed.assign(samples.begin(), samples.end());
    // Creating the file releases the encode, so it comes after the samples have been copied out of
    // the span.
    write_text(seen, "");
  });
  ASSERT_TRUE(media) << media.error().display();
  EXPECT_THAT(handed, ElementsAre(1.0f));
  EXPECT_EQ(media->samples, handed);
  EXPECT_EQ(read_bytes(media->stream_path), read_bytes(made->stream_path));
}

TEST_F(MediaTest, GarbageListeningCopyIsNotKept) {
  // Both scripts exit 0, so nothing but the indexing of the copy can turn this into a failure.
  fs::path ffmpeg = fake_media("printf 'samples!'", "printf 'garbage garbage garbage' > \"$last\"");
  auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey);
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().display(), "not a fragmented MP4");
  EXPECT_EQ(names_in(listen_), std::set<std::string>{});
}

TEST_F(MediaTest, ReadsWhateverTheRunLeft) {
  // A real listening copy stands in for FFmpeg's; stdout carries 7 bytes.
  auto made =
      process_media(ffmpeg_, tone_over_noise("mix.wav", 3, 44100, "pcm_s16le"), CachePaths(dir_ / "real"), kKey);
  ASSERT_TRUE(made) << made.error().display();
  fs::path real = made->stream_path;
  fs::path err = dir_ / "err.txt";
  // The stream line has to give 96000 Hz and, from "5.1(side)", 6 channels. The first summary is a
  // dummy with -70.0 and -inf; the second holds the values to be returned.
  write_text(err,
             "Input #0, wav, from 'x.wav':\n  Stream #0:0: Audio: pcm_s24le ([1][0][0][0] / 0x0001), 96000 Hz, "
             "5.1(side), s32 (24 bit), 13824 kb/s\n[Parsed_ebur128_2 @ 0x1] Summary:\n\n  Integrated loudness:\n"
             "    I:         -70.0 LUFS\n  True peak:\n    Peak:       -inf dBFS\n"
             "[Parsed_ebur128_2 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -14.2 LUFS\n"
             "    Threshold: -24.3 LUFS\n\n  True peak:\n    Peak:       -0.8 dBFS\n");
  fs::path seven = dir_ / "seven.bin";
  const char bytes[7] = {0, 0, static_cast<char>(0x80), 0x3f, 1, 2, 3};  // 1.0f, then 3 stray bytes
  write_text(seven, std::string_view(bytes, 7));
  // The bytes and the log text go through files and cat, so neither needs quoting inside the
  // script.
  fs::path ffmpeg = fake_media("cat '" + seven.string() + "'; cat '" + err.string() + "' >&2",
                               "cp '" + real.string() + "' \"$last\"");

  auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey);
  ASSERT_TRUE(media) << media.error().display();
  EXPECT_THAT(media->samples, ElementsAre(1.0f));
  // The hash covers all seven bytes of the output, including the three at the end that make no
  // whole sample.
  EXPECT_EQ(media->pcm_hash, b3sum(seven));
  EXPECT_EQ(media->stream_info.sample_rate, 96000u);
  EXPECT_EQ(media->stream_info.channels, 6u);
  EXPECT_EQ(media->loudness.lufs_integrated, -14.2);
  EXPECT_EQ(media->loudness.true_peak_db, -0.8);
  EXPECT_EQ(read_bytes(media->stream_path), read_bytes(real));
  EXPECT_EQ(names_in(listen_), (std::set<std::string>{kKey + ".m4a", kKey + ".json"}));

  auto decoded = decode_to_mono(fake_ffmpeg("cat '" + seven.string() + "'"), dir_ / "in.wav");
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_THAT(*decoded, ElementsAre(1.0f));
  // Samples split across separate writes of the pipe.
  auto split = decode_to_mono(
      fake_ffmpeg("printf '\\000\\000'; sleep 0.1; printf '\\200\\077\\000'; sleep 0.1; printf '\\000\\000\\300'"),
      dir_ / "in.wav");
  ASSERT_TRUE(split) << split.error().display();
  // The three writes carry 2, 3 and 3 bytes: 00 00, then 80 3f 00, then 00 00 c0. The first ends
  // in the middle of a sample and the second one byte into the next, so the reader must carry
  // partial samples over to get 1.0 and -2.0.
  EXPECT_THAT(*split, ElementsAre(1.0f, -2.0f));
  auto three = decode_to_mono(fake_ffmpeg("printf 'abc'"), dir_ / "in.wav");
  // Three bytes are less than one float, so the run exits 0 but counts as having given no audio.
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().display(), "no audio decoded");
}

TEST_F(MediaTest, StoppingTheGroupEndsARunningFfmpeg) {
  fs::path measuring = dir_ / "measuring.pid", encoding = dir_ / "encoding.pid";
  fs::path ffmpeg = fake_media("printf 'working\\n' >&2; echo $$ > '" + measuring.string() + "'; exec sleep 100",
                               ": > \"$last\"; echo $$ > '" + encoding.string() + "'; exec sleep 100");
  base::ChildGroup children;
  // The group has to be stopped from another thread, because process_media blocks until its runs
  // end. The size is checked as well as the name, since the shell creates the file before echo
  // fills it.
  std::thread stopper([&] {
    while (!fs::exists(measuring) || !fs::exists(encoding) || fs::file_size(measuring) == 0 ||
           fs::file_size(encoding) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    children.stop();
  });
  auto media = process_media(ffmpeg, dir_ / "in.wav", cache_, kKey, &children);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the whole program.
  stopper.join();
  ASSERT_FALSE(media);
  // Both runs die of the same signal, and the quoted word is the measuring run's.
  EXPECT_EQ(media.error().display(), "ffmpeg exited signal 9: working");
  EXPECT_EQ(names_in(listen_), std::set<std::string>{});
  // Neither process may still exist, which shows that the stop reached the encode as well as the
  // measuring run.
  for (const fs::path& pid : {measuring, encoding}) EXPECT_NE(::kill(std::stoi(read_text(pid)), 0), 0) << pid;

  // Later runs in a stopped group do not start.
  auto decoded = decode_to_mono(ffmpeg, dir_ / "in.wav", &children);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "starting ffmpeg (" + ffmpeg.string() + "): stopped");
}

// ---- Finding FFmpeg and its encoder ------------------------------------

TEST_F(MediaTest, ProbesTheEncoderOncePerPath) {
  struct Case {
    std::string listing;
    std::string encoder;
  };
  // aac_at has to stand as a word of its own: "xaac_at", "aac_atx" and "libaac_at" merely contain
  // it and fall back to aac. In the last case a no-break space and an ideographic space count as
  // separators. That literal is split in two because the hex escape would otherwise swallow the
  // "aac" that follows it.
  std::vector<Case> cases{
      {" A..... aac_at               AAC (Apple AudioToolbox)", "aac_at"},
      {" A..... aac                  AAC (Advanced Audio Coding)", "aac"},
      {" A..... xaac_at aac_atx libaac_at", "aac"},
      {"\xC2\xA0" "aac_at\xE3\x80\x80", "aac_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(probe_aac_encoder(fake_ffmpeg("exit 1", c.listing)), c.encoder);
  }
  // Holds where the installed FFmpeg has no AudioToolbox encoder, which exists on macOS alone.
  EXPECT_EQ(probe_aac_encoder(ffmpeg_), "aac");

  // A probe that cannot start answers "aac", and that answer stays.
  fs::path later = dir_ / "later" / "ffmpeg";
  EXPECT_EQ(probe_aac_encoder(later), "aac");
  fs::create_directories(later.parent_path());
  // Now a script that does offer aac_at stands at the path probed before, yet the remembered
  // answer has to stay.
  fs::copy_file(fake_ffmpeg("exit 0", "aac_at"), later);
  ::chmod(later.c_str(), 0755);
  EXPECT_EQ(probe_aac_encoder(later), "aac");
  // Paths compare component by component.
  EXPECT_EQ(probe_aac_encoder((dir_ / "later").string() + "//ffmpeg"), "aac");
  // The same kind of script at a new path does answer aac_at, so the "aac" above came from the
  // remembered probe and not from the script.
  EXPECT_EQ(probe_aac_encoder(fake_ffmpeg("exit 0", "aac_at")), "aac_at");
}

TEST_F(MediaTest, LocatesFfmpegInOrder) {
  auto make = [&](const fs::path& p, bool executable) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  };
  fs::path exe_dir = dir_ / "app";
  fs::path beside = make(exe_dir / "ffmpeg", true);
  fs::path plain = make(dir_ / "plain" / "ffmpeg", false);
  fs::path good = make(dir_ / "good" / "ffmpeg", true);
  fs::create_directories(dir_ / "folder" / "ffmpeg");
  fs::create_directories(dir_ / "empty-app");
  // Empty entries stand at the start, in the middle and at the end. Between them come a folder
  // that does not exist, one where "ffmpeg" is itself a folder, one where it is not executable,
  // and at last the good one.
  std::string path_var = "::" + (dir_ / "none").string() + ":" + (dir_ / "folder").string() + "::" +
                         (dir_ / "plain").string() + ":" + (dir_ / "good").string() + ":";

  struct Case {
    std::string what;
    // Filled in the order of the search: the override, the value from the environment, the
    // program's own folder and the PATH.
    FfmpegSearch search;
    fs::path expected;
  };
  // An override or environment value is taken as it stands, even if nothing is there, but an empty
  // environment value counts as none. Beside the program and along the PATH only an executable
  // file is accepted, and when none is found the answer is the bare name "ffmpeg".
  std::vector<Case> cases{
      {"override", {fs::path("/my/ffmpeg"), "/env/ffmpeg", exe_dir, path_var}, "/my/ffmpeg"},
      {"environment, unchecked", {std::nullopt, "/env/missing", exe_dir, path_var}, "/env/missing"},
      {"empty environment ignored", {std::nullopt, "", exe_dir, path_var}, beside},
      {"PATH: missing, folder, empty and non-executable passed over",
       {std::nullopt, std::nullopt, dir_ / "empty-app", path_var}, good},
      {"folder beside the program passed over", {std::nullopt, std::nullopt, dir_ / "folder", path_var}, good},
      {"bare name", {std::nullopt, std::nullopt, dir_ / "empty-app", (dir_ / "plain").string()}, "ffmpeg"},
      {"nothing to go on", {}, "ffmpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(locate_ffmpeg_in(c.search), c.expected) << c.what;
  EXPECT_EQ(locate_ffmpeg(fs::path("/given")), "/given");
}

// ---- Parsers ------------------------------------------------------------

TEST(ParseLoudnessTest, ReadsTheLastSummary) {
  // As FFmpeg 5.1 prints it: an early dummy summary, then the real one.
  const std::string two =
      "[Parsed_ebur128_2 @ 0x55f71d6c5dc0] Summary:\n\n  Integrated loudness:\n    I:         -70.0 LUFS\n"
      "    Threshold:   0.0 LUFS\n\n  True peak:\n    Peak:       -inf dBFS\nStream mapping:\n"
      "size=     137kB time=00:00:05.01 bitrate= 223.1kbits/s speed=20.6x\n"
      "[Parsed_ebur128_2 @ 0x55f71d6c29c0] Summary:\n\n  Integrated loudness:\n    I:         -21.8 LUFS\n"
      "    Threshold: -31.8 LUFS\n\n  Loudness range:\n    LRA:         0.0 LU\n\n  True peak:\n"
      "    Peak:      -21.1 dBFS\n[aac @ 0x55f71d6b1c40] Qavg: 60766.586\n";
  Loudness last = parse_loudness(two);
  EXPECT_EQ(last.lufs_integrated, -21.8);
  EXPECT_EQ(last.true_peak_db, -21.1);

  // Cut before "Stream mapping", the text has just the dummy summary, whose values are then
  // returned like any others.
  Loudness dummy = parse_loudness(two.substr(0, two.find("Stream mapping")));
  EXPECT_EQ(dummy.lufs_integrated, -70.0);
  EXPECT_EQ(dummy.true_peak_db, -INFINITY);

  struct Case {
    std::string text;
    std::optional<double> lufs;
    std::optional<double> peak;
  };
  // Nothing is read without a "Summary:" first. Each value stands on its own, so a missing peak
  // leaves the loudness in place. "-inf" is a value, while ".", "1.2.3" and a number run together
  // with its unit are none.
  std::vector<Case> cases{
      {"Summary:\n I:  -inf LUFS\n Peak:  -inf dBFS", -INFINITY, -INFINITY},
      {"Summary:\n I:   -9.5 LUFS\n", -9.5, std::nullopt},
      {"Summary:\n I:   3 LUFS\n Peak:\t0.0 dBFS", 3.0, 0.0},
      {"I: -9.5 LUFS\nPeak: -1.0 dBFS", std::nullopt, std::nullopt},
      {"Summary:\n I:   . LUFS\n Peak:  1.2.3 dBFS", std::nullopt, std::nullopt},
      {"Summary:\n I:   -12.0LUFS\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Loudness l = parse_loudness(c.text);
    EXPECT_EQ(l.lufs_integrated, c.lufs) << c.text;
    EXPECT_EQ(l.true_peak_db, c.peak) << c.text;
  }
}

TEST(ParseStreamInfoTest, ReadsRateAndChannelsOfTheFirstStreamLine) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> channels;
  };
  // The first audio line wins over later ones. Layout names become counts: 5.1 is 6, 7.1 is 8,
  // quad is 4, and "6 channels" is read directly. An unknown layout loses just the channels, and a
  // rate of 99999999999, too large for 32 bits, loses just the rate.
  std::vector<Case> cases{
      {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, stereo, s16, 1411 kb/s\n"
       "  Stream #0:0: Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp\n",
       44100, 2},
      {"  Stream #0:1(und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, 5.1(side), fltp, 320 kb/s", 48000, 6},
      {"Stream #0:0: Audio: pcm_s24le, 96000 Hz, 6 channels, s32", 96000, 6},
      {"Stream #0:0: Audio: pcm_s24le, 96000 Hz, hexagonal, s32", 96000, std::nullopt},
      {"Stream #0:0: Audio: flac, 88200 Hz, 7.1, s32", 88200, 8},
      {"Stream #0:0: Audio: mp3, 44100 Hz, quad, fltp", 44100, 4},
      {"Stream #0:0: Audio: pcm_s16le, 99999999999 Hz, mono, s16", std::nullopt, 1},
      {"Stream #0:0: Video: png, rgb24, 16x16\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    StreamInfo info = parse_stream_info(c.text);
    EXPECT_EQ(info.sample_rate, c.rate) << c.text;
    EXPECT_EQ(info.channels, c.channels) << c.text;
  }
}

// ---- Fragment index -----------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// MP4 stores numbers with the highest byte first, so 1024 is written as 00 00 04 00.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}
// The size field counts its own 4 bytes and the 4 of the type, hence payload plus 8. Passing a
// size writes that number whatever the payload holds, which lets tests use the special values 0,
// to the end of the file, and 1, a 64-bit size follows.
Bytes box(const char* type, const Bytes& payload, std::optional<std::uint32_t> size = std::nullopt) {
  Bytes b;
  put32(b, size.value_or(static_cast<std::uint32_t>(payload.size() + 8)));
  // Copies exactly the four type characters and leaves out the string's terminating zero.
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A full box begins with one version byte and three flag bytes, which stay zero here.
Bytes full_box_payload(std::uint8_t version, const Bytes& rest) {
  return cat({Bytes{version, 0, 0, 0}, rest});
}
Bytes moov(std::uint32_t timescale, std::uint8_t version = 0) {
  Bytes fields;
  if (version == 1) {
    // The fields are creation time, modification time, timescale and duration. Version 1 widens
    // all but the timescale to 64 bits, so the timescale comes after 16 bytes of times here and
    // after 8 in version 0.
    put64(fields, 0), put64(fields, 0), put32(fields, timescale), put64(fields, 0);
  } else {
    put32(fields, 0), put32(fields, 0), put32(fields, timescale), put32(fields, 0);
  }
  Bytes mdhd = box("mdhd", full_box_payload(version, fields));
  return box("moov", cat({box("mvhd", Bytes(100, 0)), box("trak", cat({box("tkhd", Bytes(84, 0)),
                                                                        box("mdia", mdhd)}))}));
}
// base_time goes into tfdt as the fragment's start in timescale ticks, and count into trun as its
// number of samples. Unless `wide` is set the start is cut to 32 bits, so starts of 2^32 or more
// need it.
Bytes moof(std::uint64_t base_time, std::uint32_t count, bool wide = false) {
  Bytes t;
  if (wide) put64(t, base_time); else put32(t, static_cast<std::uint32_t>(base_time));
  Bytes run;
  put32(run, count);
  Bytes traf = cat({box("tfhd", Bytes(8, 0)), box("tfdt", full_box_payload(wide ? 1 : 0, t)),
                    box("trun", full_box_payload(0, run))});
  return box("moof", cat({box("mfhd", Bytes(8, 0)), box("traf", traf)}));
}
const Bytes kFtyp = box("ftyp", Bytes(20, 'x'));

TEST(FragmentIndexTest, IndexesEveryMoofAfterMoov) {
  Bytes head = cat({kFtyp, moov(1024)});
  Bytes file = cat({head, moof(0, 2), box("mdat", Bytes(50, 1)), moof(2048, 2), box("mdat", Bytes(30, 2)),
                    box("mfra", Bytes(16, 0))});
  auto index = index_fragmented_mp4(file);
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(index->size, file.size());
  EXPECT_EQ(index->init, head.size());
  // The second fragment begins after the head, the first moof and its mdat, whose 58 bytes are 50
  // of payload and 8 of header.
  const std::uint64_t second = head.size() + moof(0, 2).size() + 58;
  EXPECT_THAT(index->frags, ElementsAre(Fragment{0, head.size()}, Fragment{2, second}));
  // The last fragment starts at 2048 ticks and holds 2 samples of 1024 ticks each, so the end is
  // 4096 / 1024 = 4 seconds.
  EXPECT_EQ(index->duration, 4);
  EXPECT_EQ(fragment_index_json(*index),
            fmt::format("{{\"mime\":\"audio/mp4; codecs=\\\"mp4a.40.2\\\"\",\"size\":{},\"init\":{},\"duration\":4,"
                        "\"frags\":[[0,{}],[2,{}]]}}",
                        file.size(), head.size(), head.size(), second));
}

TEST(FragmentIndexTest, ReadsTimesToTheMillisecond) {
  struct Case {
    std::string what;
    Bytes file;
    std::vector<double> starts;
    double duration;
  };
  // In the first case 20897 / 10000 = 2.0897 rounds to 2.09, and the end, (20897 + 10 × 1024) /
  // 10000 = 3.1137, rounds to 3.114. In the second, 2^33 / 2^20 = 8192, and 1024 samples of 1024
  // ticks add one second. A fragment without samples ends where it starts, and the moof inside the
  // mdat of size 0 is not counted as a fragment.
  std::vector<Case> cases{
      {"starts rounded", cat({moov(10000), moof(20897, 10)}), {2.09}, 3.114},
      {"64-bit decode time", cat({moov(1 << 20), moof(std::uint64_t{1} << 33, 1024, true)}), {8192}, 8193},
      {"version-1 mdhd", cat({moov(48000, 1), moof(96000, 0)}), {2}, 2},
      {"final mdat of size 0 ends the walk",
       cat({moov(1024), moof(0, 1), box("mdat", moof(1024, 1), 0u)}), {0}, 1},
      {"unknown boxes stepped over", cat({moov(1024), box("free", Bytes(3)), moof(1024, 1), box("skip", {})}), {1}, 2},
  };
  for (const Case& c : cases) {
    auto index = index_fragmented_mp4(c.file);
    ASSERT_TRUE(index) << c.what << ": " << index.error().display();
    std::vector<double> starts;
    for (const Fragment& f : index->frags) starts.push_back(f.start);
    EXPECT_EQ(starts, c.starts) << c.what;
    EXPECT_EQ(index->duration, c.duration) << c.what;
  }

  // A timescale of 0 gives times that are not finite, written as null.
  auto zero = index_fragmented_mp4(cat({moov(0), moof(5, 1)}));
  ASSERT_TRUE(zero);
  EXPECT_THAT(fragment_index_json(*zero), HasSubstr("\"duration\":null,\"frags\":[[null,"));
}

TEST(FragmentIndexTest, RejectsWhatIsNotAFragmentedMp4) {
  Bytes no_trun_traf = box("moof", box("traf", box("tfdt", full_box_payload(0, Bytes(4, 0)))));
  Bytes no_tfdt_traf = box("moof", box("traf", box("trun", full_box_payload(0, Bytes(4, 0)))));
  // This tfdt has its version and flags but ends before the time itself.
  Bytes short_tfdt = box("moof", box("traf", cat({box("tfdt", Bytes(4, 0)), box("trun", full_box_payload(0, Bytes(4, 0)))})));
  // A version-0 timescale takes bytes 12 to 15 of the payload, so 8 bytes end before it begins.
  Bytes mdhd_only = box("moov", box("trak", box("mdia", box("mdhd", Bytes(8, 0)))));
  struct Case {
    std::string what;
    Bytes file;
    std::string error;
  };
  // A usable moov is required first, then at least one moof after it, and the message tells which
  // step failed. The oversized moov claims 256 bytes in a file of 10. A moof in front of moov is
  // not counted, so that file has no fragments.
  std::vector<Case> cases{
      {"empty", {}, "not a fragmented MP4"},
      {"no moov", cat({kFtyp, moof(0, 1)}), "not a fragmented MP4"},
      {"moov without mdhd", cat({box("moov", box("trak", box("mdia", {}))), moof(0, 1)}), "not a fragmented MP4"},
      {"moov larger than the file", Bytes{0, 0, 1, 0, 'm', 'o', 'o', 'v', 0, 0}, "not a fragmented MP4"},
      {"64-bit moov", cat({box("moov", moov(1024), 1u)}), "not a fragmented MP4"},
      {"moov only", cat({kFtyp, moov(1024)}), "no fragments"},
      {"moof before moov only", cat({moof(0, 1), moov(1024)}), "no fragments"},
      {"moof without traf", cat({moov(1024), box("moof", box("mfhd", Bytes(8, 0)))}), "moof without tfdt"},
      {"traf without tfdt", cat({moov(1024), no_tfdt_traf}), "moof without tfdt"},
      {"traf without trun", cat({moov(1024), no_trun_traf}), "moof without trun"},
      {"tfdt too short", cat({moov(1024), short_tfdt}), "truncated tfdt box"},
      {"mdhd too short", cat({mdhd_only, moof(0, 1)}), "truncated mdhd box"},
  };
  for (const Case& c : cases) {
    auto index = index_fragmented_mp4(c.file);
    ASSERT_FALSE(index) << c.what;
    EXPECT_EQ(index.error().display(), c.error) << c.what;
  }
}

TEST_F(MediaTest, TruncatedListeningCopiesNeverReadOutOfBounds) {
  auto media = process_media(ffmpeg_, tone_over_noise("mix.wav", 5, 44100, "pcm_s16le"), cache_, kKey);
  ASSERT_TRUE(media) << media.error().display();
  Bytes whole = read_bytes(media->stream_path);
  // Every cut point through the boxes' headers and the first fragment, then a
  // sampling of the rest; run under the address sanitizer this shows any read
  // past the data.
  std::set<std::string> errors;
  // Steps by one byte up to 2048 and by 509 after that. The loop stops before the full size, so
  // each input really is cut short.
  for (size_t cut = 0; cut < whole.size(); cut += cut < 2048 ? 1 : 509) {
    auto index = index_fragmented_mp4(std::span(whole.data(), cut));
    if (!index) {
      errors.insert(index.error().display());
      continue;
    }
    // A cut may lose fragments at the end, but it moves nothing before it, so those still found
    // must equal the whole copy's, one by one.
    ASSERT_LE(index->frags.size(), media->index.frags.size());
    for (size_t i = 0; i < index->frags.size(); ++i) EXPECT_EQ(index->frags[i], media->index.frags[i]);
  }
  // Both messages have to turn up: cuts before the end of moov give the first, and cuts soon after
  // it, before a whole moof, give the second.
  EXPECT_TRUE(errors.count("not a fragmented MP4"));
  EXPECT_TRUE(errors.count("no fragments"));
  for (const std::string& e : errors)
    EXPECT_THAT(e, ::testing::AnyOf("not a fragmented MP4", "no fragments", "moof without tfdt", "moof without trun"))
        << e;
}

TEST(FragmentIndexJsonTest, WritesNumbersAsTheStoredFormWants) {
  FragmentIndex index;
  // The largest 64-bit value. Passed through a double it would come out as 18446744073709551616,
  // so sizes have to be written as integers.
  index.size = 18446744073709551615ull;
  index.init = 729;
  index.duration = 183.456;
  // Minus zero is written as 0. Whole numbers keep plain digits up to 8999999999999999, and 9e15
  // switches to the exponent form 9e+15. JSON has no NaN or infinity, so both become null.
  index.frags = {{-0.0, 729}, {2.09, 62456}, {8999999999999999, 1}, {9e15, 2}, {NAN, 3}, {-INFINITY, 4}, {-3, 5}};
  EXPECT_EQ(fragment_index_json(index),
            "{\"mime\":\"audio/mp4; codecs=\\\"mp4a.40.2\\\"\",\"size\":18446744073709551615,\"init\":729,"
            "\"duration\":183.456,\"frags\":[[0,729],[2.09,62456],[8999999999999999,1],[9e+15,2],[null,3],[null,4],[-3,5]]}");
  // A default index still gives a complete object, with zeros and an empty list instead of
  // left-out fields.
  FragmentIndex empty;
  EXPECT_EQ(fragment_index_json(empty),
            "{\"mime\":\"audio/mp4; codecs=\\\"mp4a.40.2\\\"\",\"size\":0,\"init\":0,\"duration\":0,\"frags\":[]}");
}

}  // namespace
}  // namespace vantry_core
