/*
 * Reads a decision from JSON, given either as an object with a `kind` member or as an array that
 * starts with the kind. Both readers look the kind up in one table, check the members against the
 * types listed there, and hand the values in table order to build, which makes the variant
 * alternative. Table index, variant index and case number in build are therefore one and the same
 * number and must change together. Input of the wrong shape comes back as a failed result that
 * names the problem.
 */
#include "vantry_core/decisions.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantry_core {
namespace {

using Json = nlohmann::json;

// ---- The JSON form ----

enum class MemberType { Text, TextList, OptionalNumber };

struct Member {
  const char* name;
  MemberType type;
};

struct KindForm {
  const char* kind;
  std::vector<Member> members;  // in the order of the array form
};

// Indexed like the Decision variant.
const std::array<KindForm, 10>& kind_forms() {
  using T = MemberType;
  // The order of the members is part of the format: the array form carries no names, so in
  // ["move", key, song] only the position tells the key from the song.
  static const std::array<KindForm, 10> forms{{
      {"merge", {{"songIds", T::TextList}}},
      {"split", {{"assetKey", T::Text}}},
      {"move", {{"assetKey", T::Text}, {"toSongId", T::Text}}},
      {"rename", {{"songId", T::Text}, {"name", T::Text}}},
      {"not_music", {{"assetKey", T::Text}}},
      {"set_aside", {{"assetKeys", T::TextList}}},
      {"restore", {{"assetKey", T::Text}}},
      {"confirm", {{"assetKey", T::Text}}},
      {"reject", {{"assetKey", T::Text}, {"songId", T::Text}}},
      {"tempo", {{"assetKey", T::Text}, {"bpm", T::OptionalNumber}, {"downbeatS", T::OptionalNumber}}},
  }};
  // Checks the number of kinds only; that they stand in the variant's order has to be kept by
  // hand.
  static_assert(std::variant_size_v<Decision> == 10);
  return forms;
}

std::string kind_list() {
  std::string out;
  for (const auto& f : kind_forms()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", f.kind);
  }
  return out;
}

// The match is exact, case included. The index returned picks both the member list and the case in
// build.
base::Result<size_t> read_kind(const Json& kind) {
  if (!kind.is_string())
    return base::fail("invalid type for `kind`: {}, expected a string", kind.type_name());
  const auto& text = kind.get_ref<const std::string&>();
  const auto& forms = kind_forms();
  for (size_t i = 0; i < forms.size(); ++i)
    if (text == forms[i].kind) return i;
  return base::fail("unknown kind `{}`, expected one of {}", text, kind_list());
}

using MemberValue = std::variant<std::string, std::vector<std::string>, std::optional<double>>;

// `value` is null when the member is absent.
base::Result<MemberValue> read_member(const Member& m, const Json* value) {
  if (m.type == MemberType::OptionalNumber) {
    // Absent and null mean the same here. For the other types an absent member fails as missing
    // and a null one as the wrong type.
    if (!value || value->is_null()) return std::optional<double>{};
    if (!value->is_number())
      return base::fail("invalid type for `{}`: {}, expected a number", m.name, value->type_name());
    return std::optional<double>(value->get<double>());
  }
  if (!value) return base::fail("missing field `{}`", m.name);
  if (m.type == MemberType::Text) {
    if (!value->is_string())
      return base::fail("invalid type for `{}`: {}, expected a string", m.name, value->type_name());
    return value->get<std::string>();
  }
  if (!value->is_array())
    return base::fail("invalid type for `{}`: {}, expected an array of strings", m.name, value->type_name());
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& item : *value) {
    // One element of another type fails the whole list; an empty array passes.
    if (!item.is_string())
      return base::fail("invalid type for `{}`: array holding {}, expected an array of strings", m.name,
                        item.type_name());
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Needs v filled in table order with the types the table lists: std::get throws on another type,
// and read_decision catches only the JSON library's exceptions. Texts and lists are moved out, so
// v is spent afterwards.
Decision build(size_t kind, std::vector<MemberValue>& v) {
  auto text = [&](size_t i) { return std::move(std::get<std::string>(v[i])); };
  auto list = [&](size_t i) { return std::move(std::get<std::vector<std::string>>(v[i])); };
  auto number = [&](size_t i) { return std::get<std::optional<double>>(v[i]); };
  switch (kind) {
    case 0: return decision::Merge{list(0)};
    case 1: return decision::Split{text(0)};
    case 2: return decision::Move{text(0), text(1)};
    case 3: return decision::Rename{text(0), text(1)};
    case 4: return decision::NotMusic{text(0)};
    case 5: return decision::SetAside{list(0)};
    case 6: return decision::Restore{text(0)};
    case 7: return decision::Confirm{text(0)};
    case 8: return decision::Reject{text(0), text(1)};
    default: return decision::Tempo{text(0), number(1), number(2)};
  }
}

base::Result<Decision> read_object(const Json& obj) {
  auto kind_it = obj.find("kind");
  if (kind_it == obj.end()) return base::fail("missing field `kind`");
  const size_t kind = VANTRY_TRY(read_kind(*kind_it));
  std::vector<MemberValue> values;
  for (const Member& m : kind_forms()[kind].members) {
    // Only the names in the table are looked up, so further members of the object are ignored.
    auto it = obj.find(m.name);
    values.push_back(VANTRY_TRY(read_member(m, it == obj.end() ? nullptr : &*it)));
  }
  return build(kind, values);
}

base::Result<Decision> read_array(const Json& arr) {
  if (arr.empty()) return base::fail("an empty array is not a decision");
  const size_t kind = VANTRY_TRY(read_kind(arr[0]));
  const auto& members = kind_forms()[kind].members;
  // The kind takes one element, and no member may be left out: a tempo without numbers is
  // ["tempo", key, null, null], four elements, while the object form may drop both.
  if (arr.size() != members.size() + 1)
    return base::fail("invalid length {}, expected {} elements for `{}`", arr.size(), members.size() + 1,
                      kind_forms()[kind].kind);
  std::vector<MemberValue> values;
  for (size_t i = 0; i < members.size(); ++i) values.push_back(VANTRY_TRY(read_member(members[i], &arr[i + 1])));
  return build(kind, values);
}

}  // namespace

std::string_view decision_kind(const Decision& d) { return kind_forms()[d.index()].kind; }

base::Result<Decision> read_decision(const nlohmann::json& value) {
  // Turns an exception of the JSON library into a failed result like the others.
  try {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return base::fail("invalid type: {}, expected a decision object or array", value.type_name());
  } catch (const nlohmann::json::exception& e) {
    return base::fail("invalid decision: {}", e.what());
  }
}

}  // namespace vantry_core
