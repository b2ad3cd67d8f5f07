/*
 * Writes the current time under the library_updated_at setting through the caller's connection,
 * taking no lock itself.
 */
#include "vantry_core/song_services.h"

#include "base/time.h"

namespace vantry_core {

base::Status mark_library_updated(base::sql::Connection& conn) {
  auto stmt = VANTRY_TRY(conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('library_updated_at', ?1)"));
  return stmt.bind(1, base::now_rfc3339()).run();
}

}  // namespace vantry_core
