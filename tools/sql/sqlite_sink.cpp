#include "tools/sql/sqlite_sink.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "tools/host/host.hpp"
#include "tools/record/record_values.hpp"
#include "tools/support/json_text.hpp"
#include "tools/support/output.hpp"
#include "tools/support/text_table.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Pages of 16 KiB: fewer, fuller b-tree pages for rows of 50 to 300 bytes
// (4 KiB pages loaded about a fifth slower and made larger files).
constexpr int kPageSize = 16384;
constexpr int kCacheKiB = 64 * 1024;

void append_real(std::string& out, double v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

// The element text of a JSON array: exact integers, shortest round-trip
// reals, null where a real is not finite (as dump prints it).
void append_json_value(std::string& out, const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer:
      append_number(out, v.u);
      break;
    case value_type::signed_integer:
      append_number(out, v.i);
      break;
    case value_type::real:
      if (std::isfinite(v.d)) {
        append_real(out, v.d);
      } else {
        out += "null";
      }
      break;
  }
}

const char* sql_type(const column_schema& c) {
  return c.array ? "TEXT" : c.type == value_type::real ? "REAL" : "INTEGER";
}

// The event name that sqlite_table_ddl() wrote on a table's first line.
std::optional<std::string> event_of_table_sql(std::string_view sql) {
  const auto line_end = sql.find('\n');
  const std::string_view first = sql.substr(0, line_end);
  const auto at = first.find("-- event ");
  if (at == std::string_view::npos) return std::nullopt;
  try {
    const auto name = nlohmann::json::parse(first.substr(at + 9));
    if (name.is_string()) return name.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

class statement {
 public:
  statement() = default;
  explicit statement(sqlite3_stmt* s) : s_(s) {}
  statement(statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  statement& operator=(statement&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~statement() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One value waiting to be bound.
struct cell {
  enum kind_t : uint8_t { integer, real, null, borrowed, owned } kind = null;
  uint32_t n = 0;  // text bytes
  union {
    int64_t i;  // integer; owned text: its offset in the arena it travels with
    double d;
    const char* p;  // borrowed text
  };
  cell() : i(0) {}
};

// Statements with their values, bound and stepped by the writer (each
// table's in the order they came).
struct parcel {
  struct step {
    const void* table;  // the same for the one-row and many-row INSERTs of a table
    sqlite3_stmt* statement;
    std::size_t first;  // of its cells
    std::size_t count;
  };
  std::vector<cell> cells;
  std::string arena;  // owned text
  std::vector<step> steps;
  void clear() {
    cells.clear();
    arena.clear();
    steps.clear();
  }
};

// Runs the INSERTs of a load on a thread of its own, so that SQLite works on
// one batch while the walk decodes and captures the next: the walk's time
// hides behind SQLite's instead of adding to it. The statements are stepped
// table by table within a parcel, each table's rows in the order they were
// handed over: every statement is an INSERT into one of svtrace's tables,
// so each table's rows and rowids are the same as if they ran on the
// calling thread, in order.
//
// The connection is used by one thread at a time: the writer while it has
// work, the owner's thread only after idle() (which every direct use of the
// connection calls first). The first failure stops the writer: what follows
// is dropped, and idle() and failed() say so; the owner then takes the load
// back as it would a failure of its own.
class insert_writer {
 public:
  // Every parcel there can be (queued, the one filling, the one running)
  // fits in spare_ without growing it: drop() and the writer put them back
  // where an allocation could not be taken back if it failed.
  explicit insert_writer(sqlite3* db) : db_(db) { spare_.reserve(kQueued + 2); }
  ~insert_writer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  insert_writer(const insert_writer&) = delete;
  insert_writer& operator=(const insert_writer&) = delete;

  sqlite3* db() const { return db_; }

  // The parcel being filled by the owner's thread.
  parcel& filling() { return *filling_; }
  // Hands the parcel over once it holds enough to be worth a thread switch.
  void filled() {
    if (filling_->cells.size() >= kParcelCells) hand_over();
  }

  // Waits until every statement handed over has run: then the owner may use
  // the connection. False with `error` set when one failed.
  bool idle(std::string& error) {
    if (!filling_->steps.empty()) hand_over();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (error_.empty()) return true;
    error = error_;
    return false;
  }
  // Set once a statement has failed (the owner asks now and then).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Forgets what was handed over and not yet run, and any failure: the
  // owner is taking the transaction back.
  void drop() {
    filling_->clear();
    std::unique_lock lock(mutex_);
    for (auto& p : queue_) {
      p->clear();
      spare_.push_back(std::move(p));
    }
    queue_.clear();
    done_.wait(lock, [&] { return !busy_; });
    error_.clear();
    failed_ = false;
  }

 private:
  // About 4 MB of values: a thousand statements or more per hand-over, so
  // that each table's share of a parcel is a run of many rows.
  static constexpr std::size_t kParcelCells = std::size_t{1} << 18;
  static constexpr std::size_t kQueued = 4;  // parcels waiting, which bounds memory
  std::vector<uint32_t> order_;  // the writer's: steps in the order they run

  void hand_over() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = std::make_unique<parcel>();
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        throw std::runtime_error("cannot start the thread that writes the database: " + e.code().message());
      }
    }
    work_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<parcel> p = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      room_.notify_one();
      const bool skip = !error_.empty();
      lock.unlock();
      std::string error;
      try {
        if (!skip) step_all(*p, error);
      } catch (const std::bad_alloc&) {
        error = "out of memory";  // a thread of its own: nowhere further to throw to
      }
      p->clear();
      lock.lock();
      if (!error.empty() && error_.empty()) {
        error_ = std::move(error);
        failed_ = true;
      }
      spare_.push_back(std::move(p));
      busy_ = false;
      done_.notify_all();
    }
  }

  void step_all(const parcel& p, std::string& error) {
    // Table by table: each table's rows keep their order (and so their
    // rowids), and SQLite works on one table's pages at a time.
    order_.resize(p.steps.size());
    std::iota(order_.begin(), order_.end(), uint32_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
      return std::less<>{}(p.steps[a].table, p.steps[b].table);
    });
    for (const uint32_t i : order_) {
      const parcel::step& st = p.steps[i];
      sqlite3_stmt* s = st.statement;
      for (std::size_t k = 0; k < st.count; ++k) {
        const cell& c = p.cells[st.first + k];
        const int param = static_cast<int>(k) + 1;
        switch (c.kind) {
          case cell::integer:
            sqlite3_bind_int64(s, param, c.i);
            break;
          case cell::real:
            sqlite3_bind_double(s, param, c.d);
            break;
          case cell::null:
            sqlite3_bind_null(s, param);
            break;
          case cell::borrowed:
            sqlite3_bind_text(s, param, c.p, static_cast<int>(c.n), SQLITE_STATIC);
            break;
          case cell::owned:
            sqlite3_bind_text(s, param, p.arena.data() + c.i, static_cast<int>(c.n), SQLITE_STATIC);
            break;
        }
      }
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return;
      }
    }
  }

  sqlite3* db_;
  std::unique_ptr<parcel> filling_ = std::make_unique<parcel>();
  std::mutex mutex_;
  std::condition_variable work_, room_, done_;
  std::deque<std::unique_ptr<parcel>> queue_;
  std::vector<std::unique_ptr<parcel>> spare_;
  bool busy_ = false, closing_ = false;
  std::string error_;
  std::atomic<bool> failed_{false};
  std::thread thread_;  // started with the first parcel
};

// Rows of one table, inserted kBatchRows at a time by one multi-row INSERT:
// a statement's step and reset cost more than binding a row, so batching
// loads about two and a half times faster than one row per statement.
// Values wait in `cells_` (text in `arena_`) until a batch is full, which
// then goes to the writer; the rows left at the end go in one at a time.
class row_batch {
 public:
  static constexpr int kBatchRows = 32;

  bool prepare(insert_writer& writer, const std::string& table, int columns, std::string& error) {
    writer_ = &writer;
    columns_ = columns;
    cells_.reserve(static_cast<std::size_t>(kBatchRows * columns));
    std::string row = "(?";
    for (int c = 1; c < columns; ++c) row += ",?";
    row += ")";
    std::string sql = "INSERT INTO " + table + " VALUES " + row;
    if (!prepare_one(writer.db(), sql, one_, error)) return false;
    for (int r = 1; r < kBatchRows; ++r) sql += "," + row;
    return prepare_one(writer.db(), sql, many_, error);
  }

  void integer(int64_t v) {
    cell& c = cells_.emplace_back();
    c.kind = cell::integer;
    c.i = v;
  }
  void real(double v) {
    cell& c = cells_.emplace_back();
    c.kind = cell::real;
    c.d = v;
  }
  void null() { cells_.emplace_back().kind = cell::null; }
  // Text that may not outlive the call: kept in the batch's arena.
  void copied_text(std::string_view t) {
    cell& c = cells_.emplace_back();
    c.kind = cell::owned;
    c.n = static_cast<uint32_t>(t.size());
    c.i = static_cast<int64_t>(arena_.size());
    arena_ += t;
  }
  // Text that outlives the load of the file (a literal, an interned name).
  void text(const char* p, std::size_t n) {
    cell& c = cells_.emplace_back();
    c.kind = cell::borrowed;
    c.n = static_cast<uint32_t>(n);
    c.p = p;
  }
  // A record value: integers as they are (a u64 beyond 2^63-1 as the nearest
  // real, all SQLite can hold), reals that are not finite as null.
  void value(const field_value& v) {
    switch (v.type) {
      case value_type::unsigned_integer:
        if (v.u <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(v.u));
        return real(static_cast<double>(v.u));
      case value_type::signed_integer:
        return integer(v.i);
      case value_type::real:
        return std::isfinite(v.d) ? real(v.d) : null();
    }
  }

  // Call after the columns of a row; a full batch goes to the writer.
  void end_row() {
    if (cells_.size() < static_cast<std::size_t>(kBatchRows * columns_)) return;
    hand(many_.get(), cells_.size());
    writer_->filled();
  }
  // Hands over the rows still waiting, one statement each.
  void flush() { hand(one_.get(), static_cast<std::size_t>(columns_)); }
  // Replaces a cell of the row just completed (`column` from its start).
  void set_copied_text(std::size_t column, std::string_view t) {
    cell& c = cells_[cells_.size() - static_cast<std::size_t>(columns_) + column];
    c.kind = cell::owned;
    c.n = static_cast<uint32_t>(t.size());
    c.i = static_cast<int64_t>(arena_.size());
    arena_ += t;
  }
  // Forgets waiting rows (their transaction is being taken back).
  void drop() { clear(); }

 private:
  static bool prepare_one(sqlite3* db, const std::string& sql, statement& out, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return false;
    }
    out = statement(raw);
    return true;
  }

  // Moves the waiting rows to the writer's parcel, `per_statement` cells to
  // a step of `s`; owned text moves into the parcel's arena.
  void hand(sqlite3_stmt* s, std::size_t per_statement) {
    if (cells_.empty()) return;
    parcel& p = writer_->filling();
    const std::size_t at = p.cells.size();
    const auto base = static_cast<int64_t>(p.arena.size());
    p.cells.insert(p.cells.end(), cells_.begin(), cells_.end());
    if (!arena_.empty()) {
      for (std::size_t k = at; k < p.cells.size(); ++k)
        if (p.cells[k].kind == cell::owned) p.cells[k].i += base;
      p.arena += arena_;
    }
    for (std::size_t first = at; first < p.cells.size(); first += per_statement)
      p.steps.push_back({this, s, first, per_statement});
    clear();
  }

  void clear() {
    cells_.clear();
    arena_.clear();
  }

  insert_writer* writer_ = nullptr;
  statement one_, many_;
  int columns_ = 0;
  std::vector<cell> cells_;
  std::string arena_;
};

}  // namespace

void harden(sqlite3* db) {
  // A database file is input like any other: its schema may not run
  // functions with side effects, nor may SQL write into its schema tables.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

bool is_sqlite_database(const std::string& path) {
  // Only a regular file can be a database; reading a FIFO or a device to
  // find out would take bytes its trace reader needs (or wait for a writer).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char head[16];
  const bool yes = std::fread(head, 1, sizeof head, f) == sizeof head &&
                   std::memcmp(head, kSqliteMagic, 16) == 0;
  std::fclose(f);
  return yes;
}

struct sqlite_loader::statements {
  statement insert_file, finish_file;
  row_batch events;
  std::vector<row_batch> derived;  // in the order of derived_tables()
  // Last, so that it stops before the statements it steps are finalized.
  std::unique_ptr<insert_writer> writer;
};

// One event type's table as this run writes it.
struct sqlite_loader::table_state {
  std::string table;
  row_batch rows;
  std::size_t expected_fields = 0;
  // For the k-th value of a record: -1 for a scalar, else its array's slot.
  std::vector<int> array_of_value;
  // Per array: the value that opens it, its column, its JSON text being built.
  std::vector<std::size_t> array_first_value, array_cell;
  std::vector<std::string> arrays;
};

sqlite_loader::sqlite_loader(std::vector<event_shape> shapes)
    : shapes_(std::move(shapes)), st_(std::make_unique<statements>()) {
  // SQLite counts every allocation under a global mutex unless told not to;
  // possible only before its first use, so a later call changes nothing.
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

sqlite_loader::~sqlite_loader() {
  if (!finished_) abandon();
  drop_pending();
  states_.clear();
  st_.reset();
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string sqlite_loader::db_error() const {
  if (db_ == nullptr) return "out of memory";
  if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY)  // another connection holds the write lock
    return "another process (another load?) is writing it; waited " + std::to_string(kBusyWaitMs / 1000) +
           " s: try again once that has finished";
  return sqlite3_errmsg(db_);
}

namespace {

// Partial databases beside `path` that no load holds any more (a load that
// was killed cannot remove its own): each load holds an exclusive flock on
// its partial file for as long as it builds it, so one whose lock can be
// taken is left over. Returns the names removed.
std::vector<std::string> remove_stale_partials(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  const fs::path final_path(path);
  const std::string prefix = final_path.filename().string() + ".partial-";
  std::error_code ec;
  const fs::path folder = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(it->path().c_str()) == 0)
      removed.push_back(it->path().string());
    ::close(fd);
  }
  return removed;
}

}  // namespace

bool sqlite_loader::quiet(std::string& error) { return !st_->writer || st_->writer->idle(error); }

void sqlite_loader::drop_pending() {
  if (st_->writer) st_->writer->drop();
}

bool sqlite_loader::close_connection() {
  states_.clear();
  st_ = std::make_unique<statements>();
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) return false;
  db_ = nullptr;
  return true;
}

bool sqlite_loader::healthy(std::string& error) {
  if (!st_->writer || !st_->writer->failed()) return true;
  return quiet(error);
}

bool sqlite_loader::exec(const std::string& sql, std::string& error) {
  if (!quiet(error)) return false;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message && (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ? message : db_error();
  sqlite3_free(message);
  return false;
}

std::string sqlite_loader::file_key(const std::string& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : canonical.string();
}

bool sqlite_loader::open(const std::string& path, std::string& error) {
  final_path_ = path;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && ::stat(path.c_str(), &info) != 0) {
    error = path + " is a link to nothing; not touching it";
    return false;
  }
  if (::stat(path.c_str(), &info) == 0) {
    if (!is_sqlite_database(path)) {
      error = path + " exists and is not an SQLite database; not touching it";
      return false;
    }
    appending_ = true;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      error = "cannot open " + path + ": " + db_error();
      return false;
    }
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    harden(db_);
    return exec("PRAGMA cache_size=-" + std::to_string(kCacheKiB) + ";", error) &&
           adopt_existing(error) && prepare_schema(error);
  }
  for (const std::string& stale : remove_stale_partials(path)) {
    std::string shown;
    append_display_safe(shown, stale);
    report("removed " + shown + ", a partial database left by a load that did not finish");
  }
  // Built aside and renamed into place by finish(); the flock says that a
  // load is building it (see remove_stale_partials).
  temp_path_ = path + ".partial-XXXXXX";
  const int fd = ::mkstemp(temp_path_.data());
  if (fd < 0) {
    error = "cannot create a database beside " + path + ": " + std::strerror(errno);
    temp_path_.clear();
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);  // mkstemp makes 0600; the database is an ordinary file
  ::flock(fd, LOCK_EX | LOCK_NB);
  partial_lock_ = fd;
  if (sqlite3_open_v2(temp_path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open " + temp_path_ + ": " + db_error();
    return false;
  }
  return exec("PRAGMA page_size=" + std::to_string(kPageSize) +
                  "; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                  " PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-" +
                  std::to_string(kCacheKiB) + ";",
              error) &&
         exec(sqlite_fixed_tables_ddl() + sqlite_name_index_ddl(), error) &&
         prepare_schema(error) && exec("BEGIN", error) && (in_transaction_ = true);
}

bool sqlite_loader::open_temporary(std::string& error) {
  temporary_ = true;
  if (sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open a temporary database: " + db_error();
    return false;
  }
  return exec("PRAGMA page_size=" + std::to_string(kPageSize) +
                  "; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                  " PRAGMA cache_size=-" +
                  std::to_string(kCacheKiB) + ";",
              error) &&
         exec(sqlite_fixed_tables_ddl(), error) && prepare_schema(error) && exec("BEGIN", error) &&
         (in_transaction_ = true);
}

// Reads the tables of an existing database: its event tables keep their names
// and must hold the columns this run's libraries give their events.
bool sqlite_loader::adopt_existing(std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                         -1, &raw, nullptr) != SQLITE_OK) {
    error = final_path_ + ": " + db_error();
    return false;
  }
  statement list(raw);
  bool has_files = false, has_events = false;
  std::vector<std::pair<std::string, std::string>> tables;  // name, event
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    const auto* n = sqlite3_column_text(list.get(), 0);
    const auto* s = sqlite3_column_text(list.get(), 1);
    const std::string name = n ? reinterpret_cast<const char*>(n) : "";
    const std::string sql = s ? reinterpret_cast<const char*>(s) : "";
    if (name == "files") has_files = true;
    if (name == "events") has_events = true;
    if (name == "files" || name == "events") continue;
    if (auto event = event_of_table_sql(sql)) {
      tables.emplace_back(name, *event);
    } else {
      tables_.reserve(name);  // someone else's table: keep its name free
    }
  }
  if (!has_files || !has_events) {
    error = final_path_ +
            " is an SQLite database but not one svtrace made (no files and events tables)";
    return false;
  }
  // An earlier svtrace wrote no failure flag: its rows get null (not known),
  // the traces loaded now their flag.
  std::vector<std::string> event_columns;
  if (!table_columns("events", event_columns, error)) return false;
  if (std::find(event_columns.begin(), event_columns.end(), "failure") == event_columns.end() &&
      !exec("ALTER TABLE events ADD COLUMN failure INTEGER", error))
    return false;
  for (const auto& [name, event] : tables) {
    table_schema t;
    t.table = name;
    t.event_name = event;
    // Columns after the three keys, with the types they were declared with.
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + quote_identifier(name) + ")").c_str(), -1,
                           &info, nullptr) != SQLITE_OK) {
      error = final_path_ + ": " + db_error();
      return false;
    }
    statement columns(info);
    int at = 0;
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      if (at++ < 3) continue;
      column_schema c;
      c.name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
      const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 2));
      c.array = type == "TEXT";
      c.type = type == "REAL" ? value_type::real : value_type::unsigned_integer;
      t.columns.push_back(std::move(c));
    }
    if (!tables_.adopt(std::move(t))) {
      error = final_path_ + ": table " + name + " names an event another table holds";
      return false;
    }
  }
  return true;
}

// Creates the tables of every sampled event type the database does not hold
// yet, and the statements of the fixed tables.
bool sqlite_loader::prepare_schema(std::string& error) {
  if (!st_->writer) st_->writer = std::make_unique<insert_writer>(db_);
  for (const event_shape& shape : shapes_)
    if (!create_table(shape, error)) return false;
  const auto prepare = [&](statement& s, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      error = db_error();
      return false;
    }
    s = statement(raw);
    return true;
  };
  return prepare(st_->insert_file,
                 "INSERT INTO files(path, size, events, complete) VALUES (?, ?, 0, 0)") &&
         prepare(st_->finish_file,
                 "UPDATE files SET events = ?, complete = ?, fault_offset = ?, fault_message = ? "
                 "WHERE file_id = ?") &&
         st_->events.prepare(*st_->writer, "events", 8, error) && prepare_derived(error);
}

// Creates the derived tables a database lacks (a new one, or one an earlier
// svtrace made) and prepares their inserts; one of ours must hold the
// columns this run writes.
bool sqlite_loader::prepare_derived(std::string& error) {
  st_->derived.clear();
  st_->derived.resize(derived_tables().size());
  for (std::size_t i = 0; i < derived_tables().size(); ++i) {
    const table_schema& t = derived_tables()[i];
    std::vector<std::string> have;
    if (!table_columns(t.table, have, error)) return false;
    if (have.empty()) {
      if (!exec(sqlite_table_ddl(t), error)) return false;
    } else {
      bool same = have.size() == t.columns.size() + 1 && have[0] == "file_id";
      for (std::size_t c = 0; same && c < t.columns.size(); ++c) same = have[c + 1] == t.columns[c].name;
      if (!same) {
        error = "table " + t.table + " has other columns than svtrace writes; load into a new database";
        return false;
      }
    }
    if (!st_->derived[i].prepare(*st_->writer, quote_identifier(t.table), static_cast<int>(t.columns.size()) + 1,
                                  error))
      return false;
  }
  return true;
}

// The column names of `table` in order; none when there is no such table.
bool sqlite_loader::table_columns(const std::string& table, std::vector<std::string>& out, std::string& error) {
  out.clear();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + quote_identifier(table) + ")").c_str(), -1, &raw,
                         nullptr) != SQLITE_OK) {
    error = db_error();
    return false;
  }
  statement info(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* name = sqlite3_column_text(raw, 1);
    out.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
  }
  return true;
}

sqlite_loader::table_state* sqlite_loader::create_table(const event_shape& shape,
                                                        std::string& error) {
  if (!quiet(error)) return nullptr;
  const std::vector<column_schema> columns = columns_of(shape);
  const table_schema* existing = tables_.find(shape.event_name);
  if (existing != nullptr) {
    // Adopted from the database: it must hold what this run's records carry.
    bool same = existing->columns.size() == columns.size();
    for (std::size_t i = 0; same && i < columns.size(); ++i)
      same = existing->columns[i].name == columns[i].name &&
             std::string_view(sql_type(existing->columns[i])) == sql_type(columns[i]);
    if (!same) {
      error = "table " + existing->table + " holds " + shape.event_name +
              " with other columns than these libraries' records; load into a new database";
      return nullptr;
    }
  } else {
    existing = &tables_.add(shape.event_name, columns);
    if (!exec(sqlite_table_ddl(*existing), error)) return nullptr;
  }
  auto state = std::make_unique<table_state>();
  state->table = existing->table;
  state->expected_fields = shape.fields.size();
  if (!state->rows.prepare(*st_->writer, quote_identifier(existing->table),
                           static_cast<int>(columns.size()) + 3, error))
    return nullptr;
  std::vector<std::string_view> array_columns;
  for (std::size_t k = 0; k < shape.fields.size(); ++k) {
    const field_shape& f = shape.fields[k];
    if (f.index < 0) {
      state->array_of_value.push_back(-1);
      continue;
    }
    auto slot = std::find(array_columns.begin(), array_columns.end(), f.column);
    if (slot == array_columns.end()) {
      array_columns.push_back(f.column);
      state->array_first_value.push_back(k);
      state->array_cell.push_back(0);
      state->arrays.emplace_back();
      slot = array_columns.end() - 1;
    }
    state->array_of_value.push_back(static_cast<int>(slot - array_columns.begin()));
  }
  states_.push_back(std::move(state));
  return states_.back().get();
}

void sqlite_loader::insert_record(table_state& t, const uint64_t file_id, const uint64_t seq,
                                  uint64_t ts, std::span<const field_value> values) {
  row_batch& rows = t.rows;
  rows.integer(static_cast<int64_t>(file_id));
  rows.integer(static_cast<int64_t>(seq));
  rows.value(field_value::of_unsigned(ts));
  // Scalars go straight in; array elements gather into their JSON texts,
  // which take their column's place when the row is complete.
  for (std::string& a : t.arrays) a.assign(1, '[');
  std::size_t column = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const int array = t.array_of_value[k];
    if (array < 0) {
      rows.value(values[k]);
      ++column;
      continue;
    }
    std::string& a = t.arrays[static_cast<std::size_t>(array)];
    if (a.size() > 1) a += ',';
    append_json_value(a, values[k]);
    // An array's column comes where its first element was printed.
    if (t.array_first_value[static_cast<std::size_t>(array)] == k) {
      rows.null();  // placeholder, replaced below
      t.array_cell[static_cast<std::size_t>(array)] = column++;
    }
  }
  for (std::size_t a = 0; a < t.arrays.size(); ++a) {
    t.arrays[a] += ']';
    rows.set_copied_text(t.array_cell[a] + 3, t.arrays[a]);
  }
  rows.end_row();
}

std::optional<uint64_t> sqlite_loader::file_id_of(const std::string& path, std::string& error) {
  if (!quiet(error)) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT file_id FROM files WHERE path = ?", -1, &raw, nullptr) !=
      SQLITE_OK) {
    error = db_error();
    return std::nullopt;
  }
  statement s(raw);
  sqlite3_bind_text(raw, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  if (sqlite3_step(raw) == SQLITE_ROW) return static_cast<uint64_t>(sqlite3_column_int64(raw, 0));
  return std::nullopt;
}

bool sqlite_loader::forget_file(const std::string& path, std::string& error) {
  const auto id = file_id_of(path, error);
  if (!id) return error.empty();
  const std::string where = " WHERE file_id = " + std::to_string(*id) + ";";
  std::string sql;
  for (const table_schema& t : tables_.tables())
    sql += "DELETE FROM " + quote_identifier(t.table) + where;
  for (const table_schema& t : derived_tables()) sql += "DELETE FROM " + quote_identifier(t.table) + where;
  sql += "DELETE FROM events" + where + "DELETE FROM files" + where;
  return exec(sql, error);
}

bool sqlite_loader::begin_file(walk& w, std::string& error) {
  if (!quiet(error)) return false;
  const std::string& path = w.options().trace;
  const std::string key = temporary_ ? path : file_key(path);
  if (appending_) {
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    in_transaction_ = true;
  }
  if (replace_ && !forget_file(key, error)) return false;
  if (file_id_of(key, error)) {
    error = path + " is loaded already (use --replace to load it again)";
    return false;
  }
  if (!error.empty()) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  sqlite3_stmt* s = st_->insert_file.get();
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(ec ? w.input_size() : size));
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    error = db_error();
    return false;
  }
  file_id_ = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  return true;
}

bool sqlite_loader::record_table(walk_view& event, std::size_t& table, std::string& error) {
  // The table of an earlier file or of the sample, else one made now for a
  // type the sample did not show, shaped by this first record.
  const std::string_view name(event.event().name);
  table = kNoTable;
  if (const table_schema* schema = tables_.find(name))
    for (std::size_t i = 0; i < states_.size(); ++i)
      if (states_[i]->table == schema->table) table = i;
  if (table != kNoTable) return true;
  table_state* state = nullptr;
  const auto shape = std::find_if(shapes_.begin(), shapes_.end(),
                                  [&](const event_shape& x) { return x.event_name == name; });
  if (shape != shapes_.end()) {
    state = create_table(*shape, error);
  } else {
    fields_.clear();
    event.print(fields_.printer());
    if (fields_.ok()) {
      shapes_.push_back(shape_of(name, fields_.fields()));
      state = create_table(shapes_.back(), error);
    }
  }
  if (state == nullptr) return error.empty();
  table = states_.size() - 1;  // create_table() appends
  return true;
}

bool sqlite_loader::record_row(std::size_t table, walk_view& event, uint64_t seq,
                               const char*& problem, std::string& /*error*/) {
  std::span<const field_value> values;
  bool ok = false;
  if (const field_capture* fields = event.captured_fields()) {
    // Printed once already (the timeline read its fields): the values are there.
    captured_values_.clear();
    for (const field& f : fields->fields()) captured_values_.push_back(f.value);
    values = captured_values_;
    ok = fields->ok();
  } else {
    values_.clear();
    event.print(values_.printer());
    values = values_.values();
    ok = values_.ok();
  }
  table_state* t = table == kNoTable ? nullptr : states_[table].get();
  if (t == nullptr || !ok || values.size() != t->expected_fields) {
    problem = "record differs from its type's shape";
    return true;
  }
  insert_record(*t, file_id_, seq, event.event().timestamp, values);
  return true;
}

bool sqlite_loader::event_row(const event_entry& row, std::string& /*error*/) {
  row_batch& rows = st_->events;
  const walk_event& ev = *row.event;
  rows.integer(static_cast<int64_t>(file_id_));
  rows.integer(static_cast<int64_t>(row.seq));
  rows.value(field_value::of_unsigned(ev.timestamp));
  if (row.name->known) {
    rows.text(row.name->text.data(), row.name->text.size());  // interned: lives as long as the walk
  } else {
    rows.null();
  }
  rows.integer(ev.id);
  rows.integer(ev.size);
  if (row.error != nullptr) {
    rows.text(row.error, std::strlen(row.error));
  } else {
    rows.null();
  }
  rows.integer(row.failure ? 1 : 0);
  rows.end_row();
  return true;
}

bool sqlite_loader::derived_table(const table_schema& table, std::size_t& index, std::string& error) {
  for (index = 0; index < derived_tables().size(); ++index)
    if (derived_tables()[index].table == table.table) return true;
  error = "no derived table " + table.table;
  return false;
}

bool sqlite_loader::derived_row(std::size_t table, std::span<const table_cell> row, std::string& /*error*/) {
  row_batch& rows = st_->derived[table];
  rows.integer(static_cast<int64_t>(file_id_));
  for (const table_cell& c : row) {
    switch (c.is) {
      case table_cell::kind::null: rows.null(); break;
      case table_cell::kind::number: rows.value(c.number); break;
      case table_cell::kind::text: rows.copied_text(c.text); break;
    }
  }
  rows.end_row();
  return true;
}

bool sqlite_loader::end_file(walk& w, uint64_t /*events*/, std::string& error) {
  // The rows still waiting borrow the walk's names: in before the walk ends.
  st_->events.flush();
  for (const auto& t : states_) t->rows.flush();
  for (row_batch& rows : st_->derived) rows.flush();
  if (!quiet(error)) return false;
  const std::optional<input_error> fault = w.fault();
  sqlite3_stmt* s = st_->finish_file.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(w.events_selected()));
  sqlite3_bind_int(s, 2, fault ? 0 : 1);
  std::string message;
  if (fault) {
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(fault->offset));
    message = fault->message;
    if (fault->line) message = "line " + std::to_string(*fault->line) + ": " + message;
    sqlite3_bind_text(s, 4, message.data(), static_cast<int>(message.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, 3);
    sqlite3_bind_null(s, 4);
  }
  sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(file_id_));
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    error = db_error();
    return false;
  }
  if (appending_) {
    if (!exec("COMMIT", error)) return false;
    in_transaction_ = false;
  }
  last_ = loaded_file{file_id_, w.events_selected(), fault.has_value()};
  return true;
}

void sqlite_loader::abort() {
  st_->events.drop();
  for (const auto& t : states_) t->rows.drop();
  for (row_batch& rows : st_->derived) rows.drop();
  drop_pending();
  if (appending_ && in_transaction_) {
    std::string ignored;
    exec("ROLLBACK", ignored);
    in_transaction_ = false;
  }
}

bool sqlite_loader::finish(std::string& error) {
  if (finished_) return true;
  if (appending_) {
    finished_ = true;
    return true;
  }
  if (!temporary_ && !exec(sqlite_ts_index_ddl(), error)) return false;
  if (in_transaction_) {
    if (!exec("COMMIT", error)) return false;
    in_transaction_ = false;
  }
  if (temporary_) {
    finished_ = true;
    return true;
  }
  drop_pending();  // idle since the COMMIT
  if (!close_connection()) {
    error = "cannot close " + temp_path_ + ": " + db_error();
    return false;
  }
  // Durable before it takes the final name: a crash must not leave a
  // database there whose pages never reached the disk.
  const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    error = "cannot write " + temp_path_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  // Never over a file that appeared at the final name meanwhile.
  if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) !=
      0) {
    if (errno == EEXIST) {
      error = final_path_ + " appeared while loading; the load is dropped";
      return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      error = "cannot rename " + temp_path_ + " to " + final_path_ + ": " + std::strerror(errno);
      return false;
    }
    // The file system cannot refuse to replace: link, which does refuse.
    if (::link(temp_path_.c_str(), final_path_.c_str()) != 0) {
      error = "cannot create " + final_path_ + ": " + std::strerror(errno);
      return false;
    }
    ::unlink(temp_path_.c_str());
  }
  temp_path_.clear();
  release_partial_lock();
  const std::string dir = std::filesystem::path(final_path_).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  finished_ = true;
  return true;
}

void sqlite_loader::release_partial_lock() {
  if (partial_lock_ >= 0) ::close(partial_lock_);
  partial_lock_ = -1;
}

void sqlite_loader::abandon() {
  drop_pending();
  if (in_transaction_ && appending_) {
    std::string ignored;
    exec("ROLLBACK", ignored);
  }
  in_transaction_ = false;
  if (!temp_path_.empty()) {
    close_connection();
    db_ = nullptr;  // closed or not, the file goes
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  } else if (appending_ && db_ != nullptr) {
    // SQLite takes back by itself a transaction that a full disk or an I/O
    // error broke off, but may not finish doing so on this connection: its
    // journal stays hot, and a reader that may not write (svtrace query)
    // cannot open the database until some writer rolls it back. The next
    // connection to open it does that, so open one now.
    // (Only once this connection is closed: its locks would hold the next.)
    if (close_connection()) {
      sqlite3* again = nullptr;
      if (sqlite3_open_v2(final_path_.c_str(), &again, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
          SQLITE_OK) {
        sqlite3_busy_timeout(again, kBusyWaitMs);
        harden(again);
        sqlite3_exec(again, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      }
      sqlite3_close(again);
    }
  }
  release_partial_lock();
  finished_ = true;
}

// ---- Query results ---------------------------------------------------------------------

std::optional<result_format> result_format_named(const std::string& text) {
  if (text == "table") return result_format::table;
  if (text == "jsonl") return result_format::jsonl;
  if (text == "csv") return result_format::csv;
  return std::nullopt;
}

namespace {

// A REAL as SQLite's shell shows it: shortest round-trip, with ".0" when it
// would read as an integer.
void append_sql_real(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Inf" : "-Inf";
    return;
  }
  const std::size_t at = out.size();
  append_real(out, v);
  if (out.find_first_of(".e", at) == std::string::npos) out += ".0";
}

// " (line L, column C)" and the part of that line around the column, with a
// caret under it: a statement of any size is never echoed whole.
std::string sql_error_place(std::string_view sql, std::size_t offset) {
  offset = std::min(offset, sql.size());
  std::size_t line_start = 0;
  if (const std::size_t newline = offset == 0 ? std::string_view::npos : sql.rfind('\n', offset - 1);
      newline != std::string_view::npos)
    line_start = newline + 1;
  std::size_t line_end = sql.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = sql.size();
  const std::size_t line = 1 + static_cast<std::size_t>(
                                   std::count(sql.begin(), sql.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  const std::size_t column = display_width(sql.substr(line_start, offset - line_start)) + 1;
  // At most about 60 characters before the column and 20 after, cut at
  // character boundaries.
  constexpr std::size_t kBefore = 60, kAfter = 20;
  std::size_t from = line_start, to = line_end;
  if (offset - line_start > kBefore * 4) from = offset - kBefore * 4;
  while (from < offset && display_width(sql.substr(from, offset - from)) > kBefore) ++from;
  while (from < offset && (static_cast<unsigned char>(sql[from]) & 0xC0) == 0x80) ++from;
  if (line_end - offset > kAfter * 4) to = offset + kAfter * 4;
  while (to > offset && display_width(sql.substr(offset, to - offset)) > kAfter) --to;
  while (to > offset && to < line_end && (static_cast<unsigned char>(sql[to]) & 0xC0) == 0x80) --to;
  std::string shown = from > line_start ? "..." : "";
  const std::size_t lead = display_width(shown) + display_width(sql.substr(from, offset - from));
  for (const char c : sql.substr(from, to - from)) {
    const auto u = static_cast<unsigned char>(c);
    shown += u < 0x20 || u == 0x7f ? ' ' : c;  // no byte that moves the cursor or rings
  }
  if (to < line_end) shown += "...";
  std::string text = " (";
  if (line > 1 || line_end < sql.size()) text += "line " + std::to_string(line) + ", ";
  text += "column " + std::to_string(column) + ")\n  " + shown + "\n  " + std::string(lead, ' ') + "^";
  return text;
}

// Cell text for the table and CSV forms.
std::string cell_text(sqlite3_stmt* s, int column, bool for_table, bool& numeric) {
  numeric = false;
  std::string out;
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      numeric = true;
      append_number(out, static_cast<int64_t>(sqlite3_column_int64(s, column)));
      break;
    case SQLITE_FLOAT:
      numeric = true;
      append_sql_real(out, sqlite3_column_double(s, column));
      break;
    case SQLITE_NULL:
      if (for_table) out = "NULL";
      break;
    case SQLITE_BLOB:
      append_hex(out, static_cast<const uint8_t*>(sqlite3_column_blob(s, column)),
                 static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
      break;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      const std::string_view v(text ? text : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
      if (!for_table) return std::string(v);
      // One line per row, and no byte from a file that a terminal would obey.
      append_display_safe(out, v);
    }
  }
  return out;
}

void append_csv(std::string& out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_json_cell(std::string& out, sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      append_number(out, static_cast<int64_t>(sqlite3_column_int64(s, column)));
      break;
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(s, column);
      if (std::isfinite(v)) {
        append_real(out, v);
      } else {
        out += "null";
      }
      break;
    }
    case SQLITE_NULL:
      out += "null";
      break;
    case SQLITE_BLOB:
      out += '"';
      append_hex(out, static_cast<const uint8_t*>(sqlite3_column_blob(s, column)),
                 static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
      out += '"';
      break;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      append_json_string(
          out, std::string_view(text ? text : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(s, column))));
    }
  }
}

// Rows held back to size the table's columns; later rows keep those widths.
constexpr std::size_t kTableSample = 1000;

}  // namespace

bool run_sql(sqlite3* db, const std::string& sql, result_format format, output& out,
             std::string& error) {
  // `base`: where the statement SQLite was given starts in `sql`.
  const auto sql_error = [&](const char* what, std::size_t base = 0) {
    error = std::string(what) + ": " + sqlite3_errmsg(db);
    const int offset = sqlite3_error_offset(db);
    if (offset >= 0) error += sql_error_place(sql, base + static_cast<std::size_t>(offset));
    return false;
  };
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return sql_error("SQL", 0);
  statement s(raw);
  if (raw == nullptr) {
    error = "SQL: no statement";
    return false;
  }
  // One statement: anything but blanks, comments and ';' after it is refused.
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    const char* after = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &next, &after) != SQLITE_OK)
      return sql_error("SQL", static_cast<std::size_t>(tail - sql.c_str()));
    if (next != nullptr) {
      sqlite3_finalize(next);
      error = "SQL: one statement at a time";
      return false;
    }
    tail = after;
  }
  const int columns = sqlite3_column_count(raw);
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) {
    const char* n = sqlite3_column_name(raw, c);
    names.emplace_back(n ? n : "");
  }
  std::string& text = out.text();
  if (format == result_format::csv) {
    for (int c = 0; c < columns; ++c) {
      if (c) text += ',';
      append_csv(text, names[static_cast<std::size_t>(c)]);
    }
    if (columns) text += "\r\n";
  }
  // The header and the first kTableSample rows size the columns.
  text_table table(kTableSample + 1);
  if (format == result_format::table) {
    std::vector<text_table::cell> header;
    for (const std::string& n : names) {  // a column name is the user's text, or a file's
      std::string shown;
      append_display_safe(shown, n);
      header.push_back({std::move(shown), text_table::align::left});
    }
    table.row(std::move(header), text);
    table.rule(text);
  }
  int rc;
  std::vector<text_table::cell> row;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    switch (format) {
      case result_format::jsonl:
        text += '{';
        for (int c = 0; c < columns; ++c) {
          if (c) text += ", ";
          append_json_string(text, names[static_cast<std::size_t>(c)]);
          text += ": ";
          append_json_cell(text, raw, c);
        }
        text += "}\n";
        break;
      case result_format::csv:
        for (int c = 0; c < columns; ++c) {
          bool numeric;
          if (c) text += ',';
          append_csv(text, cell_text(raw, c, false, numeric));
        }
        text += "\r\n";
        break;
      case result_format::table:
        row.clear();
        for (int c = 0; c < columns; ++c) {
          bool numeric;
          std::string cell = cell_text(raw, c, true, numeric);
          row.push_back({std::move(cell), numeric ? text_table::align::right : text_table::align::left});
        }
        table.row(std::move(row), text);
        break;
    }
    if (!out.maybe_flush()) return true;  // the output failed: the caller reports it
  }
  if (rc != SQLITE_DONE) return sql_error("SQL");
  if (format == result_format::table && columns > 0) table.finish(text);
  return true;
}

}  // namespace svt
