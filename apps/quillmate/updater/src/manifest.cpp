/*
 * Turns the text of a release manifest into a Manifest, or into one error that names the first
 * problem found. Size and nesting are checked before the JSON tree is built, then duplicate keys
 * and the object's shape, and last the members one by one, with a parser for each package. Nothing
 * is fetched and no signature is verified here: addresses are only checked for form, and
 * signatures are only decoded. The helpers keep no state, so a result depends on the text alone.
 */
#include "manifest.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/base64.h"

namespace quillmate_updater {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxNotesBytes = 16 * 1024;
constexpr std::size_t kMaxUrlBytes = 2048;
// Applies to the Base64 text before it is decoded, so at most 3072 bytes come out.
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::size_t kMaxPlatforms = 32;

base::Error invalid(std::string why) { return base::Error("the release manifest is not valid: " + why); }

// A range that runs past the end is simply not digits, so callers may ask about a position before
// they know the length.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// 2026-12-16T12:00:00Z, with optional fractions and a numeric offset.
bool is_rfc3339(std::string_view s) {
  // The shortest accepted time has 20 characters, so once the size test has passed, the fixed
  // positions up to the zone at index 19 can be read.
  if (s.size() > 64 || !digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  // For "2026-12-16T12:00:00.25+01:00" the point is at 19, the fraction ends at 22, and "+01:00"
  // is left as the zone.
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it: "12:00:00.Z" is refused.
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
         digits(zone, 4, 2);
}

bool is_platform_key(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Checks form only: the lowercase scheme, something after it, and printable ASCII without spaces.
// Other characters have to arrive percent-encoded.
bool is_plain_url(std::string_view s) {
  if (s.size() > kMaxUrlBytes || s.substr(0, 8) != "https://" || s.size() == 8) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

// Refuses the first member not in `allowed`, so a misspelled optional member such as "note" is
// reported instead of being taken as absent.
base::Status only_members(const json& object, std::initializer_list<std::string_view> allowed,
                          const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return base::fail(invalid(fmt::format("unknown member \"{}\" in {}", key, where)));
  }
  return {};
}

// Absent and null both give an empty optional, while a wrong type or an overlong text is an error.
// `max` counts bytes, not characters.
base::Result<std::optional<std::string>> optional_text(const json& object, const char* key, std::size_t max) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::fail(invalid(fmt::format("\"{}\" is not a text", key)));
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max) return base::fail(invalid(fmt::format("\"{}\" is too long", key)));
  return std::optional<std::string>(s);
}

base::Result<Package> parse_package(const json& entry, const std::string& platform) {
  std::string where = "package \"" + platform + "\"";
  if (!entry.is_object()) return base::fail(invalid(where + " is not an object"));
  VANTRY_CHECK(only_members(entry, {"url", "size", "signature"}, where));
  Package p;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string() || !is_plain_url(url->get_ref<const std::string&>()))
    return base::fail(invalid(where + " needs an https \"url\""));
  p.url = url->get<std::string>();
  auto size = entry.find("size");
  // The parser stores -5 as signed and 1234.0 as floating point, so both fail the unsigned test
  // before the value is read.
  if (size == entry.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
      size->get<std::uint64_t>() > kMaxPackageBytes)
    return base::fail(invalid(fmt::format("{} needs a \"size\" from 1 to {} bytes", where, kMaxPackageBytes)));
  p.size = size->get<std::uint64_t>();
  auto sig = entry.find("signature");
  if (sig == entry.end() || !sig->is_string() || sig->get_ref<const std::string&>().size() > kMaxSignatureBytes)
    return base::fail(invalid(where + " needs a \"signature\""));
  // Only the outer Base64 layer is removed. What comes out is the text of a signature file, whose
  // own structure is not looked at here.
  auto decoded = base::base64_decode(sig->get_ref<const std::string&>(), base::Base64::padded);
  if (!decoded) return base::fail(invalid(where + " has a \"signature\" that is not Base64"));
  p.signature = std::move(*decoded);
  return p;
}

}  // namespace

base::Result<Manifest> parse_manifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return base::fail(invalid("larger than 64 KiB"));
  if (!base::json::nesting_within(text)) return base::fail(invalid("nested too deep"));
  // nlohmann keeps the last of two equal keys; a manifest that says two
  // things at once is refused instead.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  // `seen` is a stack with one set of keys for each object still open. Two packages may therefore
  // both have a "url", while two of them in one package set the flag. Keys arrive with escapes
  // already decoded, so an escaped spelling of a name counts as the same name.
  json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end) seen.pop_back();
    if (event == json::parse_event_t::key && !seen.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Returning true keeps every value; the duplicate is reported once parsing has ended.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // anything else is asked of `doc`.
  json doc = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::fail(invalid("not JSON"));
  if (duplicate) return base::fail(invalid("a member appears twice"));
  if (!doc.is_object()) return base::fail(invalid("not an object"));
  VANTRY_CHECK(only_members(doc, {"version", "notes", "published", "packages"}, "the manifest"));

  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return base::fail(invalid("\"version\" is missing"));
  auto parsed = Version::parse(version->get_ref<const std::string&>());
  if (!parsed) return base::fail(invalid("\"version\" is not a semantic version"));
  m.version = std::move(*parsed);
  m.version_text = version->get<std::string>();
  m.notes = VANTRY_TRY(optional_text(doc, "notes", kMaxNotesBytes));
  m.published = VANTRY_TRY(optional_text(doc, "published", 64));
  if (m.published && !is_rfc3339(*m.published)) return base::fail(invalid("\"published\" is not an RFC 3339 time"));

  auto packages = doc.find("packages");
  // An empty object passes, and so does one without this build's platform: parsing does not
  // require a package for the running machine.
  if (packages == doc.end() || !packages->is_object()) return base::fail(invalid("\"packages\" is missing"));
  if (packages->size() > kMaxPlatforms) return base::fail(invalid("too many packages"));
  for (const auto& [platform, entry] : packages->items()) {
    if (!is_platform_key(platform)) return base::fail(invalid(fmt::format("\"{}\" is not a platform", platform)));
    m.packages.emplace(platform, VANTRY_TRY(parse_package(entry, platform)));
  }
  return m;
}

// Chosen at compile time. The text has to match a key under "packages" exactly, underscore
// included, for a lookup to find the package.
std::string_view this_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace quillmate_updater
