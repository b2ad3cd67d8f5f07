/*
 * Writes the library structs as JSON text and maps their enums to and from the words used in JSON
 * and in stored columns. A to_json call starts an empty string in text_of and hands it to the
 * matching append_json, which adds one member after another through Object. Nested structs append
 * to that same string, so no JSON tree is built in between. The order of calls in an append_json
 * is the order of members in the output. Object writes the opening brace when constructed, but the
 * closing one needs an explicit close().
 */
#include "vantry_core/library_view.h"

#include <type_traits>

#include "base/json.h"

namespace vantry_core {
namespace {

using base::json::append_quoted;
using base::json::f32;
using base::json::f64;

// Writes one object's members in the order they are added.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  void text(std::string_view k, std::string_view v) { append_quoted(key(k), v); }
  // An absent value is written as null rather than left out, so the member is present either way.
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
    else key(k) += "null";
  }
  // An already written number (or null).
  void number(std::string_view k, const std::string& v) { key(k) += v; }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  template <class E>
  void enumerated(std::string_view k, E v) {
    text(k, enum_text(v));
  }
  // For "files" holding a and b this writes "files":["a","b"], and for an empty vector "files":[].
  // Strings have no append_json branch here: if constexpr drops the unused branch for each T.
  template <class T>
  void list(std::string_view k, const std::vector<T>& items) {
    std::string& out = key(k);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      if constexpr (std::is_same_v<T, std::string>) append_quoted(out, items[i]);
      else append_json(out, items[i]);
    }
    out.push_back(']');
  }
  // The nested struct builds its own Object on the same string, with its own member count, so the
  // comma state of this one is not disturbed.
  template <class T>
  void opt_record(std::string_view k, const std::optional<T>& v) {
    if (v) append_json(key(k), *v);
    else key(k) += "null";
  }

 private:
  // Puts a comma before every member but the first and returns the whole output string. The caller
  // must append exactly one value to it before the next key.
  std::string& key(std::string_view k) {
    if (members_++) out_.push_back(',');
    append_quoted(out_, k);
    out_.push_back(':');
    return out_;
  }
  // Held by reference, so the string must outlive the Object.
  std::string& out_;
  int members_ = 0;
};

template <class T>
std::string text_of(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace

std::string_view enum_text(NameSource v) { return v == NameSource::Artist ? "artist" : "auto"; }
std::string_view enum_text(TempoSource v) { return v == TempoSource::Artist ? "artist" : "auto"; }
std::string_view enum_text(Tier v) { return grouping::tier_name(v); }
std::string_view enum_text(ReviewKind v) { return v == ReviewKind::Suggestion ? "suggestion" : "check"; }
// There is no default case, which lets a compiler warn about an enumerator without a word. The
// return after the switch serves values outside the enumerators.
std::string_view enum_text(SetAsideKind v) {
  switch (v) {
    case SetAsideKind::Short: return "short";
    case SetAsideKind::Silent: return "silent";
    case SetAsideKind::Set: return "set";
    case SetAsideKind::NotMusic: return "not_music";
    case SetAsideKind::Hidden: return "hidden";
  }
  return "not_music";
}

NameSource name_source_from_column(std::string_view text) {
  return text == "artist" ? NameSource::Artist : NameSource::Auto;
}

// Matches exact words. Unknown or empty text becomes Unsure, so a bad column value does not claim
// more certainty than it has.
Tier tier_from_column(std::string_view text) {
  if (text == "sure") return Tier::Sure;
  if (text == "probably") return Tier::Probably;
  return Tier::Unsure;
}

// "not_music" has no test of its own: it reaches the last return together with any unknown text.
SetAsideKind set_aside_kind_from_column(std::string_view text) {
  if (text == "short") return SetAsideKind::Short;
  if (text == "silent") return SetAsideKind::Silent;
  if (text == "set") return SetAsideKind::Set;
  if (text == "hidden") return SetAsideKind::Hidden;
  return SetAsideKind::NotMusic;
}

void append_json(std::string& out, const DetectedTempo& v) {
  Object o(out);
  o.number("bpm", f64(v.bpm));
  o.number("downbeatS", f64(v.downbeat_s));
  o.close();
}

void append_json(std::string& out, const Tempo& v) {
  Object o(out);
  o.number("bpm", f64(v.bpm));
  o.number("downbeatS", f64(v.downbeat_s));
  o.number("beatsPerBar", std::to_string(v.beats_per_bar));
  o.enumerated("source", v.source);
  o.number("confidence", f64(v.confidence));
  o.opt_record("detected", v.detected);
  o.close();
}

void append_json(std::string& out, const SongVersion& v) {
  Object o(out);
  o.text("assetKey", v.asset_key);
  o.text("label", v.label);
  o.opt_text("exportedAt", v.exported_at);
  o.number("durationS", f32(v.duration_s));
  o.enumerated("tier", v.tier);
  o.number("confidence", f32(v.confidence));
  o.text("reason", v.reason);
  o.list("files", v.files);
  o.boolean("ready", v.ready);
  o.opt_text("note", v.note);
  o.opt_record("tempo", v.tempo);
  // Goes through number so that an absent loudness becomes a bare null, without quotes.
  o.number("lufs", v.lufs ? f64(*v.lufs) : "null");
  o.close();
}

void append_json(std::string& out, const Song& v) {
  Object o(out);
  o.text("id", v.id);
  o.text("name", v.name);
  o.enumerated("nameSource", v.name_source);
  o.list("versions", v.versions);
  o.opt_text("latestExportAt", v.latest_export_at);
  o.boolean("needsCheck", v.needs_check);
  o.close();
}

void append_json(std::string& out, const ReviewItem& v) {
  Object o(out);
  o.text("id", v.id);
  o.enumerated("kind", v.kind);
  o.text("assetKey", v.asset_key);
  o.text("songId", v.song_id);
  o.opt_text("targetSongId", v.target_song_id);
  o.number("score", f32(v.score));
  o.text("message", v.message);
  o.close();
}

void append_json(std::string& out, const SetAsideItem& v) {
  Object o(out);
  o.text("assetKey", v.asset_key);
  o.enumerated("kind", v.kind);
  o.text("name", v.name);
  o.text("path", v.path);
  o.opt_text("note", v.note);
  o.close();
}

void append_json(std::string& out, const LibraryView& v) {
  Object o(out);
  o.list("songs", v.songs);
  o.list("review", v.review);
  o.list("setAside", v.set_aside);
  o.text("updatedAt", v.updated_at);
  o.close();
}

std::string to_json(const DetectedTempo& v) { return text_of(v); }
std::string to_json(const Tempo& v) { return text_of(v); }
std::string to_json(const SongVersion& v) { return text_of(v); }
std::string to_json(const Song& v) { return text_of(v); }
std::string to_json(const ReviewItem& v) { return text_of(v); }
std::string to_json(const SetAsideItem& v) { return text_of(v); }
std::string to_json(const LibraryView& v) { return text_of(v); }

}  // namespace vantry_core
