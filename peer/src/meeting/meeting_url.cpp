/*
 * Splits the meeting URL into the parts a connection needs, and turns a presence message's time
 * into one uniform UTC text. The two jobs are independent and keep no state. meeting_target works
 * from left to right through scheme, authority and path, and fails at the first part it can't use.
 * presence_seen_at parses into milliseconds since 1970 and falls back to the current time.
 */
#include "meeting/meeting_url.h"

#include <cctype>
#include <optional>

#include "base/time.h"

namespace peer {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts are needed because tolower is undefined for negative char values.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The -3 wraps in unsigned arithmetic but the sum lands in 0 to 11: April
  // gives 1, and (153 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count: era 4 gives 584388 and doe is 135080, so
  // that date comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view s) {
  size_t pos = 0;
  // Reads exactly n digits and moves pos only on success.
  const auto digits = [&](size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  };
  // Takes one character out of `chars`, or leaves pos alone, so it also serves to test for
  // optional parts.
  const auto expect = [&](std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) return ++pos, true;
    return false;
  };
  const auto year = digits(4);
  if (!year || !expect("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !expect("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  int millis = 0;
  if (expect(".")) {
    const size_t start = pos;
    // Digits after the third are read but cut, not rounded: ".1239" gives 123. Shorter fractions
    // are padded below, so ".5" gives 500.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 3) millis = millis * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t n = pos - start; n < 3; ++n) millis *= 10;
  }
  int offset_minutes = 0;
  if (!expect("Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (pos != s.size()) return std::nullopt;

  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month is checked before it indexes kDays, whose February allows 29; the leap test then
  // refuses that day in common years. A second of 60 is refused as well.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap) ||
      *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  const int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  const int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return secs * 1000 + millis;
}

}  // namespace

base::Result<MeetingTarget> meeting_target(std::string_view url, std::string_view vantry_id) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return base::fail("the meeting URL must begin with wss:// or ws://");
  MeetingTarget t;
  const std::string_view scheme = url.substr(0, colon);
  if (iequals(scheme, "wss")) {
    t.tls = true;
  } else if (iequals(scheme, "ws")) {
    t.tls = false;
  } else {
    return base::fail("the meeting URL must begin with wss:// or ws://");
  }
  std::string_view rest = url.substr(colon + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view base_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos || authority.empty())
    return base::fail("the meeting URL has no usable host");
  // "[v6]:port", "host:port" or "host".
  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 address contains colons itself; the host is stored
  // without them.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("the meeting URL has no usable host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return base::fail("the meeting URL has no usable host");
      port = authority.substr(close + 2);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return base::fail("the meeting URL has no usable host");
  for (char ch : port)
    if (ch < '0' || ch > '9') return base::fail("the meeting URL has no usable port");
  t.host = std::string(host);
  // An empty port, also the one in "host:", takes the scheme's default.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.path = std::string(base_path) + "/v1/vantrys/" + std::string(vantry_id) + "/connect";
  return t;
}

namespace {
constexpr int64_t kMaxSeenAhead = 86'400'000;
}  // namespace

std::string presence_seen_at(const nlohmann::json& last_seen_at, int64_t now_millis) {
  if (last_seen_at.is_string()) {
    // A time far ahead would pin the last-seen time for good.
    const auto millis = parse_rfc3339_millis(last_seen_at.get<std::string>());
    // Exactly a day ahead still passes, and a past time passes however old it is.
    if (millis && *millis - now_millis <= kMaxSeenAhead) return base::millis_to_rfc3339(*millis);
  }
  return base::millis_to_rfc3339(now_millis);
}

}  // namespace peer
