// The ClickHouse side of svtrace: the DDL of the trace tables in its dialect,
// the RowBinary encoding of their rows, and a client of the server's HTTP
// interface that tells a refused request from one that may have been applied.
//
// Tables (names and event columns by the rule of tools/schema.hpp):
//   files   one row per loaded trace, written after all of its rows: a file is
//           visible as loaded exactly when its row is here. The columns of
//           the SQLite files table (complete = 0: a fault cut the trace short,
//           and fault_offset, fault_message say where), then host, loaded_at
//           and unmatched.
//   events  one row per event, the columns of the SQLite events table but
//           failure, then the raw payload of an event that did not decode,
//           then failure.
//   spans, counters  the derived tables (schema.hpp), file_id first.
//   <event> one table per event name: key, then the record's fields.
// Key of every row: file_id (random per load, so that loads from many
// machines never clash and the rows of an abandoned load stay unreferenced),
// seq (position of the event in its file, from 0), ts (its timestamp).
//
// Owns:       clickhouse_connection owns its curl handle and the reply text;
//             libcurl itself is opened once per process and never closed.
// Secrets:    a password reaches messages in no form: display_url() and every
//             clickhouse_reply text made from a failure are redacted.
// Invariants: the encoder writes the columns in the order of insert_columns(),
//             which is also the order of the DDL, so that an INSERT naming
//             them reads exactly what was written.
// Threads:    one connection per thread; everything else is stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/record/record_fields.hpp"
#include "tools/sql/schema.hpp"
#include "tools/sql/table_sink.hpp"

namespace svt {

// ---- DDL --------------------------------------------------------------------

struct clickhouse_layout {
  // Empty: MergeTree tables in the connection's database. Otherwise each
  // server keeps its shard in `local_database` and the tables of the
  // connection's database are Distributed over `cluster`, sharded by file_id.
  std::string cluster;
  std::string local_database = "svtrace_local";
};

// One column of a table as the server sees it: name and ClickHouse type.
struct clickhouse_column {
  std::string name;
  std::string type;
};

// "UInt16", "Array(Float64)", ...
std::string clickhouse_type(const column_schema& column);

// Columns of the fixed tables and of an event or derived table, in insert order.
std::vector<clickhouse_column> clickhouse_files_columns();
std::vector<clickhouse_column> clickhouse_events_columns();
std::vector<clickhouse_column> clickhouse_event_columns(const table_schema& table);

// True for names usable unquoted in every statement svtrace writes (cluster
// and database names given on the command line must be).
bool is_plain_identifier(std::string_view name);
// `name` as a quoted identifier: `a\`b`.
std::string clickhouse_quote(std::string_view name);
// `text` as a string literal: 'it\'s'.
std::string clickhouse_sql_string(std::string_view text);

// The statements that create every table, one per element, each safe to
// repeat (IF NOT EXISTS). Table and column names are quoted. Throws
// invalid_argument for a cluster or database name that is not a plain identifier.
std::vector<std::string> clickhouse_ddl(const std::vector<table_schema>& tables,
                                        const clickhouse_layout& layout);

// ---- RowBinary ----------------------------------------------------------------

namespace rowbinary {

template <class T> inline void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // little-endian hosts only (checked in the .cpp)
  out.append(bytes, sizeof(T));
}

inline void put_varuint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline void put_string(std::string& out, std::string_view text) {
  put_varuint(out, text.size());
  out.append(text);
}

}  // namespace rowbinary

// How a record's fields met its table's columns.
struct encode_outcome {
  uint32_t missing = 0;  // columns with no field: written as 0 or []
  uint32_t extra = 0;    // fields with no column: not stored
};

// Appends one row of an event table: file_id, seq, ts, then one value per
// column taken from the fields in print order. A scalar field is converted to
// its column's type; the elements of an array column are the consecutive
// fields of that column.
encode_outcome encode_event_row(std::string& out, const table_schema& table, uint64_t file_id,
                                uint64_t seq, uint64_t ts, std::span<const field> fields);

struct event_row {
  uint64_t file_id = 0, seq = 0, ts = 0;
  uint32_t id = 0;
  const char* name = nullptr;  // null: the id was never named
  uint32_t size = 0;
  std::string_view error;      // empty when the event decoded (stored as NULL)
  std::span<const uint8_t> payload;  // stored only with an error
  bool failure = false;              // by the timeline rules
};
void encode_events_row(std::string& out, const event_row& row);

// Appends one row of a derived table: file_id, then a cell per column (a
// missing or mismatched cell is written as the column's zero or empty text).
void encode_derived_row(std::string& out, const table_schema& table, uint64_t file_id,
                        std::span<const table_cell> row);

struct file_row {
  uint64_t file_id = 0;
  std::string path, host;
  uint64_t size = 0, events = 0;
  uint64_t unmatched = 0;  // decoded records whose fields did not fit their table
  std::string fault;       // empty: the whole trace was read (complete = 1)
  uint64_t fault_offset = 0;
  uint32_t loaded_at = 0;  // seconds since 1970
};
void encode_files_row(std::string& out, const file_row& row);

// ---- HTTP ---------------------------------------------------------------------

// How long and how often the client tries. Both deadlines bound everything:
// a server that trickles its answer a byte at a time, or accepts the
// connection and says nothing, ends the request at `request_timeout`, and no
// request, retry or pause outlives `deadline`.
struct retry_policy {
  int attempts = 5;  // tries of one request, the first included
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{4000};
  // One request from connecting to the last byte of the answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  // When the whole load must have ended (set once, shared by every connection
  // and worker of the load: steady time is system-wide); max(): none.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds load_timeout{0};  // what `deadline` was set from, for messages

  // Starts the load's clock now.
  void start_load(std::chrono::milliseconds timeout) {
    load_timeout = timeout;
    deadline = std::chrono::steady_clock::now() + timeout;
  }
};

struct clickhouse_reply {
  enum class kind {
    ok,
    refused,      // the server answered with an error: nothing was applied
    unreachable,  // no connection was made: nothing was applied
    unknown,      // the exchange broke off after the request was sent
  };
  kind outcome = kind::ok;
  bool transient = false;  // worth trying again
  long status = 0;         // HTTP status, 0 without an answer
  std::string text;        // the answer's body, or what went wrong
  bool ok() const { return outcome == kind::ok; }
  // A one-line message: the server's error text or the transport's, capped.
  std::string message() const;
};

// The server's error code in an exception text ("Code: 60, ..."), or -1.
int clickhouse_error_code(std::string_view text);

// ---- Credentials ----------------------------------------------------------------

// `text` with every password it may hold replaced by `mask`: the password of
// each user:password@ in a URL (a '/', '?', '#' or ':' inside it included)
// and the value of each password= parameter. User names, hosts and other
// parameters stay, so that a message still says where it went.
std::string redact_credentials(std::string_view text, std::string_view mask = "***");

// True when `url` carries a password in either form.
inline bool url_has_password(std::string_view url) {
  return redact_credentials(url, "") != url;
}

// `url` with `password` added where the server reads it: next to a user=
// parameter when the URL names the user that way, else as the password of
// its user:password@ (user "default" when it names none). The password is
// percent-encoded. Throws invalid_argument when the URL carries one already.
std::string clickhouse_url_with_password(std::string_view url, std::string_view password);

// Overwrites, in place, the passwords in each argument with '*' or nothing,
// so that the process list stops showing them. Values already copied out of
// `argv` are untouched.
void scrub_credentials(int argc, char** argv);

class clickhouse_connection {
 public:
  // `url` is the server's HTTP interface, e.g. http://host:8123/?database=traces.
  // Throws invalid_argument for what is not an http(s) URL, and for a
  // password whose '/', '?' or '#' would end the host part (it must be
  // percent-encoded); the message never holds the password.
  explicit clickhouse_connection(std::string url, retry_policy retry = {});
  ~clickhouse_connection();
  clickhouse_connection(const clickhouse_connection&) = delete;
  clickhouse_connection& operator=(const clickhouse_connection&) = delete;

  // Runs a statement that is safe to repeat (DDL with IF NOT EXISTS, SELECT),
  // retrying every transient failure, an interrupted exchange included.
  clickhouse_reply execute(std::string_view statement);
  // Sends rows in RowBinary for `columns` of `table`. Retries only failures
  // that certainly applied nothing; `unknown` is returned to the caller, who
  // alone knows how to find out whether the rows arrived.
  clickhouse_reply insert(std::string_view table, const std::vector<clickhouse_column>& columns,
                          std::string_view rows);
  // The URL without credentials, for messages.
  const std::string& display_url() const { return display_url_; }
  // `text` without the connection's passwords, in any form the URL gave them
  // or the server may echo them (as written, percent-decoded).
  std::string redact(std::string_view text) const;

 private:
  clickhouse_reply send(const std::string& url, std::string_view body);
  clickhouse_reply with_retries(const std::string& url, std::string_view body, bool idempotent);
  std::string url_with(std::string_view params) const;

  std::string url_;
  std::string display_url_;
  std::vector<std::string> secrets_;  // longest first, so that none hides part of another
  retry_policy retry_;
  void* curl_ = nullptr;
  std::string reply_;
};

// Opens libcurl (libcurl.so.4, found at run time: svtrace does not link it)
// and makes it ready for threads and child processes; call once before
// either. Connections call it too. Throws runtime_error naming the library
// and what is missing when it cannot be had.
void clickhouse_global_init();

// Whether `file` opens as a libcurl with every function the client calls;
// `error` says why not. Leaves the process's own libcurl alone.
bool http_client_usable(const char* file, std::string& error);

}  // namespace svt
