#pragma once
// Text writers for the JSON forms the application stores and sends: every
// record's to_json is made with ObjectWriter and the number writers here.
// nlohmann's own number text (4.0, 1e-07) does not match these forms.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

// A JSON string: '"' and '\' escaped, \b \t \n \f \r, other controls as
// \u00xx, each ill-formed UTF-8 subpart as U+FFFD (as text::repair_utf8),
// every other byte (slash, 127, valid non-ASCII) unchanged.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// True for ASCII without controls, '"' or '\\': quoting it only adds the quotes.
bool is_plain(std::string_view text);

// [a,b] with no spaces, each item appended by write(out, item); [] when empty.
template <class T, class Write>
void append_list(std::string& out, const std::vector<T>& items, Write&& write) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

// ["a","b"] with no spaces; [] when empty. The stored form of text lists.
std::string string_list(const std::vector<std::string>& items);

// Writes one JSON object into `out`, members in the order they are added,
// with no spaces. close() ends it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  void text(std::string_view key, std::string_view value) { append_quoted(member(key), value); }
  // The text, or null when absent.
  void opt_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    else member(key) += "null";
  }
  void boolean(std::string_view key, bool value) { member(key) += value ? "true" : "false"; }
  void whole(std::string_view key, uint64_t value) {
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    member(key).append(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  void text_list(std::string_view key, const std::vector<std::string>& items) {
    append_list(member(key), items, append_quoted);
  }
  // Numbers as f64() and f32() below write them.
  void f64(std::string_view key, double value);
  void f32(std::string_view key, float value);
  // A value already written as JSON: a number from the writers below, null,
  // a nested record or a list.
  void raw(std::string_view key, std::string_view json) { member(key) += json; }
  // Starts a member; the caller appends its value to the returned text
  // before adding the next member. A key is one of the record's own member
  // names, plain ASCII that needs no escape: it is written as it is.
  std::string& member(std::string_view key) {
    if (members_++) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
    return out_;
  }

 private:
  std::string& out_;
  size_t members_ = 0;
};

// The shortest digits that read back to the same value, with the decimal
// exponent of the first digit: value = d1.d2d3... x 10^exp.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
Digits shortest_digits(double v);
Digits shortest_digits(float v);

// Plain notation when lo <= exp <= hi (whole numbers get ".0"), else
// exponent notation (1e+16, 1.5e-7). Non-finite gives "null".
std::string number(double v, int lo = -5, int hi = 15);
std::string number(float v, int lo, int hi);
// The same text, appended to `out`.
void append_number(std::string& out, double v, int lo = -5, int hi = 15);
void append_number(std::string& out, float v, int lo, int hi);

// A 64-bit number for the declared records: plain from 1e-5 to below 1e16.
inline std::string f64(double v) { return number(v); }
inline void append_f64(std::string& out, double v) { append_number(out, v); }
// A 32-bit number for the desktop: its own shortest digits, plain from 1e-6 to below 1e13.
inline std::string f32(float v) { return number(v, -6, 12); }
inline void append_f32(std::string& out, float v) { append_number(out, v, -6, 12); }

inline void ObjectWriter::f64(std::string_view key, double value) { append_f64(member(key), value); }
inline void ObjectWriter::f32(std::string_view key, float value) { append_f32(member(key), value); }

// Whole values below 9e15 in magnitude as integers (4, not 4.0; -0 as 0),
// non-finite as null, anything else as its shortest digits.
std::string integral_or_shortest(double v);

}  // namespace base::json
