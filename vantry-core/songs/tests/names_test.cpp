/*
 * Checks the text rules that turn export file names into a song title, a grouping key, version
 * labels and an artist guess. Most cases are tables of finished results: each row calls a function
 * while the table is built, then one helper compares the strings. Two properties recur throughout:
 * a title keeps its spelling and track number while a key drops both, and text is repaired and
 * normalised before it is matched. Non-ASCII input is written as UTF-8 byte escapes, so the
 * expected bytes do not depend on the encoding of the source. The last test runs the same
 * functions from many threads at once and needs answers known beforehand.
 */
#include "names.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using vantry_core::clean_title;
using vantry_core::guess_artist;
using vantry_core::label_after_name;
using vantry_core::name_key;
using vantry_core::NamedFile;
using vantry_core::remove_artist;
using vantry_core::song_name_from_files;
using vantry_core::strip_extension;
using vantry_core::tidy_name;
using vantry_core::version_label;

// Both sides are finished strings, so every call of a table has run before the first row is
// compared. An exception in one call therefore ends the test with no row checked.
struct Row {
  std::string what;
  std::string got;
  std::string want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. All rows fail at the
// same source position, so the text in what is the only thing that tells them apart.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// No file gets an export time here, so a tie between names can only be settled by byte order.
std::vector<NamedFile> files(std::initializer_list<const char*> names) {
  std::vector<NamedFile> out;
  for (const char* n : names) out.push_back({n, std::nullopt});
  return out;
}

// Adds n numbered exports "{name}{i}.wav".
std::vector<std::string> repeated(std::vector<std::string> names, const std::string& name, int n) {
  // Numbers start at 0: four of "Tessaly - Song " give "Tessaly - Song 0.wav" to "Tessaly - Song
  // 3.wav". The list is taken by value and returned, so calls can be nested to mix several
  // artists.
  for (int i = 0; i < n; ++i) names.push_back(name + std::to_string(i) + ".wav");
  return names;
}

// Adds n copies of the exact name.
std::vector<std::string> copies(std::vector<std::string> names, const std::string& name, int n) {
  names.insert(names.end(), n, name);
  return names;
}

TEST(SongNames, WorkedExamples) {
  // All three reduce to the key "paper lanterns". The capitalised spelling occurs twice and the
  // lower-case one once, so the count picks "Paper Lanterns" although the lower-case file has the
  // latest time.
  const std::vector<NamedFile> rising = {
      {"Paper Lanterns v1.wav", "2024-05-01T10:00:00.000Z"},
      {"Paper Lanterns v2.wav", "2024-05-02T10:00:00.000Z"},
      {"paper lanterns final.wav", "2024-05-03T10:00:00.000Z"},
  };
  const auto lanterns = song_name_from_files(rising, std::nullopt);
  // The long and the short form of the word count as the same thing. Both files carry one of them,
  // so the name gets a single "(Instrumental)".
  const auto instrumental = song_name_from_files(
      files({"Paper Lanterns Instrumental v1.wav", "Paper Lanterns inst v2.wav"}), std::nullopt);
  // Collaborations count for each artist named: Tessaly appears in A, B, C, D and E, Orrin in C, E
  // and F. Five against three is a ratio of about 1.67, enough for a guess.
  const std::vector<std::string> artists = {
      "Tessaly - A.wav",
      "Tessaly - B.wav",
      "Tessaly & Orrin - C.wav",
      "Tessaly - D.wav",
      "Tessaly feat. Orrin - E.wav",
      "Orrin - F.wav",
  };
  // The first two rows belong together: the title keeps the "03", the key drops it, so a numbered
  // and an unnumbered export of one song still meet in one group. The label rows pass the song's
  // name and key separately, because the name may be one that does not occur in the file name at
  // all.
  expect_rows({
      {"track, version, mix and date", clean_title("03 Paper Lanterns_v2 final mix 2024-05-12"),
       "03 Paper Lanterns"},
      {"key of a track-numbered title", name_key("03 Paper Lanterns"), "paper lanterns"},
      {"underscores", clean_title("Paper_Lanterns_rough_mix"), "Paper Lanterns"},
      {"month and day", clean_title("Cold Harbour - march 14 demo"), "Cold Harbour"},
      {"emptied brackets", clean_title("Cold Harbour [Master] (  )"), "Cold Harbour"},
      {"lone underscore is a dash", clean_title("Paper Lanterns _ extended edit"),
       "Paper Lanterns"},
      {"letter-led number is noise", clean_title("B2 Paper Lanterns b2"), "Paper Lanterns"},
      {"all noise keeps the stem", clean_title("Mix 2"), "Mix 2"},
      {"artist prefix and bracketed artist",
       remove_artist("Tessaly - Paper Lanterns (Tessaly Remix)", "Tessaly"),
       "Paper Lanterns (Remix)"},
      {"featured artist", remove_artist("Paper Lanterns (feat. Tessaly)", "Tessaly"),
       "Paper Lanterns (feat.)"},
      {"most common spelling", lanterns.name, "Paper Lanterns"},
      {"its key", lanterns.key, "paper lanterns"},
      {"instrumental suffix", instrumental.name, "Paper Lanterns (Instrumental)"},
      {"label after underscore",
       version_label("Paper Lanterns_v2 final mix.wav", "Paper Lanterns", "paper lanterns"),
       "v2 final mix"},
      {"enclosed label",
       version_label("Paper Lanterns (Radio Edit).wav", "Paper Lanterns", "paper lanterns"),
       "Radio Edit"},
      {"two bracket groups stay",
       version_label("Paper Lanterns (a) (b).wav", "Paper Lanterns", "paper lanterns"), "(a) (b)"},
      {"through the file's own title",
       version_label("03 Paper Lanterns v2.wav", "Night Shift", "paper lanterns"), "v2"},
      {"nothing after the name",
       version_label("Paper Lanterns.wav", "Paper Lanterns", "paper lanterns"), "Paper Lanterns"},
      {"artist guess", guess_artist(artists).value_or("<none>"), "Tessaly"},
  });
}

// What follows the last dot is no extension when the dot opens the name (".hidden") or when a
// space or slash comes after it ("take 1.2 final", "mix.v2/take"). A leading number stays in the
// title as a track number only when it is short and followed by a space and an ASCII letter;
// otherwise it goes, as in "03-Night".
TEST(SongNames, ExtensionsAndLeadingNumbers) {
  // The Unicode digits row uses Arabic-Indic digits: the leading pair is kept like "03" and the
  // single trailing one is dropped like a version number. A stem made of noise alone, such as
  // "final 03", stays whole as a title but has an empty key. In the last row the literal is split
  // in two because a hex escape takes in all hex digits that follow, and the D of Drive is one.
  expect_rows({
      {"plain", strip_extension("Night Drive v1.wav"), "Night Drive v1"},
      {"hidden name", strip_extension(".hidden"), ".hidden"},
      {"dot inside words", strip_extension("take 1.2 final"), "take 1.2 final"},
      {"slash after dot", strip_extension("mix.v2/take"), "mix.v2/take"},
      {"empty extension", strip_extension("take."), "take"},
      {"no dot", strip_extension("take"), "take"},
      {"last dot only", strip_extension("a.b.flac"), "a.b"},
      {"hidden title", clean_title(".hidden"), "hidden"},
      {"track number kept", clean_title("03 Night"), "03 Night"},
      {"four digits are no track", clean_title("2024 Night"), "Night"},
      {"track needs a space", clean_title("03-Night"), "Night"},
      {"track needs an ASCII letter", clean_title("03 \xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9"},
      {"Unicode digits", clean_title("\xD9\xA0\xD9\xA3 Night \xD9\xA2"), "\xD9\xA0\xD9\xA3 Night"},
      {"noise stem", clean_title("final 03"), "final 03"},
      {"noise key", name_key("final 03"), ""},
      {"dates of both kinds", name_key("Night 12.05.2024 Drive Sept. 3"), "night drive"},
      {"mixdown beats mix", name_key("Night mixdown"), "night"},
      {"version words only whole", name_key("Remixed Dubstep Versions"),
       "remixed dubstep versions"},
      {"unicode spaces",
       clean_title("Night\xE3\x80\x80"
                   "Drive\xC2\xA0v2"),
       "Night Drive"},
  });
}

// Removing brackets has to repeat: in "[( )]" the outer pair becomes empty only once the inner one
// is gone. Labels lose an enclosing pair only when it wraps the whole rest and is balanced, so
// "(a)]" stays as it is.
TEST(SongNames, Brackets) {
  // When the song name ends inside a bracket, the label starts again at the opening bracket,
  // giving "(Live Room) v2" and not "Room) v2". The artist is matched as literal text: "A.B" must
  // not match "AxB", and the artist with \E in it would end a \Q...\E quotation early if it were
  // merely wrapped in one. An artist whose own key is empty, such as "Mix", removes nothing.
  expect_rows({
      {"nested empty pair", tidy_name("Cold Harbour [( )]"), "Cold Harbour"},
      {"padding and edge punctuation", tidy_name("  - ( Night Drive )  &"), "(Night Drive)"},
      {"name ends inside a bracket",
       label_after_name("Paper Lanterns (Live Room) v2.wav", "Paper Lanterns (Live"),
       "(Live Room) v2"},
      {"words compared without case", label_after_name("PAPER lanterns_B.wav", "Paper Lanterns"),
       "B"},
      {"unbalanced inner group stays", label_after_name("Night Drive (a)].wav", "Night Drive"),
       "(a)]"},
      {"empty enclosed rest gives stem", label_after_name("Night Drive ().wav", "Night Drive"),
       "Night Drive ()"},
      {"bracketed artist mid-word", remove_artist("Night Drive [Tessalyx Dub]", "tessaly"),
       "Night Drive [x Dub]"},
      {"artist outside brackets stays", remove_artist("Night Drive Tessaly", "Tessaly"),
       "Night Drive Tessaly"},
      {"artist text is literal", remove_artist("Night Drive (feat. AxB)", "A.B"),
       "Night Drive (feat. AxB)"},
      {"artist with pattern syntax", remove_artist("Night Drive (with \\E[x]$)", "\\E[x]$"),
       "Night Drive (with)"},
      {"nothing left keeps the title", remove_artist("Tessaly - (Tessaly)", "Tessaly"),
       "Tessaly - (Tessaly)"},
      {"empty artist key", remove_artist("Mix - Night Drive", "Mix"), "Mix - Night Drive"},
  });
}

// Runs the functions in the order a caller uses them: first the song name and key from all files,
// then one label per file measured against that result.
TEST(SongNames, ProducerStyleExports) {
  const std::vector<NamedFile> exports =
      files({"Night Drive v1.wav", "night drive_v2 final.wav", "Night Drive (Radio Edit).flac"});
  const auto song = song_name_from_files(exports, std::nullopt);
  EXPECT_EQ(song.name, "Night Drive");
  EXPECT_EQ(song.key, "night drive");
  std::vector<std::string> labels;
  // The second file is spelled in lower case and joined by an underscore, yet its label is "v2
  // final", since the name is compared without case and the underscore counts as a separator.
  for (const NamedFile& f : exports)
    labels.push_back(version_label(f.file_name, song.name, song.key));
  EXPECT_EQ(labels, (std::vector<std::string>{"v1", "v2 final", "Radio Edit"}));

  // The user's own name for the song: labels come from the files' own titles.
  EXPECT_EQ(version_label("01 Night Drive v3 (club).wav", "Midnight", "night drive"), "v3 (club)");

  // The artist is taken out both as a prefix and inside the brackets, so neither the name nor the
  // key keeps a trace of "Tessaly".
  const auto with_artist =
      song_name_from_files(files({"Tessaly - Night Drive v3.wav", "Tessaly - Night Drive final.wav",
                                  "Night Drive (Tessaly Remix).wav"}),
                           "Tessaly");
  EXPECT_EQ(with_artist.name, "Night Drive");
  EXPECT_EQ(with_artist.key, "night drive");
}

// Groups are ranked by number of files, then by latest export time, then by the bytes of the key.
// The spellings inside the winning group are ranked the same way, with the title's bytes last.
TEST(SongNames, GroupAndTitleTieBreaks) {
  // Two groups of one: the later export wins, present beats absent.
  const std::vector<NamedFile> tie = {
      {"Alpha.wav", "2024-01-01T00:00:00.000Z"},
      {"Beta.wav", "2024-02-01T00:00:00.000Z"},
      {"Gamma.wav", std::nullopt},
  };
  // Each group has one file, so the time decides: February beats January, and Gamma, with no time,
  // loses to both.
  EXPECT_EQ(song_name_from_files(tie, std::nullopt).name, "Beta");

  // Without times, byte order of the keys, then of the titles.
  EXPECT_EQ(song_name_from_files(files({"beta.wav", "alpha.wav"}), std::nullopt).name, "alpha");
  // Both files share one key and one count. Capitals come before small letters in byte order (N is
  // 0x4E, n is 0x6E), so the capitalised title wins.
  EXPECT_EQ(song_name_from_files(files({"night drive.wav", "Night Drive.wav"}), std::nullopt).name,
            "Night Drive");

  // A spelling with a time beats one without at equal counts.
  const std::vector<NamedFile> spelled = {
      {"night drive v1.wav", std::nullopt},
      {"NIGHT DRIVE v2.wav", "2024-01-01T00:00:00.000Z"},
  };
  EXPECT_EQ(song_name_from_files(spelled, std::nullopt).name, "NIGHT DRIVE");

  // Noise-only stems share the empty key; the count decides.
  const auto noise =
      song_name_from_files(files({"Mix 2.wav", "final 03.wav", "Mix 2.aif"}), std::nullopt);
  // "Mix 2" comes from two files with different extensions and "final 03" from one. An empty key
  // therefore does not mean an empty name.
  EXPECT_EQ(noise.name, "Mix 2");
  EXPECT_EQ(noise.key, "");

  // With no files there is no title to choose from, so a fixed name is returned in place of an
  // empty string.
  const auto none = song_name_from_files({}, std::nullopt);
  EXPECT_EQ(none.name, "Untitled");
  EXPECT_EQ(none.key, "");
}

// The suffix is added only if each file has the word and the chosen title does not already contain
// it. With "Night inst.wav" and "Night v2.wav" one file lacks it, so the name is plain "Night".
// The word is first taken out wherever it stands and then put at the end, which turns "Night
// INSTRUMENTAL Dreams" into "Night Dreams (Instrumental)". The title "Instrumentals" contains the
// word already, so nothing is added.
TEST(SongNames, AcapellaAndInstrumentalSuffix) {
  expect_rows({
      {"acapella wins",
       song_name_from_files(files({"Night Acapella inst.wav", "Night a capella instrumental.wav"}),
                            std::nullopt)
           .name,
       "Night (Acapella)"},
      {"one file without the word",
       song_name_from_files(files({"Night inst.wav", "Night v2.wav"}), std::nullopt).name, "Night"},
      {"a single file",
       song_name_from_files(files({"Night INSTRUMENTAL Dreams.wav"}), std::nullopt).name,
       "Night Dreams (Instrumental)"},
      {"any letter case counts as present",
       song_name_from_files(files({"Instrumentals Inst.wav"}), std::nullopt).name, "Instrumentals"},
  });
}

TEST(SongNames, ArtistGuessThresholds) {
  // Four files are one too few. The fifth, spelled "tessaly", counts for the same artist, and the
  // answer uses the more common spelling.
  const std::vector<std::string> four = repeated({}, "Tessaly - Song ", 4);
  EXPECT_EQ(guess_artist(four), std::nullopt);
  EXPECT_EQ(guess_artist(repeated(four, "tessaly - More ", 1)), "Tessaly");

  // Six against five is a ratio of 1.2, which is too close to call.
  const std::vector<std::string> six_five =
      repeated(repeated({}, "Tessaly - A", 6), "Orrin - B", 5);
  EXPECT_EQ(guess_artist(six_five), std::nullopt);
  const std::vector<std::string> six_four =
      repeated(repeated({}, "Tessaly - A", 6), "Orrin - B", 4);
  // Six against four is exactly 1.5, so the limit itself is enough.
  EXPECT_EQ(guess_artist(six_four), "Tessaly");

  // Separators split collaborations; words merely containing "x" or "y" do not.
  const std::vector<std::string> collab =
      repeated(repeated({}, "Alexa x Tessaly - A", 3), "Tessaly y Orrin ft. Alexa - B", 3);
  EXPECT_EQ(guess_artist(collab), std::nullopt);  // Alexa 6, Tessaly 6: tie below 1.5
  // The extra file raises Alexa to 7 and Orrin from 3 to 4. Tessaly stays second with 6, and 7 / 6
  // is about 1.17.
  EXPECT_EQ(guess_artist(repeated(collab, "Alexa and Orrin - C", 1)), std::nullopt);  // 7 vs 6
  EXPECT_EQ(guess_artist(repeated(repeated({}, "Alexa & Orrin - C", 5), "Alexa - E", 3)),
            "Alexa");  // 8 against 5
}

// Each kind of false candidate has six files and the real artist five. Counting one of them by
// mistake would either win or bring the ratio below 1.5, and the test would fail in both cases.
// The real artist has 5 of 23 names, so the share of all files plays no part.
TEST(SongNames, ArtistGuessSkipsWhatIsNoArtist) {
  std::vector<std::string> names = repeated({}, "DJ - Song ", 6);  // fewer than 3 letters
  // Exact copies are needed here: repeated would add a number after the name and so put text
  // behind the dash.
  names = copies(names, "Tessaly -  .wav", 6);                     // nothing after the dash
  names = repeated(names, "Tessaly-Song ", 6);                     // no " - "
  names = repeated(names, "\xC3\x89l\xC3\xA9 - Song ", 5);         // accented letters count
  EXPECT_EQ(guess_artist(names), "\xC3\x89l\xC3\xA9");
}

// Keys are in decomposed form, so an accented letter comes out as its base letter followed by a
// combining mark. Full-width letters and the fi ligature fold to plain letters before version
// words are looked for, which is why they are dropped as noise. A combining mark belongs to its
// word: "Demo" plus an accent is another word than "demo" and stays.
TEST(SongNames, UnicodeNormalisationAndCase) {
  expect_rows({
      {"compatibility forms fold into a version word",
       name_key("Night Drive \xEF\xBC\xA4\xEF\xBC\xA5\xEF\xBC\xAD\xEF\xBC\xAF"), "night drive"},
      {"ligature", name_key("Night Drive \xEF\xAC\x81nal"), "night drive"},
      {"accent at the end keeps the word", name_key("Night Drive Dem\xC3\xB3"),
       "night drive demo\xCC\x81"},
      {"accent inside keeps the word", name_key("Night Drive Vers\xC3\xADon"),
       "night drive versi\xCC\x81on"},
      {"decomposed title keeps its word", clean_title("Night Drive Demo\xCC\x81"),
       "Night Drive Demo\xCC\x81"},
      {"full lower-casing", name_key("\xC4\xB0stanbul"), "i\xCC\x87stanbul"},
      {"final sigma", name_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"case-insensitive version words", name_key("Night Drive FiNaLL MASTERED"), "night drive"},
      {"long s folds to s", clean_title("Night Drive Ma\xC5\xBFter"), "Night Drive"},
      {"ASCII month letters only", name_key("Night Drive Mar\xC3\xA7o 14"),
       "night drive marc\xCC\xA7o"},
  });
}

// File names can hold arbitrary bytes. Each result has to come out as valid UTF-8, and a damaged
// name must still group and label like a sound one.
TEST(SongNames, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal ends after \xFF because the D of Drive would otherwise be read as part of the hex
  // escape. The same goes for "Tess\xFF" below, where the next letter is an a.
  const std::string bad = "Night \xFF" + std::string("Drive\xC0\xAF v2 \xED\xA0\x80.wav\xE2\x82");
  // One U+FFFD per maximal ill-formed subpart: FF; C0 and AF; ED, A0 and 80
  // (no surrogates); the truncated E2 82 goes with the extension.
  const std::string stem = "Night " + fffd + "Drive" + fffd + fffd + " v2 " + fffd + fffd + fffd;
  const std::string other = "Night \xFF" + std::string("Drive v3.wav");
  const std::string artist_file = "Tess\xFF" + std::string("aly - A");
  // The export time and the artist are invalid too, so damage in the side inputs must not reach
  // the results either.
  const std::vector<NamedFile> bad_files = {{bad, std::nullopt}, {other, "\xFF"}};
  const auto song = song_name_from_files(bad_files, std::string_view("\xFE"));

  // With its default settings dump throws on invalid UTF-8, which makes it the validity check for
  // each result in this list.
  const std::vector<std::string> results = {
      strip_extension(bad),
      tidy_name(bad),
      clean_title(bad),
      name_key(bad),
      remove_artist(bad, "Night \xFF"),
      guess_artist(repeated({}, artist_file, 5)).value_or(""),
      song.name,
      song.key,
      label_after_name(bad, "Night"),
      version_label(bad, song.name, song.key),
  };
  // Every result is stored and sent as JSON text, which must be valid UTF-8.
  for (const std::string& r : results) EXPECT_NO_THROW((void)nlohmann::json(r).dump()) << r;

  EXPECT_EQ(strip_extension(bad), stem);
  // The truncated pair E2 82 is a correct beginning of one character, so it becomes one
  // replacement character, unlike ED A0 80 above, which becomes three.
  EXPECT_EQ(tidy_name("Night \xE2\x82"), "Night " + fffd);
  EXPECT_EQ(song.name, "Night " + fffd + "Drive");
  // The song name already holds U+FFFD while the file name still holds the raw byte FF. The label
  // is found only because the file name is repaired before the two are compared.
  EXPECT_EQ(version_label(other, song.name, song.key), "v3");
  EXPECT_EQ(guess_artist(repeated({}, artist_file, 5)), "Tess" + fffd + "aly");
}

// A word of letters only, different for every n, that no pattern of the
// names takes for noise, a date, a number or a separator.
std::string tag(int n) {
  // The capital Z makes the word differ from its lower-case form, so a key and a title built from
  // it cannot be mistaken for each other.
  std::string out = "Zq";
  // Writes n in base 26, lowest digit first; do-while gives 0 a letter as well. 0 becomes "Zqa",
  // 25 "Zqz", 26 "Zqab" and 239 "Zqfj".
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return out;
}

// Handles ASCII only, which is enough for the words made by tag. The cast to unsigned char is
// needed because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One call per shared piece: every compiled pattern, ICU's normalisation,
// lower-casing and character properties, the pattern built per call for an
// artist, and the repair of invalid UTF-8. Most inputs carry a word (`t`)
// that differs between threads and rounds: a buffer shared by mistake then
// shows another thread's text, and anything kept per input (a cache, say)
// is written from many threads at once. The answers are those of the tests
// above.
struct SharedCase {
  // All threads call the same run and want objects, so the lambdas stored here must not change any
  // state of their own.
  const char* what;
  std::function<std::string(const std::string& t)> run;
  std::function<std::string(const std::string& t)> want;
};

std::vector<SharedCase> shared_cases() {
  using T = const std::string&;
  // For cases whose answer does not depend on the word. The text is captured by value because the
  // returned lambda outlives this call.
  const auto same = [](std::string want) { return [want](T) { return want; }; };
  // Cases that use this helper capture it by value, since they are run after shared_cases has
  // returned.
  const auto name_of = [](const std::vector<std::string>& names,
                          std::optional<std::string_view> artist) {
    std::vector<NamedFile> f;
    for (const std::string& n : names) f.push_back({n, std::nullopt});
    return song_name_from_files(f, artist).name;
  };
  return {
      {"dates, track, version words",
       [](T t) { return clean_title("03 Paper " + t + "_v2 final mix 2024-05-12"); },
       [](T t) { return "03 Paper " + t; }},
      {"month and day", [](T t) { return clean_title(t + " Harbour - march 14 demo"); },
       [](T t) { return t + " Harbour"; }},
      {"spaced underscore", [](T t) { return clean_title(t + " Lanterns _ extended edit"); },
       [](T t) { return t + " Lanterns"; }},
      {"Unicode digits", [](T) { return clean_title("\xD9\xA0\xD9\xA3 Night \xD9\xA2"); },
       same("\xD9\xA0\xD9\xA3 Night")},
      {"brackets", [](T t) { return tidy_name(t + " Harbour [( )]"); },
       [](T t) { return t + " Harbour"; }},
      {"bracket padding", [](T t) { return tidy_name("  - ( Night " + t + " )  &"); },
       [](T t) { return "(Night " + t + ")"; }},
      {"compatibility forms",
       [](T t) { return name_key(t + " Drive \xEF\xBC\xA4\xEF\xBC\xA5\xEF\xBC\xAD\xEF\xBC\xAF"); },
       [](T t) { return lower(t) + " drive"; }},
      {"decomposed accent", [](T t) { return name_key(t + " Vers\xC3\xADon"); },
       [](T t) { return lower(t) + " versi\xCC\x81on"; }},
      {"full lower-casing", [](T t) { return name_key("\xC4\xB0stanbul " + t); },
       [](T t) { return "i\xCC\x87stanbul " + lower(t); }},
      {"final sigma", [](T) { return name_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"); },
       same("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")},
      {"dates of both kinds", [](T t) { return name_key(t + " 12.05.2024 Drive Sept. 3"); },
       [](T t) { return lower(t) + " drive"; }},
      {"artist in brackets",
       [](T t) { return remove_artist(t + " - Paper Lanterns (" + t + " Remix)", t); },
       same("Paper Lanterns (Remix)")},
      {"artist with pattern syntax",
       [](T) { return remove_artist("Night Drive (with \\E[x]$)", "\\E[x]$"); },
       same("Night Drive (with)")},
      {"artist guess",
       [](T t) {
         // The word counts in 5 + 3 = 8 files and Orrin in 5, so the guess has a clear winner for
         // each word.
         return guess_artist(repeated(repeated({}, t + " & Orrin - C", 5), t + " - E", 3))
             .value_or("-");
       },
       [](T t) { return t; }},
      {"accented artist",
       [](T) { return guess_artist(repeated({}, "\xC3\x89l\xC3\xA9 - Song ", 5)).value_or("-"); },
       same("\xC3\x89l\xC3\xA9")},
      {"enclosed label",
       [](T t) { return label_after_name(t + " Lanterns (Radio Edit).wav", t + " Lanterns"); },
       same("Radio Edit")},
      {"two bracket groups",
       [](T t) { return label_after_name(t + " Lanterns (a) (b).wav", t + " Lanterns"); },
       same("(a) (b)")},
      {"label through the file's title",
       [](T t) {
         // "Night Shift" does not occur in the file name, so the label has to be found through the
         // file's own title, whose key must equal the lower-case key given here.
         return version_label("03 Paper " + t + " v2.wav", "Night Shift", "paper " + lower(t));
       },
       same("v2")},
      {"acapella",
       [=](T t) {
         return name_of({t + " Acapella inst.wav", t + " a capella instrumental.wav"}, {});
       },
       [](T t) { return t + " (Acapella)"; }},
      {"instrumental",
       [=](T t) {
         return name_of({t + " Lanterns Instrumental v1.wav", t + " Lanterns inst v2.wav"}, {});
       },
       [](T t) { return t + " Lanterns (Instrumental)"; }},
      {"name with artist",
       [=](T t) {
         // The word is also the artist, so the pattern built for it differs in each call, while
         // the expected name stays the same.
         return name_of({t + " - Night Drive v3.wav", t + " - Night Drive final.wav",
                         "Night Drive (" + t + " Remix).wav"},
                        t);
       },
       same("Night Drive")},
      {"invalid UTF-8", [](T t) { return tidy_name(t + " \xE2\x82"); },
       [](T t) { return t + " \xEF\xBF\xBD"; }},
  };
}

// Many threads released at once, each going through every case in its own
// order, so different functions run on the shared patterns and ICU data at
// the same moment. Run alone (CTest runs each test in a process of its
// own), the threads also meet the first use of both. Every answer is
// compared with the known one: a pattern, match data or cache shared by
// mistake gives wrong text or a crash here, and the sanitizer build reports
// misuse of memory.
TEST(SongNames, SharedPatternsAreSafeAcrossThreads) {
  const std::vector<SharedCase> cases = shared_cases();
  constexpr int kThreads = 12, kRounds = 20;
  // Each thread counts down and then blocks until all twelve have arrived, so that no thread
  // finishes its rounds before the others begin.
  std::latch start(kThreads);
  // Sized before the threads start, with one slot per thread. Each thread appends to its own slot
  // only, so no lock is needed.
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Unique across the run: thread 0 uses 0 to 19, thread 1 uses 20 to 39, and the last word
        // is number 239.
        const std::string word = tag(t * kRounds + round);
        for (size_t i = 0; i < cases.size(); ++i) {
          // Shifts the starting case: thread 2 in round 3 starts at case 13. The modulo wraps
          // round, so each round still runs each case once.
          const SharedCase& c = cases[(i + static_cast<size_t>(t * 5 + round)) % cases.size()];
          if (std::string got = c.run(word); got != c.want(word))
            wrong[t].push_back(std::string(c.what) + " with " + word + ": " + got);
        }
      }
    });
  }
  // Joining comes before reading wrong, since the threads write to it until they end.
  for (auto& t : threads) t.join();
  // The streamed text is evaluated only when the check fails, so wrong[t][0] is not touched for an
  // empty list.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ", first: " << wrong[t][0];
}

}  // namespace
