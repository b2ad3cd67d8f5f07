#pragma once
// The library snapshot shown to the desktop and the phones, and its desktop
// JSON form.
//
// Every record owns its texts and lists. The JSON writers give compact text
// with every key present, in declaration order, null for an absent value or
// a non-finite number; 32-bit floats as their own shortest digits (0.9, not
// 0.89999997...), 64-bit floats as theirs. They never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/tier.h"

namespace vantry_core {

using grouping::Tier;

enum class NameSource { Auto, Artist };
enum class TempoSource { Auto, Artist };
enum class ReviewKind { Check, Suggestion };
enum class SetAsideKind { Short, Silent, Set, NotMusic, Hidden };

// The lower-case strings of the JSON form: "auto", "not_music", ...
std::string_view enum_text(NameSource v);
std::string_view enum_text(TempoSource v);
std::string_view enum_text(Tier v);
std::string_view enum_text(ReviewKind v);
std::string_view enum_text(SetAsideKind v);

// Stored column texts as the snapshot reads them: only the exact lower-case
// texts count; anything else falls back to "auto", "unsure", "not_music".
NameSource name_source_from_column(std::string_view text);
Tier tier_from_column(std::string_view text);
SetAsideKind set_aside_kind_from_column(std::string_view text);

// The tempo as the analysis found it.
struct DetectedTempo {
  double bpm = 0;         // 2 decimals
  double downbeat_s = 0;  // 3 decimals, on the listening copy's timeline
  bool operator==(const DetectedTempo&) const = default;
};

// The tempo shown for a version: detected, or set by the user.
struct Tempo {
  double bpm = 0;         // 2 decimals
  double downbeat_s = 0;  // 3 decimals, inside the first bar
  uint32_t beats_per_bar = 4;
  TempoSource source = TempoSource::Auto;
  double confidence = 0;  // 3 decimals; 1 when set by the user
  std::optional<DetectedTempo> detected;
  bool operator==(const Tempo&) const = default;
};

struct SongVersion {
  std::string asset_key;
  std::string label;
  std::optional<std::string> exported_at;
  float duration_s = 0;
  Tier tier = Tier::Unsure;
  float confidence = 0;
  std::string reason;
  std::vector<std::string> files;  // full paths of the present files, byte order
  bool ready = false;              // the listening copy exists
  std::optional<std::string> note;
  std::optional<Tempo> tempo;
  std::optional<double> lufs;  // 2 decimals
  bool operator==(const SongVersion&) const = default;
};

struct Song {
  std::string id;
  std::string name;
  NameSource name_source = NameSource::Auto;
  std::vector<SongVersion> versions;  // never empty in a snapshot
  std::optional<std::string> latest_export_at;
  bool needs_check = false;
  bool operator==(const Song&) const = default;
};

// A grouping the user should check, or a suggestion of a better song.
struct ReviewItem {
  std::string id;  // "check:{key}" or "suggestion:{key}:{song}"
  ReviewKind kind = ReviewKind::Check;
  std::string asset_key;
  std::string song_id;
  std::optional<std::string> target_song_id;
  float score = 0;
  std::string message;
  bool operator==(const ReviewItem&) const = default;
};

// A file kept out of the songs.
struct SetAsideItem {
  std::string asset_key;
  SetAsideKind kind = SetAsideKind::NotMusic;
  std::string name;  // the representative file's name without extension
  std::string path;  // the representative file's full path
  std::optional<std::string> note;
  bool operator==(const SetAsideItem&) const = default;
};

struct LibraryView {
  std::vector<Song> songs;
  std::vector<ReviewItem> review;
  std::vector<SetAsideItem> set_aside;
  std::string updated_at;  // RFC 3339 UTC with milliseconds and "Z"
  bool operator==(const LibraryView&) const = default;
};

// The record's JSON text.
std::string to_json(const DetectedTempo& v);
std::string to_json(const Tempo& v);
std::string to_json(const SongVersion& v);
std::string to_json(const Song& v);
std::string to_json(const ReviewItem& v);
std::string to_json(const SetAsideItem& v);
std::string to_json(const LibraryView& v);

}  // namespace vantry_core
