#include "names.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace vantry_core {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

using base::text::Decoded;

Decoded decode(std::string_view s, size_t i) { return base::text::decode_utf8(s, i); }
std::string valid_utf8(std::string_view s) { return base::text::repair_utf8(s); }

// Start of the code point that ends at `end` in valid text.
size_t previous_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_space(char32_t c) { return base::text::is_white_space(c); }

bool is_edge_punctuation(char32_t c) {
  return is_space(c) || c == '-' || c == '_' || c == '.' || c == ',' || c == '&' || c == '+';
}

// The text without leading and trailing code points for which drop() holds.
// The text must be valid UTF-8.
template <typename Pred>
std::string_view trim_if(std::string_view s, Pred drop) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!drop(d.code_point)) break;
    begin += d.length;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t start = previous_start(s, end);
    if (!drop(decode(s, start).code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim(std::string_view s) { return trim_if(s, is_space); }

// Pieces between white space and underscores, empty pieces dropped.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (is_space(d.code_point) || d.code_point == '_') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

// Openers and closers counted regardless of their order.
bool balanced(std::string_view s) {
  long sum = 0;
  for (char c : s) {
    if (c == '(' || c == '[') ++sum;
    if (c == ')' || c == ']') --sum;
  }
  return sum == 0;
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Full lower-case mapping, independent of the process locale.
std::string lower_case(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string nfkd(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = normalizer->normalize(to_icu(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(out);
}

// ---------------------------------------------------------------------------
// Regular expressions

// A character of a Unicode word (UTS #18): letters and other alphabetic
// characters, combining marks, decimal digits, connectors, joiners. PCRE2's
// own \b counts combining marks as non-word, which would split decomposed
// letters, so boundaries are written out with this class.
constexpr std::string_view kWordChar = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

std::string word_boundary() {
  const std::string w(kWordChar);
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// Rewrites a pattern written with \d, \s, \b and [[:alpha:]] into PCRE2
// syntax with the meanings the names need: Unicode decimal digits, Unicode
// White_Space, Unicode word boundaries and ASCII letters only.
std::string to_pcre2(std::string_view pattern) {
  constexpr std::string_view kAsciiAlpha = "[[:alpha:]]";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (!in_class && pattern.substr(i).starts_with(kAsciiAlpha)) {
      out += "[A-Za-z]";
      i += kAsciiAlpha.size() - 1;
    } else if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 's') {
        out += "\\p{White_Space}";
      } else if (e == 'b' && !in_class) {
        out += word_boundary();
      } else {
        out += c;
        out += e;
      }
    } else if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];  // literal ]
    } else {
      if (c == ']' && in_class) in_class = false;
      out += c;
    }
  }
  return out;
}

// Every character of the text as a literal of the pattern. Letters are never
// escaped, so to_pcre2 leaves the result as it is.
std::string escape_literal(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
      out += buf;
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool set = false;
};

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

class Regex {
 public:
  // `pattern` uses the notation of to_pcre2. An invalid pattern gives a
  // regex that never matches.
  explicit Regex(std::string_view pattern) {
    const std::string translated = to_pcre2(pattern);
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context != nullptr) pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY,
                          &error, &offset, context);
    pcre2_compile_context_free(context);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() { pcre2_code_free(code_); }

  bool compiled() const { return code_ != nullptr; }

  // Compiles the pattern to machine code as well, for a pattern matched
  // many times. Matching gives the same results either way; should the
  // machine code fail on a resource limit, the match is made again without it.
  void compile_jit() {
    if (code_ != nullptr) jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }

  // Whether the pattern matches anywhere in the text.
  bool search(std::string_view text) const {
    MatchData md = match_data();
    return md && find(md.get(), text, 0);
  }

  // Group `group` of the first match, if the pattern matches and the group
  // took part.
  std::optional<std::string_view> first_group(std::string_view text, int group) const {
    MatchData md = match_data();
    if (!md || !find(md.get(), text, 0)) return std::nullopt;
    const Span g = span(md.get(), group);
    if (!g.set) return std::nullopt;
    return text.substr(g.begin, g.end - g.begin);
  }

  // Every non-overlapping match, left to right, replaced by `with`, in which
  // "$1".."$9" stand for a group's text (empty when it took no part).
  std::string replace(std::string_view text, std::string_view with) const {
    MatchData md = match_data();
    if (!md) return std::string(text);
    std::string out;
    size_t copied = 0;
    size_t from = 0;
    while (from <= text.size() && find(md.get(), text, from)) {
      const Span whole = span(md.get(), 0);
      out.append(text.substr(copied, whole.begin - copied));
      expand(md.get(), text, with, out);
      copied = whole.end;
      from = whole.end;
      if (whole.end == whole.begin) {
        // An empty match: keep the next character and search after it.
        if (from >= text.size()) break;
        const size_t step = decode(text, from).length;
        out.append(text.substr(from, step));
        copied = from += step;
      }
    }
    out.append(text.substr(std::min(copied, text.size())));
    return out;
  }

  // The pieces of the text between matches, empty pieces included.
  std::vector<std::string_view> split(std::string_view text) const {
    std::vector<std::string_view> pieces;
    MatchData md = match_data();
    size_t piece_start = 0;
    size_t from = 0;
    while (md && from <= text.size() && find(md.get(), text, from)) {
      const Span whole = span(md.get(), 0);
      if (whole.end == whole.begin) {
        if (whole.begin >= text.size()) break;
        from = whole.begin + decode(text, whole.begin).length;
        continue;
      }
      pieces.push_back(text.substr(piece_start, whole.begin - piece_start));
      piece_start = from = whole.end;
    }
    pieces.push_back(text.substr(piece_start));
    return pieces;
  }

 private:
  MatchData match_data() const {
    if (code_ == nullptr) return nullptr;
    return MatchData(pcre2_match_data_create_from_pattern(code_, nullptr));
  }

  // Errors other than "no match" (resource limits) count as no match.
  bool find(pcre2_match_data* md, std::string_view text, size_t from) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code_, subject, text.size(), from, 0, md, nullptr);
    if (rc < PCRE2_ERROR_NOMATCH && jit_) rc = pcre2_match(code_, subject, text.size(), from, PCRE2_NO_JIT, md, nullptr);
    return rc >= 0;
  }

  static Span span(pcre2_match_data* md, int group) {
    if (group < 0 || static_cast<uint32_t>(group) >= pcre2_get_ovector_count(md)) return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[2 * group] == PCRE2_UNSET) return {};
    return {ov[2 * group], ov[2 * group + 1], true};
  }

  static void expand(pcre2_match_data* md, std::string_view text, std::string_view with,
                     std::string& out) {
    for (size_t i = 0; i < with.size(); ++i) {
      if (with[i] == '$' && i + 1 < with.size() && with[i + 1] >= '1' && with[i + 1] <= '9') {
        const Span g = span(md, with[i + 1] - '0');
        if (g.set) out.append(text.substr(g.begin, g.end - g.begin));
        ++i;
      } else {
        out += with[i];
      }
    }
  }

  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// A shared pattern: it must compile, and it is matched for every file name
// of every pass, so it gets machine code too.
void shared(Regex& r, const char* name) {
  if (!r.compiled()) {
    std::fprintf(stderr, "names: pattern %s does not compile\n", name);
    std::abort();
  }
  r.compile_jit();
}

constexpr std::string_view kVersionWordList =
    "master(?:s|ed)?|unmastered|draft|demo|rough|mix|mixdown|final+|version|ver|v\\d+(?:\\.\\d+)?|"
    "vv|izotope|sage|audio|lufs|\\d+\\s*hz|\\d+\\s*bit|instrumental|inst|acapella|a\\s*capella|"
    "vox\\s+up|no\\s+vox|extended|radio|club|edit|dub|preview|bounce|export|maqueta|completa|"
    "plybck|new|wip|copy|b\\d+|\\d+";

std::string version_words_pattern() {
  return "(?i)\\b(?:" + std::string(kVersionWordList) + ")\\b";
}

// The shared patterns, compiled once on first use and only read afterwards.
struct Patterns {
  Regex date{"\\d{1,4}[-_./]\\d{1,2}[-_./]\\d{1,4}"};
  Regex month_day{
      "(?i)\\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\\.?\\s+\\d{1,2}\\b"};
  Regex separator_chars{"[_\\[\\]\\(\\)\\-&,.!'+#=]"};
  Regex version_words{version_words_pattern()};
  Regex space_runs{"\\s+"};
  Regex empty_brackets{"[\\(\\[][\\s\\-_.,&+]*[\\)\\]]"};
  Regex bracket_padding{"([\\(\\[])\\s+|\\s+([\\)\\]])"};
  Regex spaced_underscores{"\\s+_+\\s+"};
  Regex underscore_runs{"[_]+"};
  Regex track_number{"^(\\d{1,3})\\s+([[:alpha:]])"};
  Regex artist_separators{"(?i)\\s*(?:&|,|\\bx\\b|\\bfeat\\.?|\\bft\\.?|\\band\\b|\\by\\b)\\s*"};
  Regex enclosed{"^[(\\[](.*)[)\\]]$"};
  Regex close_then_open{"[)\\]]\\s*[(\\[]"};
  Regex acapella_word{"(?i)\\ba\\s*cap+el+a\\b"};
  Regex instrumental_word{"(?i)\\binst(?:rumental)?\\b"};

  Patterns() {
    shared(date, "DATE");
    shared(month_day, "MONTH_DAY");
    shared(separator_chars, "SEPARATOR_CHARS");
    shared(version_words, "VERSION_WORDS");
    shared(space_runs, "SPACE_RUNS");
    shared(empty_brackets, "EMPTY_BRACKETS");
    shared(bracket_padding, "BRACKET_PADDING");
    shared(spaced_underscores, "SPACED_UNDERSCORES");
    shared(underscore_runs, "UNDERSCORE_RUNS");
    shared(track_number, "TRACK_NUMBER");
    shared(artist_separators, "ARTIST_SEPARATORS");
    shared(enclosed, "ENCLOSED");
    shared(close_then_open, "CLOSE_THEN_OPEN");
    shared(acapella_word, "ACAPELLA_WORD");
    shared(instrumental_word, "INSTRUMENTAL_WORD");
  }
};

const Patterns& patterns() {
  static const Patterns shared;  // thread-safe one-time initialisation
  return shared;
}

// ---------------------------------------------------------------------------
// The operations on valid UTF-8; the public functions make their inputs valid
// first.

std::string strip_extension_valid(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  const std::string_view extension = name.substr(dot + 1);
  if (extension.find(' ') != std::string_view::npos ||
      extension.find('/') != std::string_view::npos)
    return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string tidy_valid(std::string_view text) {
  const Patterns& p = patterns();
  std::string s = p.space_runs.replace(text, " ");
  for (;;) {
    std::string t = p.empty_brackets.replace(s, " ");
    t = p.bracket_padding.replace(t, "$1$2");
    t = p.space_runs.replace(t, " ");
    if (t == s) break;
    s = std::move(t);
  }
  return std::string(trim(trim_if(trim(s), is_edge_punctuation)));
}

std::string name_key_valid(std::string_view title) {
  const Patterns& p = patterns();
  std::string s = lower_case(nfkd(title));
  for (const Regex* r :
       {&p.date, &p.month_day, &p.separator_chars, &p.version_words, &p.space_runs})
    s = r->replace(s, " ");
  return std::string(trim(s));
}

std::string clean_title_valid(std::string_view stem) {
  const Patterns& p = patterns();
  const std::string t(trim(stem));
  const std::string s1 = p.spaced_underscores.replace(t, " - ");
  const std::string s2 = p.underscore_runs.replace(s1, " ");
  // Taken before VERSION_WORDS, which removes every stand-alone number.
  const std::optional<std::string_view> track = p.track_number.first_group(s2, 1);
  std::string s = p.date.replace(s2, " ");
  s = p.month_day.replace(s, " ");
  s = p.version_words.replace(s, " ");
  std::string title = tidy_valid(s);
  if (track && !title.empty()) title = std::string(*track) + " " + title;
  if (!title.empty() && !name_key_valid(title).empty()) return title;
  return t;
}

std::string remove_artist_valid(std::string_view title, std::string_view artist) {
  const std::string artist_key = name_key_valid(artist);
  if (artist_key.empty()) return std::string(title);
  std::string_view t = title;
  const size_t dash = t.find(" - ");
  if (dash != std::string_view::npos) {
    const std::string_view before = t.substr(0, dash);
    const std::string_view after = t.substr(dash + 3);
    if (name_key_valid(before).find(artist_key) != std::string::npos &&
        !name_key_valid(after).empty())
      t = after;
  }
  // Only an artist named inside brackets goes; the opening bracket stays.
  const Regex in_brackets("(?i)([\\(\\[][^\\)\\]]*?)" + escape_literal(trim(artist)));
  const std::string u = tidy_valid(in_brackets.replace(t, "$1"));
  if (!u.empty() && !name_key_valid(u).empty()) return u;
  return std::string(title);
}

size_t alphabetic_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    const bool ascii_letter = (d.code_point >= 'A' && d.code_point <= 'Z') || (d.code_point >= 'a' && d.code_point <= 'z');
    if (ascii_letter || (d.code_point >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(d.code_point)))) ++n;
    i += d.length;
  }
  return n;
}

std::string label_after_name_valid(std::string_view file_name, std::string_view song_name) {
  const std::string stripped = strip_extension_valid(file_name);
  const std::string_view stem = trim(stripped);
  const std::vector<std::string_view> sw = words(stem);
  const std::string lowered_name = lower_case(trim(song_name));
  const std::vector<std::string_view> nw = words(lowered_name);

  size_t j = 0;
  while (j < sw.size() && j < nw.size() && lower_case(sw[j]) == nw[j]) ++j;
  // The song's name must not end inside a bracket of the file name.
  while (j > 0 && !balanced(join(std::span(sw).first(j)))) --j;
  if (j == 0) return std::string(stem);

  std::string rest(trim(join(std::span(sw).subspan(j))));
  const Patterns& p = patterns();
  if (const auto inner = p.enclosed.first_group(rest, 1);
      inner && balanced(*inner) && !p.close_then_open.search(rest))
    rest = std::string(trim(*inner));
  if (rest.empty()) return std::string(stem);
  return rest;
}

bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && (!b || *a > *b);
}

void keep_latest(std::optional<std::string>& latest, const std::optional<std::string>& t) {
  if (later(t, latest)) latest = t;
}

// The entry with the greatest count, then the latest export time, then the
// smallest text. Every choice ends in the byte-order tie-break, so the map's
// iteration order never matters. The map must not be empty.
template <typename Map>
const typename Map::value_type& most_common(const Map& entries) {
  const typename Map::value_type* best = nullptr;
  for (const auto& entry : entries) {
    if (best == nullptr) {
      best = &entry;
      continue;
    }
    const auto& e = entry.second;
    const auto& b = best->second;
    if (e.count != b.count) {
      if (e.count > b.count) best = &entry;
    } else if (later(e.latest, b.latest)) {
      best = &entry;
    } else if (!later(b.latest, e.latest) && entry.first < best->first) {
      best = &entry;
    }
  }
  return *best;
}

}  // namespace

std::string strip_extension(std::string_view file_name) {
  return strip_extension_valid(valid_utf8(file_name));
}

std::string tidy_name(std::string_view text) { return tidy_valid(valid_utf8(text)); }

std::string clean_title(std::string_view stem) { return clean_title_valid(valid_utf8(stem)); }

std::string name_key(std::string_view title) { return name_key_valid(valid_utf8(title)); }

std::string remove_artist(std::string_view title, std::string_view artist) {
  return remove_artist_valid(valid_utf8(title), valid_utf8(artist));
}

std::optional<std::string> guess_artist(std::span<const std::string> file_names) {
  struct Candidate {
    std::string text;
    size_t count = 0;
  };
  std::unordered_map<std::string, Candidate> by_key;
  const Patterns& p = patterns();
  for (const std::string& raw : file_names) {
    const std::string stem = strip_extension_valid(valid_utf8(raw));
    const size_t dash = stem.find(" - ");
    if (dash == std::string::npos || trim(std::string_view(stem).substr(dash + 3)).empty())
      continue;
    for (std::string_view piece :
         p.artist_separators.split(std::string_view(stem).substr(0, dash))) {
      piece = trim(piece);
      if (piece.empty() || alphabetic_count(piece) < 3) continue;
      Candidate& c = by_key[name_key_valid(piece)];
      if (c.count++ == 0) c.text = std::string(piece);
    }
  }
  std::vector<Candidate> ranked;
  ranked.reserve(by_key.size());
  for (auto& [key, c] : by_key) ranked.push_back(std::move(c));
  std::sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.text < b.text;
  });
  if (ranked.empty() || ranked[0].count < 5) return std::nullopt;
  if (ranked.size() == 1 || 2 * ranked[0].count >= 3 * ranked[1].count) return ranked[0].text;
  return std::nullopt;
}

SongName song_name_from_files(std::span<const NamedFile> files,
                              std::optional<std::string_view> artist) {
  if (files.empty()) return {"Untitled", ""};
  struct TitleStats {
    size_t count = 0;
    std::optional<std::string> latest;
  };
  struct Group {
    std::unordered_map<std::string, TitleStats> titles;
    size_t count = 0;
    std::optional<std::string> latest;
  };
  const std::optional<std::string> artist_text =
      artist ? std::optional(valid_utf8(*artist)) : std::nullopt;

  std::unordered_map<std::string, Group> groups;
  std::vector<std::string> names;  // the valid file names, for the suffix
  names.reserve(files.size());
  for (const NamedFile& file : files) {
    names.push_back(valid_utf8(file.file_name));
    std::string title = clean_title_valid(strip_extension_valid(names.back()));
    if (artist_text) title = remove_artist_valid(title, *artist_text);
    const std::optional<std::string> exported =
        file.exported_at ? std::optional(valid_utf8(*file.exported_at)) : std::nullopt;
    Group& g = groups[name_key_valid(title)];
    TitleStats& stats = g.titles[title];
    ++stats.count;
    keep_latest(stats.latest, exported);
    ++g.count;
    keep_latest(g.latest, exported);
  }

  const auto& [key, group] = most_common(groups);
  SongName result{most_common(group.titles).first, key};
  const Patterns& p = patterns();
  const auto all_match = [&](const Regex& r) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return r.search(n); });
  };
  std::string_view word;
  if (all_match(p.acapella_word)) {
    word = "Acapella";
  } else if (all_match(p.instrumental_word)) {
    word = "Instrumental";
  }
  if (!word.empty() && lower_case(result.name).find(lower_case(word)) == std::string::npos)
    result.name += " (" + std::string(word) + ")";
  return result;
}

std::string label_after_name(std::string_view file_name, std::string_view song_name) {
  return label_after_name_valid(valid_utf8(file_name), valid_utf8(song_name));
}

std::string version_label(std::string_view file_name, std::string_view song_name,
                          std::string_view song_key) {
  const std::string name = valid_utf8(file_name);
  const std::string stripped = strip_extension_valid(name);
  const std::string_view stem = trim(stripped);
  std::string label = label_after_name_valid(name, valid_utf8(song_name));
  if (label != stem) return label;
  // The file does not start with the song's name (a name the user gave, or a
  // track number): try the file's own title.
  const std::string title = clean_title_valid(stem);
  if (name_key_valid(title) == valid_utf8(song_key) && title != stem) {
    std::string own = label_after_name_valid(name, title);
    if (own != stem) return own;
  }
  return std::string(stem);
}

}  // namespace vantry_core
