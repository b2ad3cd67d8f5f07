#pragma once
// A thin RAII layer over the SQLite C API: connection, prepared statements
// with numbered parameters, a transaction guard, online backup.
//
// A Connection does no locking of its own (it is opened without SQLite's
// per-connection mutex): its owner serialises every use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sql {

class Statement;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Read-write, created when missing, URI names allowed, no SQLite mutex;
  // `extra_flags` are or-ed in (e.g. SQLITE_OPEN_NOFOLLOW).
  static base::Result<Connection> open(const std::filesystem::path& path, int extra_flags = 0);

  // Runs one or more statements that return no rows.
  base::Status exec(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);
  base::Status set_busy_timeout(int millis);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Copies this connection's "main" database into `target`'s.
  base::Status backup_to(Connection& target, int pages_per_step = 256);

  sqlite3* raw() const { return db_; }
  base::Error error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::span<const uint8_t> blob);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // True when a row is ready, false when done; a bind or step failure is an error.
  base::Result<bool> step();
  // Runs to completion, ignoring rows.
  base::Status run();
  void reset();

  // What a column of the current row holds, as SQLite stores it.
  enum class Type { Integer, Real, Text, Blob, Null };
  Type type(int column) const;
  bool is_null(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  // The column's text without a copy; valid until the next step() or reset().
  std::string_view text_view(int column) const;
  std::vector<uint8_t> blob(int column) const;
  std::optional<std::string> opt_text(int column) const;
  std::optional<double> opt_real(int column) const;
  std::optional<int64_t> opt_int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;  // first failing bind, reported by step()
};

// BEGIN DEFERRED on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  base::Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace base::sql
