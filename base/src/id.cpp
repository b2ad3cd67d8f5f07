/*
 * Makes UUIDs of version 7 as 36 characters of lower-case hex and dashes. Each holds 48 bits of
 * milliseconds, a 42-bit counter and 32 random bits, in that order, so ids made one after another
 * in a process also sort that way as text. The last time and counter are shared by all threads
 * under one lock.
 */
#include "base/id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/time.h"

namespace base {
namespace {

uint64_t random_u64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no system random source: nothing sane to fall back to
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

constexpr uint64_t kCounterMax = (uint64_t{1} << 42) - 1;

struct Generator {
  std::mutex lock;  // guards last_ms and counter; a leaf lock
  int64_t last_ms = INT64_MIN;
  uint64_t counter = 0;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string new_id_at(int64_t now_ms) {
  int64_t ms;
  uint64_t counter;
  {
    Generator& g = generator();
    std::lock_guard guard(g.lock);
    // A clock that stands still or steps back keeps the last time and counts on: calls at 1000,
    // 1000 and 990 all carry 1000, with counters c, c + 1 and c + 2.
    if (now_ms > g.last_ms) {
      g.last_ms = now_ms;
      // Starting in the lower half of the range leaves at least 2^41 steps before the counter runs
      // out.
      g.counter = random_u64() & ((uint64_t{1} << 41) - 1);
    } else if (g.counter + 1 > kCounterMax) {
      // With the counter used up, the next millisecond is borrowed ahead of the clock to keep ids
      // rising.
      g.last_ms += 1;
      g.counter = random_u64() & ((uint64_t{1} << 41) - 1);
    } else {
      g.counter += 1;
    }
    ms = g.last_ms;
    counter = g.counter;
  }
  const uint32_t rand_tail = static_cast<uint32_t>(random_u64());
  std::array<uint8_t, 16> b{};
  const uint64_t t = static_cast<uint64_t>(ms) & 0xFFFFFFFFFFFFULL;
  // Highest byte first, so that comparing text compares times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(t >> (40 - 8 * i));
  // counter: top 12 bits after the version nibble, the other 30 after the variant.
  const uint64_t hi12 = counter >> 30;
  const uint64_t lo30 = counter & ((uint64_t{1} << 30) - 1);
  b[6] = static_cast<uint8_t>(0x70 | (hi12 >> 8));
  b[7] = static_cast<uint8_t>(hi12 & 0xFF);
  b[8] = static_cast<uint8_t>(0x80 | (lo30 >> 24));
  b[9] = static_cast<uint8_t>(lo30 >> 16);
  b[10] = static_cast<uint8_t>(lo30 >> 8);
  b[11] = static_cast<uint8_t>(lo30);
  b[12] = static_cast<uint8_t>(rand_tail >> 24);
  b[13] = static_cast<uint8_t>(rand_tail >> 16);
  b[14] = static_cast<uint8_t>(rand_tail >> 8);
  b[15] = static_cast<uint8_t>(rand_tail);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string new_id() { return new_id_at(now_millis()); }

}  // namespace base
