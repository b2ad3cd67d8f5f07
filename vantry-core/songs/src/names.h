#pragma once
// Song names, title keys and version labels derived from the file names of
// exported mixes.
//
// Pure text processing: no database, files or clock. Every function may run
// on any thread at the same time; the shared patterns are compiled once on
// first use and only read afterwards. No function fails or throws.
//
// File names are text chosen by anyone. Inputs that are not valid UTF-8 are
// read as if each ill-formed byte sequence (each maximal ill-formed subpart)
// were U+FFFD, so every result is valid UTF-8 and safe to store and send as
// JSON. Texts are compared and ordered byte by byte.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantry_core {

// One version offered for naming.
struct NamedFile {
  std::string file_name;                   // with extension, no folder
  std::optional<std::string> exported_at;  // RFC 3339 UTC text; ordered as bytes
};

struct SongName {
  std::string name;  // display name
  std::string key;   // name key of the group the name came from
};

// The name without its extension. A name without a dot, with only a leading
// dot (".hidden"), or whose last dot is followed by a space or "/" ("take 1.2
// final") is returned unchanged; "take." gives "take".
std::string strip_extension(std::string_view file_name);

// Spacing collapsed, empty brackets and bracket padding removed, edge
// white space and "-_.,&+" trimmed.
std::string tidy_name(std::string_view text);

// The display title of a file stem: track numbers kept, dates, version and
// mix words, underscores and empty brackets removed. When nothing but noise
// is left, the trimmed stem.
std::string clean_title(std::string_view stem);

// The comparison key of a title: NFKD, full lower-casing, dates, separators
// and version words removed. Equal keys name the same song; may be empty.
std::string name_key(std::string_view title);

// The title without a leading "Artist - " and without the artist's name
// inside brackets. The title as passed in when that would leave nothing.
std::string remove_artist(std::string_view title, std::string_view artist);

// The artist that clearly most file names start with ("Artist - Title"):
// at least 5 names and at least 1.5 times as many as the runner-up.
// Nothing when no artist is clear enough.
std::optional<std::string> guess_artist(std::span<const std::string> file_names);

// The song's name and key for one cluster: the most common title key, then
// its most common spelling; ties go to the latest export time, then to byte
// order. "(Acapella)" or "(Instrumental)" is appended when every file name
// says so. No files: "Untitled" with the empty key. An empty artist text
// removes nothing.
SongName song_name_from_files(std::span<const NamedFile> files,
                              std::optional<std::string_view> artist);

// What follows the song's name in the file's stem (words compared without
// letter case; one enclosing bracket pair is dropped). The stem when the
// stem does not start with the name or nothing follows it.
std::string label_after_name(std::string_view file_name, std::string_view song_name);

// The label shown for one version of a song named song_name whose
// song_name_from_files key is song_key. Falls back to the file's own title
// when the file does not start with the song's name, then to the stem.
std::string version_label(std::string_view file_name, std::string_view song_name,
                          std::string_view song_key);

}  // namespace vantry_core
