// Traces into SQLite, and SQL over the result.
//
// A database holds the tables of schema.hpp: files, events, the derived
// tables (spans, counters) and one typed table per event type. Loading is bulk: one prepared INSERT per table, values bound
// from each record's value list (no text is built but the JSON of arrays),
// large transactions, indexes built once at the end of a new database. The
// INSERTs are stepped on a writer thread of the loader's, in the order the
// walk made them, while the walk goes on decoding.
//
// What a load guarantees:
//   - A new database is built in a temporary file beside the final one and
//     renamed into place only when complete (after an fsync), so a failed or
//     interrupted load leaves nothing under the final name; the temporary file
//     is removed.
//   - Loading into an existing database appends, one transaction per trace:
//     a failure takes back the trace being loaded and keeps earlier ones.
//   - A trace is known by its absolute path. Loading one that the database
//     already holds is refused, unless `replace` is set: then its old rows are
//     deleted in the same transaction that loads it again.
//   - A fault in a trace is not a failure of the load: the events before it are
//     kept, and its files row says complete = 0 with the fault's offset and
//     message (the same message dump gives, also printed on stderr).
//   - An event type the schema sample did not show gets its table when its
//     first record arrives; each table's first line records the event name
//     ("-- event \"/group/name\""), which is how a later load finds it again.
//
// Owns:    the loader owns its connection, statements, temporary file and
//          insert writer thread.
// Threads: one loader per thread. The writer uses the connection only while
//          it has inserts to run; the loader waits for it before any other use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/input/trace_file.hpp"
#include "tools/record/record_values.hpp"
#include "tools/sql/schema.hpp"
#include "tools/sql/table_sink.hpp"

struct sqlite3;

namespace svt {

// True when the file starts with SQLite's header.
bool is_sqlite_database(const std::string& path);
// Treats the database on `db` as untrusted input (defensive mode, untrusted schema).
void harden(sqlite3* db);

// The SQLite table sink: load_trace() (table_load.hpp) walks each trace into it.
class sqlite_loader final : public table_sink {
 public:
  // `shapes`: the sampled shapes of the libraries' event types (sample_shapes).
  explicit sqlite_loader(std::vector<event_shape> shapes);
  ~sqlite_loader() override;  // abandons whatever was not finished
  sqlite_loader(const sqlite_loader&) = delete;
  sqlite_loader& operator=(const sqlite_loader&) = delete;

  // A new database at `path` (built aside until finish()), or the existing
  // svtrace database there to append to.
  bool open(const std::string& path, std::string& error);
  // A private database that SQLite deletes when it is closed (query over a trace).
  bool open_temporary(std::string& error);
  // Whether a trace the database holds already is loaded again in place of
  // its rows (otherwise begin_file() refuses it).
  void replace_loaded(bool yes) { replace_ = yes; }

  // The table sink. Rows are keyed by the file's id and the event's position
  // in its trace (`seq`), so they keep their place whatever was filtered out.
  // A failure takes back the trace's rows (in a database being appended to,
  // by rolling back its transaction; a new one is dropped whole by abandon()).
  bool begin_file(walk& w, std::string& error) override;
  bool record_table(walk_view& event, std::size_t& table, std::string& error) override;
  bool record_row(std::size_t table, walk_view& event, uint64_t seq, const char*& problem,
                  std::string& error) override;
  bool event_row(const event_entry& row, std::string& error) override;
  bool derived_table(const table_schema& table, std::size_t& index, std::string& error) override;
  bool derived_row(std::size_t table, std::span<const table_cell> row, std::string& error) override;
  bool end_file(walk& w, uint64_t events, std::string& error) override;
  bool healthy(std::string& error) override;
  void abort() override;

  // The file id under which the database holds the trace at `path` (as
  // begin_file() names it: absolute), if it does.
  std::optional<uint64_t> file_id_of(const std::string& path, std::string& error);
  // The name begin_file() gives a trace: its absolute, symlink-free path.
  static std::string file_key(const std::string& path);
  // Ends the load: indexes, commit, and for a new database the rename.
  bool finish(std::string& error);
  // Drops what is not finished: the temporary file, or the open transaction.
  void abandon();

  // The files row of the trace end_file() wrote last.
  struct loaded_file {
    uint64_t file_id = 0, events = 0;
    bool fault = false;
  };
  const loaded_file& last_loaded() const { return last_; }

  // The connection, for queries after finish() (open_temporary) .
  sqlite3* connection() const { return db_; }
  bool appending() const { return appending_; }

 private:
  struct table_state;
  // Waits until the insert writer has run everything handed to it; false
  // with its error when an insert failed. Every direct use of the
  // connection comes after it.
  bool quiet(std::string& error);
  // Forgets inserts not yet run (the load is being taken back).
  void drop_pending();
  // Finalizes every statement, then closes the connection; false (db_ kept,
  // its error readable) when SQLite will not close it.
  bool close_connection();
  bool exec(const std::string& sql, std::string& error);
  bool prepare_schema(std::string& error);
  bool prepare_derived(std::string& error);
  bool table_columns(const std::string& table, std::vector<std::string>& out, std::string& error);
  bool adopt_existing(std::string& error);
  table_state* table_for(const char* name, std::string& error);
  table_state* create_table(const event_shape& shape, std::string& error);
  // Adds the record's row to its table's batch (inserted by the writer).
  void insert_record(table_state& t, const uint64_t file_id, const uint64_t seq, uint64_t ts,
                     std::span<const field_value> values);
  bool forget_file(const std::string& path, std::string& error);
  std::string db_error() const;
  void release_partial_lock();
  static constexpr int kBusyWaitMs = 5000;  // for another connection's write lock

  std::vector<event_shape> shapes_;
  table_set tables_;
  std::vector<std::unique_ptr<table_state>> states_;
  sqlite3* db_ = nullptr;
  std::string final_path_, temp_path_;
  bool appending_ = false, temporary_ = false, in_transaction_ = false, finished_ = false;
  bool replace_ = false;
  uint64_t file_id_ = 0;  // of the file being loaded
  loaded_file last_;
  int partial_lock_ = -1;  // holds the flock on the partial database being built
  value_capture values_;  // of the record being loaded
  std::vector<field_value> captured_values_;  // the same, from fields the walk captured
  field_capture fields_;  // shapes a type the sample did not show
  struct statements;
  std::unique_ptr<statements> st_;
};

// Output forms of query results.
enum class result_format { table, jsonl, csv };
std::optional<result_format> result_format_named(const std::string& text);

// Runs one SQL statement (trailing blanks, comments and ';' allowed) and
// writes its rows to `out`. False with `error` set (SQLite's message, and the
// statement with a caret under the column when SQLite names one).
class output;
bool run_sql(sqlite3* db, const std::string& sql, result_format format, output& out,
             std::string& error);

}  // namespace svt
