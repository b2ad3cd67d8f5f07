#include "vantry_core/library_view.h"

#include "base/json.h"

namespace vantry_core {
namespace {

using base::json::ObjectWriter;

void append_json(std::string& out, const DetectedTempo& v);
void append_json(std::string& out, const Tempo& v);
void append_json(std::string& out, const SongVersion& v);
void append_json(std::string& out, const Song& v);
void append_json(std::string& out, const ReviewItem& v);
void append_json(std::string& out, const SetAsideItem& v);
void append_json(std::string& out, const LibraryView& v);

template <class T>
void list(ObjectWriter& o, std::string_view key, const std::vector<T>& items) {
  base::json::append_list(o.member(key), items, [](std::string& out, const T& v) { append_json(out, v); });
}

template <class T>
void opt_record(ObjectWriter& o, std::string_view key, const std::optional<T>& v) {
  if (v) append_json(o.member(key), *v);
  else o.raw(key, "null");
}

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

Tier tier_from_column(std::string_view text) {
  if (text == "sure") return Tier::Sure;
  if (text == "probably") return Tier::Probably;
  return Tier::Unsure;
}

SetAsideKind set_aside_kind_from_column(std::string_view text) {
  if (text == "short") return SetAsideKind::Short;
  if (text == "silent") return SetAsideKind::Silent;
  if (text == "set") return SetAsideKind::Set;
  if (text == "hidden") return SetAsideKind::Hidden;
  return SetAsideKind::NotMusic;
}

namespace {

void append_json(std::string& out, const DetectedTempo& v) {
  ObjectWriter o(out);
  o.f64("bpm", v.bpm);
  o.f64("downbeatS", v.downbeat_s);
  o.close();
}

void append_json(std::string& out, const Tempo& v) {
  ObjectWriter o(out);
  o.f64("bpm", v.bpm);
  o.f64("downbeatS", v.downbeat_s);
  o.whole("beatsPerBar", v.beats_per_bar);
  o.text("source", enum_text(v.source));
  o.f64("confidence", v.confidence);
  opt_record(o, "detected", v.detected);
  o.close();
}

void append_json(std::string& out, const SongVersion& v) {
  ObjectWriter o(out);
  o.text("assetKey", v.asset_key);
  o.text("label", v.label);
  o.opt_text("exportedAt", v.exported_at);
  o.f32("durationS", v.duration_s);
  o.text("tier", enum_text(v.tier));
  o.f32("confidence", v.confidence);
  o.text("reason", v.reason);
  o.text_list("files", v.files);
  o.boolean("ready", v.ready);
  o.opt_text("note", v.note);
  opt_record(o, "tempo", v.tempo);
  if (v.lufs) o.f64("lufs", *v.lufs);
  else o.raw("lufs", "null");
  o.close();
}

void append_json(std::string& out, const Song& v) {
  ObjectWriter o(out);
  o.text("id", v.id);
  o.text("name", v.name);
  o.text("nameSource", enum_text(v.name_source));
  list(o, "versions", v.versions);
  o.opt_text("latestExportAt", v.latest_export_at);
  o.boolean("needsCheck", v.needs_check);
  o.close();
}

void append_json(std::string& out, const ReviewItem& v) {
  ObjectWriter o(out);
  o.text("id", v.id);
  o.text("kind", enum_text(v.kind));
  o.text("assetKey", v.asset_key);
  o.text("songId", v.song_id);
  o.opt_text("targetSongId", v.target_song_id);
  o.f32("score", v.score);
  o.text("message", v.message);
  o.close();
}

void append_json(std::string& out, const SetAsideItem& v) {
  ObjectWriter o(out);
  o.text("assetKey", v.asset_key);
  o.text("kind", enum_text(v.kind));
  o.text("name", v.name);
  o.text("path", v.path);
  o.opt_text("note", v.note);
  o.close();
}

void append_json(std::string& out, const LibraryView& v) {
  ObjectWriter o(out);
  list(o, "songs", v.songs);
  list(o, "review", v.review);
  list(o, "setAside", v.set_aside);
  o.text("updatedAt", v.updated_at);
  o.close();
}

}  // namespace

std::string to_json(const DetectedTempo& v) { return text_of(v); }
std::string to_json(const Tempo& v) { return text_of(v); }
std::string to_json(const SongVersion& v) { return text_of(v); }
std::string to_json(const Song& v) { return text_of(v); }
std::string to_json(const ReviewItem& v) { return text_of(v); }
std::string to_json(const SetAsideItem& v) { return text_of(v); }
std::string to_json(const LibraryView& v) {
  // A rough size, so the text is not copied over and over as it grows.
  size_t versions = 0;
  for (const Song& s : v.songs) versions += s.versions.size();
  std::string out;
  out.reserve(64 + 160 * v.songs.size() + 640 * versions + 320 * (v.review.size() + v.set_aside.size()));
  append_json(out, v);
  return out;
}

}  // namespace vantry_core
