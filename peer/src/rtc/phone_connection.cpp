/*
 * Builds the record of a phone's WebRTC connection and words its end for the log. The two instants
 * it keeps, creation and connection, later decide which outcome sentence is written and which span
 * it gives.
 */
#include "rtc/phone_connection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace peer {

PhoneConnection new_phone_connection(uint64_t id, std::string phone, std::string sid,
                                     std::unique_ptr<ConnectionStack> rtc, Instant now) {
  PhoneConnection c;
  c.id = id;
  c.phone = std::move(phone);
  c.sid = std::move(sid);
  c.rtc = std::move(rtc);
  c.created_at = now;
  // Already due, so the next run_timers pass drives the new stack without waiting for it to ask.
  c.timeout = now;
  return c;
}

std::string duration_text(std::chrono::nanoseconds span) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  // Seconds run up to two minutes: 119999 ms gives "119 s", 120000 ms gives "2 min".
  if (ms < 120000) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} min", ms / 60000);
}

std::string describe_outcome(const PhoneConnection& connection, std::string_view label, Instant now) {
  const std::string_view reason = connection.end_reason.value_or("closed");
  if (connection.connected_at)
    return fmt::format("phone \"{}\" disconnected ({}) after {}", label, reason,
                       duration_text(now - *connection.connected_at));
  return fmt::format(
      "phone \"{}\" couldn't connect ({}, after {}): this computer offered [{}], the phone [{}]; {} checks sent, {} "
      "packets back",
      label, reason, duration_text(now - connection.created_at), fmt::join(connection.local_offered, ", "),
      fmt::join(connection.phone_offered, ", "), connection.checks_sent, connection.packets_back);
}

}  // namespace peer
