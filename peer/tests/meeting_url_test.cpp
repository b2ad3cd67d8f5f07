/*
 * Feeds tables of inputs to two conversions: meeting_target, which splits a meeting URL into
 * connection parts or refuses it, and presence_seen_at, which turns a JSON value into the
 * timestamp text to store. The rows don't depend on each other, and every check prints its input
 * so that a failing row can be found.
 */
#include "meeting/meeting_url.h"

#include <gtest/gtest.h>

namespace peer {
namespace {

TEST(MeetingTarget, SchemeInAnyCaseAndThePathAfterTheBase) {
  struct Case {
    std::string url;
    std::optional<MeetingTarget> target;
  };
  // A missing port on a wss URL becomes 443, an IPv6 host loses its brackets, and slashes ending
  // the base are cut before the fixed path is joined: "/base//" gives "/base/v1/...", not
  // "/base///v1/...".
  const Case cases[] = {
      {"wss://meet.test", MeetingTarget{true, "meet.test", "443", "/v1/vantrys/vid/connect"}},
      {"WSS://meet.test/", MeetingTarget{true, "meet.test", "443", "/v1/vantrys/vid/connect"}},
      {"Wss://meet.test:8443/base//", MeetingTarget{true, "meet.test", "8443", "/base/v1/vantrys/vid/connect"}},
      {"ws://127.0.0.1:9000", MeetingTarget{false, "127.0.0.1", "9000", "/v1/vantrys/vid/connect"}},
      {"WS://[::1]:9000/", MeetingTarget{false, "::1", "9000", "/v1/vantrys/vid/connect"}},
      {"https://meet.test", std::nullopt},
      {"wss:meet.test", std::nullopt},
      {"", std::nullopt},
      {"wss://", std::nullopt},
      {"wss://user@meet.test", std::nullopt},
      {"wss://meet.test:44x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = meeting_target(c.url, "vid");
    if (c.target) {
      // Stops the test here on an error, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.url << ": " << got.error().display();
      EXPECT_EQ(*got, *c.target) << c.url;
    } else {
      EXPECT_FALSE(got) << c.url;
    }
  }
}

TEST(PresenceTime, OnlyRfc3339TimesAreKeptAndNormalised) {
  const int64_t now = 1769904000000;  // 2026-02-01T00:00:00.000Z
  const std::string now_text = "2026-02-01T00:00:00.000Z";
  struct Case {
    nlohmann::json value;
    std::string stored;
  };
  // Fractions come out with three digits and offsets are turned into UTC, so 00:30 at -01:00 is
  // stored as 01:30Z. The one-day bound applies after that conversion: 01:00:00.001+01:00 is
  // 00:00:00.001Z, one millisecond too far ahead. A JSON number is refused even when it is smaller
  // than now.
  const Case cases[] = {
      {"2026-01-31T09:05:07.250Z", "2026-01-31T09:05:07.250Z"},
      {"2026-01-31T09:05:07Z", "2026-01-31T09:05:07.000Z"},
      {"2026-01-31t09:05:07.2z", "2026-01-31T09:05:07.200Z"},
      {"2026-01-31T09:05:07.123456789Z", "2026-01-31T09:05:07.123Z"},
      {"2026-01-31T10:05:07.250+01:00", "2026-01-31T09:05:07.250Z"},
      {"2026-01-01T00:30:00-01:00", "2026-01-01T01:30:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"2026-02-02T00:00:00Z", "2026-02-02T00:00:00.000Z"},  // a day ahead at most
      {"2026-02-02T00:00:00.001Z", now_text},
      {"2026-02-02T01:00:00.001+01:00", now_text},
      {"9999-12-31T23:59:59.999Z", now_text},
      {"zzzz", now_text},  // would sort after every real time
      {"2025-02-29T00:00:00Z", now_text},
      {"2026-13-01T00:00:00Z", now_text},
      {"2026-01-31 09:05:07Z", now_text},
      {"2026-01-31T09:05:07", now_text},
      {"2026-01-31T09:05:07.Z", now_text},
      {"2026-01-31T24:00:00Z", now_text},
      {1767225600000, now_text},
      {nullptr, now_text},
  };
  for (const Case& c : cases) EXPECT_EQ(presence_seen_at(c.value, now), c.stored) << c.value;
}

}  // namespace
}  // namespace peer
