#include "vantry_core/library_view.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json.h"

namespace vantry_core {
namespace {

// The records are written straight into one text through a cursor: each
// member's key comes with its separator and quotes as one literal, and a
// text that needs no escape is copied as it is. The bytes are those of
// base::json's writers; numbers and escaped texts are made by them.
class Writer {
 public:
  explicit Writer(std::string& out, size_t expected = 0) : out_(out), at_(out.size()) { room(expected); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(at_); }

  // Keys, separators and brackets: the literal without its final NUL.
  template <size_t N>
  void lit(const char (&s)[N]) {
    put(s, N - 1);
  }
  void ch(char c) {
    room(1);
    out_[at_++] = c;
  }
  void text(std::string_view t) {
    if (!base::json::is_plain(t)) {
      made_.clear();
      base::json::append_quoted(made_, t);
      put(made_.data(), made_.size());
      return;
    }
    room(t.size() + 2);
    out_[at_++] = '"';
    std::memcpy(out_.data() + at_, t.data(), t.size());
    at_ += t.size();
    out_[at_++] = '"';
  }
  void opt_text(const std::optional<std::string>& t) {
    if (t) text(*t);
    else lit("null");
  }
  void f64(double v) {
    made_.clear();
    base::json::append_f64(made_, v);
    put(made_.data(), made_.size());
  }
  void f32(float v) {
    made_.clear();
    base::json::append_f32(made_, v);
    put(made_.data(), made_.size());
  }
  void boolean(bool v) {
    if (v) lit("true");
    else lit("false");
  }
  void whole(uint64_t v) {
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    put(digits, static_cast<size_t>(end - digits));
  }
  void text_list(const std::vector<std::string>& items) {
    ch('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) ch(',');
      text(items[i]);
    }
    ch(']');
  }
  template <class T>
  void list(const std::vector<T>& items) {
    ch('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) ch(',');
      write(*this, items[i]);
    }
    ch(']');
  }
  template <class T>
  void opt_record(const std::optional<T>& v) {
    if (v) write(*this, *v);
    else lit("null");
  }

 private:
  void put(const char* p, size_t n) {
    room(n);
    std::memcpy(out_.data() + at_, p, n);
    at_ += n;
  }
  // out_ holds at least n bytes past the cursor.
  void room(size_t n) {
    if (out_.size() - at_ < n) out_.resize(std::max(2 * out_.size(), at_ + n + 256));
  }

  std::string& out_;
  size_t at_;          // end of what is written; out_ past it is spare
  std::string made_;   // a number or escaped text on its way in
};

void write(Writer& w, const DetectedTempo& v);
void write(Writer& w, const Tempo& v);
void write(Writer& w, const SongVersion& v);
void write(Writer& w, const Song& v);
void write(Writer& w, const ReviewItem& v);
void write(Writer& w, const SetAsideItem& v);
void write(Writer& w, const LibraryView& v);

template <class T>
std::string text_of(const T& v, size_t expected = 256) {
  std::string out;
  {
    Writer w(out, expected);
    write(w, v);
  }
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

void write(Writer& w, const DetectedTempo& v) {
  w.lit("{\"bpm\":");
  w.f64(v.bpm);
  w.lit(",\"downbeatS\":");
  w.f64(v.downbeat_s);
  w.lit("}");
}

void write(Writer& w, const Tempo& v) {
  w.lit("{\"bpm\":");
  w.f64(v.bpm);
  w.lit(",\"downbeatS\":");
  w.f64(v.downbeat_s);
  w.lit(",\"beatsPerBar\":");
  w.whole(v.beats_per_bar);
  w.lit(",\"source\":");
  w.text(enum_text(v.source));
  w.lit(",\"confidence\":");
  w.f64(v.confidence);
  w.lit(",\"detected\":");
  w.opt_record(v.detected);
  w.lit("}");
}

void write(Writer& w, const SongVersion& v) {
  w.lit("{\"assetKey\":");
  w.text(v.asset_key);
  w.lit(",\"label\":");
  w.text(v.label);
  w.lit(",\"exportedAt\":");
  w.opt_text(v.exported_at);
  w.lit(",\"durationS\":");
  w.f32(v.duration_s);
  w.lit(",\"tier\":");
  w.text(enum_text(v.tier));
  w.lit(",\"confidence\":");
  w.f32(v.confidence);
  w.lit(",\"reason\":");
  w.text(v.reason);
  w.lit(",\"files\":");
  w.text_list(v.files);
  w.lit(",\"ready\":");
  w.boolean(v.ready);
  w.lit(",\"note\":");
  w.opt_text(v.note);
  w.lit(",\"tempo\":");
  w.opt_record(v.tempo);
  w.lit(",\"lufs\":");
  if (v.lufs) w.f64(*v.lufs);
  else w.lit("null");
  w.lit("}");
}

void write(Writer& w, const Song& v) {
  w.lit("{\"id\":");
  w.text(v.id);
  w.lit(",\"name\":");
  w.text(v.name);
  w.lit(",\"nameSource\":");
  w.text(enum_text(v.name_source));
  w.lit(",\"versions\":");
  w.list(v.versions);
  w.lit(",\"latestExportAt\":");
  w.opt_text(v.latest_export_at);
  w.lit(",\"needsCheck\":");
  w.boolean(v.needs_check);
  w.lit("}");
}

void write(Writer& w, const ReviewItem& v) {
  w.lit("{\"id\":");
  w.text(v.id);
  w.lit(",\"kind\":");
  w.text(enum_text(v.kind));
  w.lit(",\"assetKey\":");
  w.text(v.asset_key);
  w.lit(",\"songId\":");
  w.text(v.song_id);
  w.lit(",\"targetSongId\":");
  w.opt_text(v.target_song_id);
  w.lit(",\"score\":");
  w.f32(v.score);
  w.lit(",\"message\":");
  w.text(v.message);
  w.lit("}");
}

void write(Writer& w, const SetAsideItem& v) {
  w.lit("{\"assetKey\":");
  w.text(v.asset_key);
  w.lit(",\"kind\":");
  w.text(enum_text(v.kind));
  w.lit(",\"name\":");
  w.text(v.name);
  w.lit(",\"path\":");
  w.text(v.path);
  w.lit(",\"note\":");
  w.opt_text(v.note);
  w.lit("}");
}

// The records' texts lie wherever the heap put them, so a writer that
// walks them in order waits on memory at nearly every text. Each song's
// records are asked for three songs ahead, the texts and lists they point
// to two ahead and the file paths one ahead, so they arrive while the songs
// before them are written.
void prefetch(const void* p) { __builtin_prefetch(p); }

void prefetch_records(const Song& s) {
  const auto* first = reinterpret_cast<const char*>(s.versions.data());
  const size_t bytes = s.versions.size() * sizeof(SongVersion);
  for (size_t at = 0; at < bytes; at += 64) prefetch(first + at);
  prefetch(s.id.data());
  prefetch(s.name.data());
}

void prefetch_texts(const Song& s) {
  for (const SongVersion& v : s.versions) {
    prefetch(v.asset_key.data());
    if (v.exported_at) prefetch(v.exported_at->data());
    prefetch(v.files.data());
  }
}

void prefetch_paths(const Song& s) {
  for (const SongVersion& v : s.versions)
    for (const std::string& path : v.files) prefetch(path.data());
}

void write_songs(Writer& w, const std::vector<Song>& songs) {
  w.ch('[');
  for (size_t i = 0; i < songs.size(); ++i) {
    if (i + 3 < songs.size()) prefetch_records(songs[i + 3]);
    if (i + 2 < songs.size()) prefetch_texts(songs[i + 2]);
    if (i + 1 < songs.size()) prefetch_paths(songs[i + 1]);
    if (i) w.ch(',');
    write(w, songs[i]);
  }
  w.ch(']');
}

void write(Writer& w, const LibraryView& v) {
  w.lit("{\"songs\":");
  write_songs(w, v.songs);
  w.lit(",\"review\":");
  w.list(v.review);
  w.lit(",\"setAside\":");
  w.list(v.set_aside);
  w.lit(",\"updatedAt\":");
  w.text(v.updated_at);
  w.lit("}");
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
  return text_of(v, 64 + 160 * v.songs.size() + 640 * versions + 320 * (v.review.size() + v.set_aside.size()));
}

}  // namespace vantry_core
