#include "stream_line.h"

#include <cstddef>

namespace vantry_core {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The first `c` at or after a position. The positions asked for never
// decrease, so over all calls each byte is looked at once.
class ForwardFind {
 public:
  ForwardFind(std::string_view text, char c) : text_(text), c_(c) {}
  size_t operator()(size_t from) {
    if (!asked_ || (found_ != npos && found_ < from)) found_ = text_.find(c_, from);
    asked_ = true;
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  bool asked_ = false;
  size_t found_ = npos;
};

// The last "(" or ")" before a position that never decreases, or npos.
class LastParenBefore {
 public:
  explicit LastParenBefore(std::string_view text) : text_(text) {}
  size_t operator()(size_t end) {
    for (; scanned_ < end && scanned_ < text_.size(); ++scanned_) {
      if (text_[scanned_] == '(' || text_[scanned_] == ')') last_ = scanned_;
    }
    return last_;
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;
  size_t last_ = npos;
};

// ", (\d+) Hz, ([^,]+)" at `q`. The digits are greedy and followed by a
// blank, and the layout class ends the pattern, so each has one way to match.
std::optional<StreamLine> tail_at(std::string_view text, size_t q) {
  if (q == npos || text.substr(q, 2) != ", ") return std::nullopt;
  size_t digits = q + 2, end = digits;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == digits || text.substr(end, 5) != " Hz, ") return std::nullopt;
  size_t layout = end + 5;
  if (layout >= text.size() || text[layout] == ',') return std::nullopt;
  size_t layout_end = text.find(',', layout);
  if (layout_end == npos) layout_end = text.size();
  return StreamLine{text.substr(digits, end - digits), text.substr(layout, layout_end - layout)};
}

// What follows ": Audio: " at `p`. Say e is the first comma at or after p.
// "[^,]+" first takes all of [p, e), and "[^,]*" can only end at a comma, so
// without the group the tail is tried at e alone. With the group, its "("
// lies in [p+1, e); when a ")" follows it before e, the tail is again tried
// at e. Only a "(" left open at e reaches further: the group closes at the
// first ")" after e and the tail is tried at the next comma. A backtracking
// engine tries e first, then that comma; none of this depends on where the
// stream line started, so each p is looked at once.
class AfterAudio {
 public:
  explicit AfterAudio(std::string_view text)
      : text_(text), comma_(text, ','), close_(text, ')'), comma_after_close_(text, ','), last_paren_(text) {}

  // Positions `p` asked for only increase.
  std::optional<StreamLine> at(size_t p) {
    size_t e = comma_(p);
    if (p >= text_.size() || e == npos || e == p) return std::nullopt;
    if (e != failed_at_) {
      if (auto found = tail_at(text_, e)) return found;
      failed_at_ = e;
    }
    size_t open = last_paren_(e);
    if (open == npos || open < p + 1 || text_[open] != '(') return std::nullopt;
    size_t close = close_(e + 1);
    if (close == npos) return std::nullopt;
    size_t q = comma_after_close_(close + 1);
    if (q == npos || q == failed_after_close_) return std::nullopt;
    if (auto found = tail_at(text_, q)) return found;
    failed_after_close_ = q;
    return std::nullopt;
  }

 private:
  std::string_view text_;
  ForwardFind comma_, close_, comma_after_close_;
  LastParenBefore last_paren_;
  // The last commas whose tail failed: many p share one.
  size_t failed_at_ = npos, failed_after_close_ = npos;
};

}  // namespace

std::optional<StreamLine> find_stream_line(std::string_view text) {
  constexpr std::string_view kStream = "Stream #0:", kAudio = ": Audio: ";
  AfterAudio after_audio(text);
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = line_start;
    while (line_end < text.size() && !is_line_end(text[line_end])) ++line_end;
    std::string_view line = text.substr(line_start, line_end - line_start);

    // Only the line's first start counts: a later one on the same line sees
    // a subset of its ": Audio: " places, and those have failed already.
    size_t digits_end = npos;
    for (size_t s = line.find(kStream); s != npos; s = line.find(kStream, s + 1)) {
      size_t d = s + kStream.size();
      if (d < line.size() && is_digit(line[d])) {
        while (d < line.size() && is_digit(line[d])) ++d;
        digits_end = d;
        break;
      }
    }
    if (digits_end != npos) {
      for (size_t t = line.find(kAudio, digits_end); t != npos; t = line.find(kAudio, t + 1)) {
        if (auto found = after_audio.at(line_start + t + kAudio.size())) return found;
      }
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

}  // namespace vantry_core
