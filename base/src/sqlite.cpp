/*
 * Wraps SQLite's C handles in objects that free them on destruction and report failures as
 * base::Result or base::Status. A Connection compiles SQL into a Statement; values are bound to
 * it, step() moves it from row to row, and the column readers look at the current row. The bind
 * calls chain, so they report nothing themselves: the first failure is stored and comes out of the
 * next step(). A Transaction borrows a Connection and rolls back if it is destroyed uncommitted.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

namespace base::sql {

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The _v2 close tolerates statements that are not finalized yet: SQLite keeps the handle until
    // the last of them goes.
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

base::Error Connection::error() const { return base::Error(db_ ? sqlite3_errmsg(db_) : "no database"); }

// NOMUTEX leaves out SQLite's own lock per connection, so two threads must not use one Connection
// at the same time. With the URI flag, a path that starts with "file:" is read as a URI.
base::Result<Connection> Connection::open(const std::filesystem::path& path, int extra_flags) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | extra_flags;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when SQLite had no memory for one. The message is read before the close.
    base::Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (db) sqlite3_close_v2(db);
    return base::fail(std::move(e));
  }
  // Codes now carry detail, such as SQLITE_CONSTRAINT_UNIQUE (2067) instead of plain
  // SQLITE_CONSTRAINT (19).
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

base::Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view doesn't promise. The text may hold
  // several statements; the first that fails ends the run.
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error e(msg ? msg : sqlite3_errmsg(db_));
    // The message is SQLite's allocation, so its own free is needed; null is accepted.
    sqlite3_free(msg);
    return base::fail(std::move(e));
  }
  return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminating NUL is needed. Only the first statement in the text is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return base::fail(error());
  return Statement(db_, stmt);
}

base::Status Connection::set_busy_timeout(int millis) {
  if (sqlite3_busy_timeout(db_, millis) != SQLITE_OK) return base::fail(error());
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

base::Status Connection::backup_to(Connection& target, int pages_per_step) {
  sqlite3_backup* b = sqlite3_backup_init(target.db_, "main", db_, "main");
  // SQLite records a failed init on the destination connection, so the message comes from there.
  if (!b) return base::fail(target.error());
  int rc;
  do {
    // SQLITE_OK means pages remain: 250 pages at 100 a step give OK, OK, then DONE. A negative
    // step size copies everything at once.
    rc = sqlite3_backup_step(b, pages_per_step);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return base::fail(base::Error(sqlite3_errstr(rc)));
  return {};
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
void keep_first(int& slot, int rc) {
  // A later success must not hide an earlier failure: an index out of range followed by a good
  // bind still fails in step().
  if (rc != SQLITE_OK && slot == 0) slot = rc;
}
}  // namespace

Statement& Statement::bind(int index, int64_t value) {
  keep_first(bind_error_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  keep_first(bind_error_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the caller's text may go away before step().
  keep_first(bind_error_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                              SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, std::span<const uint8_t> blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const uint8_t empty = 0;
  keep_first(bind_error_, sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(),
                                              SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_null(int index) {
  keep_first(bind_error_, sqlite3_bind_null(stmt_, index));
  return *this;
}

// True means a row is ready to read, false that the statement has finished. A stored bind error is
// returned before anything runs.
base::Result<bool> Statement::step() {
  if (bind_error_ != 0) return base::fail(base::Error(sqlite3_errstr(bind_error_)));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(base::Error(sqlite3_errmsg(db_)));
}

// Steps to the end and drops any rows, for statements run for their effect.
base::Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return base::fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the bound values. Clearing them, and the stored error, lets the next
  // use start as if newly prepared.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

// Ask for the type before reading the column in another form: SQLite leaves the type undefined
// after a conversion.
Statement::Type Statement::type(int c) const {
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int64_t Statement::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::text(int c) const {
  const auto* p = sqlite3_column_text(stmt_, c);
  if (!p) return {};
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}
// The view points into SQLite's memory and ends with the next step(), reset() or destruction of
// the statement. Use text() to keep the value.
std::string_view Statement::text_view(int c) const {
  const auto* p = sqlite3_column_text(stmt_, c);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}
std::vector<uint8_t> Statement::blob(int c) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so only is_null()
  // tells them apart.
  if (!p) return {};
  return std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, c));
}
std::optional<std::string> Statement::opt_text(int c) const {
  // The plain readers turn NULL into an empty string or 0, so it has to be caught first.
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<double> Statement::opt_real(int c) const {
  if (is_null(c)) return std::nullopt;
  return real(c);
}
std::optional<int64_t> Statement::opt_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return int64(c);
}

// DEFERRED takes no lock until the first read or write, so a busy database shows up there and not
// here. The Connection must outlive the Transaction.
base::Result<Transaction> Transaction::begin(Connection& conn) {
  VANTRY_CHECK(conn.exec("BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

base::Status Transaction::commit() {
  Connection* c = conn_;
  auto r = c->exec("COMMIT");
  if (r) conn_ = nullptr;  // on failure the destructor rolls back
  return r;
}

}  // namespace base::sql
