/*
 * Writes the value_names entries into the SQLite table value_names, replacing whatever rows it
 * held. exec runs SQL text and turns a failure into a prefixed message. insert_all creates the
 * table if needed, empties it and inserts every entry through one prepared statement.
 * write_names_table wraps all of that in a savepoint, so a failed write leaves the table as it was
 * before the call.
 */
#include "tools/sql/names_table.hpp"

#include <sqlite3.h>

namespace svt {

namespace {

bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // sqlite3_exec fills `message` for most failures; when it does not, the connection's last error
  // is used instead.
  error = std::string("names table: ") + (message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

bool insert_all(sqlite3* db, const value_names& names, std::string& error) {
  if (!exec(db,
            "CREATE TABLE IF NOT EXISTS value_names (event TEXT NOT NULL, field TEXT NOT NULL, "
            "value INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (event, field, value)) WITHOUT ROWID;"
            "DELETE FROM value_names;",
            error))
    return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO value_names VALUES (?, ?, ?, ?)", -1, &st, nullptr) != SQLITE_OK) {
    error = std::string("names table: ") + sqlite3_errmsg(db);
    return false;
  }
  bool ok = true;
  for (const value_names::entry& e : names.entries()) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the entry
    // outliving the step.
    sqlite3_bind_text(st, 1, e.event.data(), static_cast<int>(e.event.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, e.field.data(), static_cast<int>(e.field.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, e.value);
    sqlite3_bind_text(st, 4, e.name.data(), static_cast<int>(e.name.size()), SQLITE_TRANSIENT);
    // The first failed row stops the loop, and finalize below still releases the statement.
    if (sqlite3_step(st) != SQLITE_DONE) {
      error = std::string("names table: ") + sqlite3_errmsg(db);
      ok = false;
      break;
    }
    // Reset lets the same statement run again; the next iteration rebinds all four parameters.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok;
}

}  // namespace

bool write_names_table(sqlite3* db, const value_names& names, std::string& error) {
  if (!exec(db, "SAVEPOINT svtrace_names", error)) return false;
  if (insert_all(db, names, error)) return exec(db, "RELEASE svtrace_names", error);
  // ROLLBACK TO undoes the inserts but leaves the savepoint open, so RELEASE must follow. Their
  // errors go to a scratch string so `error` keeps the first failure.
  std::string ignored;
  exec(db, "ROLLBACK TO svtrace_names", ignored);
  exec(db, "RELEASE svtrace_names", ignored);
  return false;
}

}  // namespace svt
