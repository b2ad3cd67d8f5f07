#pragma once
// Row and operation ids: UUID version 7 text, time-ordered within the process.

#include <cstdint>
#include <string>

namespace base {

// 36-character lowercase hyphenated UUIDv7. Ids made by one process sort, as
// text, in the order they were made. Thread-safe (one process-wide leaf lock).
std::string new_id();

// The same generator driven by an explicit clock reading, for tests.
std::string new_id_at(int64_t unix_millis);

}  // namespace base
