#include "tools/sql/clickhouse_load.hpp"

#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "tools/sql/table_load.hpp"
#include "tools/support/json_text.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

enum : int { kLoaded = 0, kFailed = 1 };

// One INSERT is at most this large, so that the server takes it as one block
// (one part, applied whole) and the client's memory stays bounded.
constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
constexpr std::size_t kBlockRows = 500000;  // below the server's max_insert_block_size
// Past this much pending in all tables, the largest buffer goes: the server
// then works through the walk instead of after it, and memory stays bounded.
constexpr std::size_t kBufferedBytes = std::size_t{32} << 20;
constexpr std::size_t kQueueDepth = 3;
constexpr int kFileAttempts = 3;

void say(const std::string& text) {
  clear_progress_line();
  std::fprintf(stderr, "svtrace: %s\n", text.c_str());
}

uint64_t fresh_file_id() {
  uint64_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      std::random_device device;
      id = (uint64_t{device()} << 32) ^ device();
    }
    id &= ~(uint64_t{1} << 63);  // stays positive where readers take it as signed
  }
  return id;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Rows of one table waiting to be sent.
struct table_buffer {
  std::string name;
  std::vector<clickhouse_column> columns;
  std::string rows;
  std::size_t count = 0;
};

struct block {
  const table_buffer* table;  // name and columns; rows travel here
  std::string rows;
};

// Sends blocks on a few connections of its own, so that the server works on
// several INSERTs at once while the walk goes on. The first failure stops it:
// later blocks are dropped, and the walk learns of it through failed().
class sender {
 public:
  sender(const std::string& url, retry_policy retry) {
    for (std::size_t i = 0; i < kConnections; ++i)
      connections_.push_back(std::make_unique<clickhouse_connection>(url, retry));
    for (auto& c : connections_) threads_.emplace_back([this, &c] { run(*c); });
  }
  ~sender() { finish(); }

  void push(const table_buffer& table, std::string rows) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kQueueDepth || failed_; });
    if (failed_) return;
    queue_.push_back(block{&table, std::move(rows)});
    ready_.notify_one();
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Waits for every block; the table and reply of the first failure, if any.
  std::optional<std::pair<std::string, clickhouse_reply>> finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_all();
    }
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return failure_;
  }

 private:
  void run(clickhouse_connection& connection) {
    for (;;) {
      block b;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_ || failed_; });
        if (queue_.empty() || failed_) return;
        b = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      clickhouse_reply r = connection.insert(b.table->name, b.table->columns, b.rows);
      if (!r.ok()) {
        std::lock_guard lock(mutex_);
        if (!failed_) failure_.emplace(b.table->name, std::move(r));
        failed_ = true;
        queue_.clear();
        room_.notify_all();
        ready_.notify_all();
        return;
      }
    }
  }

  static constexpr std::size_t kConnections = 3;
  std::vector<std::unique_ptr<clickhouse_connection>> connections_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<block> queue_;
  bool closed_ = false, failed_ = false;
  std::optional<std::pair<std::string, clickhouse_reply>> failure_;
  std::vector<std::thread> threads_;
};

struct loader_context {
  const clickhouse_load_options* options;
  const std::vector<table_schema>* tables;
  bool progress;
};

// One attempt at one trace as a table sink: its rows under a fresh file_id,
// buffered per table and handed to a sender; the files row last, once every
// other INSERT has been acknowledged.
class clickhouse_sink final : public table_sink {
 public:
  clickhouse_sink(const loader_context& ctx, const std::string& path)
      : options_(*ctx.options), tables_(*ctx.tables), path_(path),
        buffers_(tables_.size() + 1 + derived_tables().size()) {
    file_.file_id = fresh_file_id();
    table_buffer& events = buffers_[tables_.size()];
    events.name = "events";
    events.columns = clickhouse_events_columns();
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      buffers_[i].name = tables_[i].table;
      buffers_[i].columns = clickhouse_event_columns(tables_[i]);
    }
    for (std::size_t i = 0; i < derived_tables().size(); ++i) {
      buffers_[tables_.size() + 1 + i].name = derived_tables()[i].table;
      buffers_[tables_.size() + 1 + i].columns = clickhouse_event_columns(derived_tables()[i]);
    }
  }

  bool begin_file(walk& /*w*/, std::string& error) override {
    try {
      out_ = std::make_unique<sender>(options_.url, options_.retry);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    return true;
  }

  bool record_table(walk_view& event, std::size_t& table, std::string& /*error*/) override {
    const name_info& name = event.name();
    table = kNoTable;
    for (std::size_t i = 0; i < tables_.size() && name.known; ++i)
      if (tables_[i].event_name == name.text) table = i;
    return true;
  }

  bool record_row(std::size_t table, walk_view& event, uint64_t seq, const char*& problem,
                  std::string& /*error*/) override {
    const field_capture* fields = event.fields();
    if (!fields->ok()) {
      problem = "record not readable";
    } else if (table == kNoTable) {
      problem = "no table";
      ++file_.unmatched;
    } else {
      table_buffer& b = buffers_[table];
      const std::size_t before = b.rows.size();
      const encode_outcome o = encode_event_row(b.rows, tables_[table], file_.file_id, seq,
                                                event.event().timestamp, fields->fields());
      if (o.missing != 0 || o.extra != 0) ++file_.unmatched;
      added(b, before);
    }
    return true;
  }

  bool event_row(const event_entry& e, std::string& /*error*/) override {
    const walk_event& ev = *e.event;
    const svt::event_row row{file_.file_id,
                             e.seq,
                             ev.timestamp,
                             ev.id,
                             e.name->known ? e.name->text.data() : nullptr,
                             ev.size,
                             e.error != nullptr ? std::string_view(e.error) : std::string_view(),
                             {ev.data, ev.size},
                             e.failure};
    table_buffer& events = buffers_[tables_.size()];
    const std::size_t before = events.rows.size();
    encode_events_row(events.rows, row);
    added(events, before);
    return true;
  }

  bool derived_table(const table_schema& table, std::size_t& index, std::string& error) override {
    for (std::size_t i = 0; i < derived_tables().size(); ++i) {
      if (derived_tables()[i].table != table.table) continue;
      index = i;
      return true;
    }
    error = "no derived table " + table.table;
    return false;
  }

  bool derived_row(std::size_t table, std::span<const table_cell> row, std::string& /*error*/) override {
    table_buffer& b = buffers_[tables_.size() + 1 + table];
    const std::size_t before = b.rows.size();
    encode_derived_row(b.rows, derived_tables()[table], file_.file_id, row);
    added(b, before);
    return true;
  }

  bool healthy(std::string& error) override {
    if (!out_->failed()) return true;
    return !sender_failed(error);
  }

  bool end_file(walk& w, uint64_t events, std::string& error) override {
    for (table_buffer& b : buffers_) send(b);
    if (sender_failed(error)) return false;

    // Every other row is in: the files row makes the trace visible.
    const std::optional<input_error> fault = w.fault();
    const uint64_t file_id = file_.file_id;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path_, ec);
    file_.path = ec ? path_ : absolute.lexically_normal().string();
    file_.host = host_name();
    file_.size = w.input_size();
    file_.events = events;
    if (fault) {
      file_.fault = describe(path_, *fault);
      file_.fault_offset = fault->offset;
    }
    file_.loaded_at = static_cast<uint32_t>(std::time(nullptr));
    std::string rows;
    encode_files_row(rows, file_);
    clickhouse_connection connection(options_.url, options_.retry);
    static const std::vector<clickhouse_column> files_columns = clickhouse_files_columns();
    for (int tries = 0;; ++tries) {
      clickhouse_reply r = connection.insert("files", files_columns, rows);
      if (r.ok()) break;
      if (r.outcome == clickhouse_reply::kind::unknown && tries < 3) {
        // The exchange broke off: ask whether the row arrived before sending
        // it again, so that the trace is never listed twice.
        clickhouse_reply check = connection.execute("SELECT count() FROM files WHERE file_id = " +
                                                    std::to_string(file_id));
        if (check.ok() && check.text.rfind("1", 0) == 0) break;
        if (check.ok() && check.text.rfind("0", 0) == 0) continue;
      }
      error = path_ + ": not loaded: insert into files failed: " + r.message() +
              "; rows sent under file_id " + std::to_string(file_id) + " are not listed in files";
      return false;
    }
    std::string path;  // a file name may hold bytes that would move a terminal's cursor
    append_display_safe(path, file_.path);
    std::printf("%s\t%llu\t%llu\t%s\n", path.c_str(),
                static_cast<unsigned long long>(file_id), static_cast<unsigned long long>(events),
                fault ? "fault" : "complete");
    std::fflush(stdout);
    return true;
  }

  void abort() override {
    if (out_) out_->finish();
  }

  // After a failure: whether the walk ran (its summary comes before the
  // failure's message), and whether loading again may succeed.
  bool started() const { return out_ != nullptr; }
  bool worth_retrying() const { return retry_; }

 private:
  // Waits for the sender; true (with `error` saying what and where) when an
  // INSERT failed.
  bool sender_failed(std::string& error) {
    auto failure = out_->finish();
    if (!failure) return false;
    const clickhouse_reply& r = failure->second;
    retry_ = r.outcome == clickhouse_reply::kind::unknown;
    error = path_ + ": not loaded: insert into " + failure->first + " failed: " + r.message() +
            (retry_ ? " (the server may have taken part of it)" : "") +
            "; rows sent under file_id " + std::to_string(file_.file_id) +
            " are not listed in files";
    return true;
  }

  void send(table_buffer& b) {
    if (b.count == 0) return;
    buffered_ -= b.rows.size();
    std::string rows;
    rows.reserve(std::min(b.rows.capacity(), kBlockBytes + 4096));
    rows.swap(b.rows);
    b.count = 0;
    out_->push(b, std::move(rows));
  }
  void added(table_buffer& b, std::size_t before) {
    ++b.count;
    buffered_ += b.rows.size() - before;
    if (b.rows.size() >= kBlockBytes || b.count >= kBlockRows) {
      send(b);
    } else if (buffered_ >= kBufferedBytes) {
      send(*std::max_element(buffers_.begin(), buffers_.end(), [](const auto& a, const auto& c) {
        return a.rows.size() < c.rows.size();
      }));
    }
  }

  const clickhouse_load_options& options_;
  const std::vector<table_schema>& tables_;
  const std::string path_;
  // One per event table, then events, then one per derived table; blocks in
  // flight point at them, so the vector never grows.
  std::vector<table_buffer> buffers_;
  std::size_t buffered_ = 0;
  file_row file_;
  std::unique_ptr<sender> out_;
  bool retry_ = false;
};

enum class attempt_result { done, failed, retry };

// One pass over the trace under a fresh file_id. `code` gets the walk's
// verdict (fault, --strict) when the trace was loaded.
attempt_result load_attempt(const loader_context& ctx, const std::string& path, int& code) {
  clickhouse_sink sink(ctx, path);
  walk_options walk_setup = ctx.options->walk;
  walk_setup.trace = path;
  walk_setup.progress = ctx.progress;
  walk w(std::move(walk_setup));
  if (const int opened = w.open(); opened != kOk) {
    code = opened;
    return attempt_result::failed;
  }
  std::string error;
  if (!load_trace(w, sink, nullptr, error)) {
    if (sink.started()) w.finish();  // the walk's summary, then why the trace is not listed
    say(error);
    code = kFailed;
    return sink.worth_retrying() ? attempt_result::retry : attempt_result::failed;
  }
  code = w.finish();  // the trace's fault and decode summary, as every command reports them
  return attempt_result::done;
}

int load_file(const loader_context& ctx, const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    int code = kLoaded;
    switch (load_attempt(ctx, path, code)) {
      case attempt_result::done:
      case attempt_result::failed:
        return code;
      case attempt_result::retry:
        if (attempt >= kFileAttempts) return kFailed;
        say(path + ": loading again under a new file_id");
        std::this_thread::sleep_for(ctx.options->retry.first_delay * attempt);
        break;
    }
  }
}

// The server's columns of every table in the connection's database.
bool server_columns(clickhouse_connection& connection,
                    std::map<std::string, std::map<std::string, std::string>>& out,
                    std::string& error) {
  clickhouse_reply r = connection.execute(
      "SELECT table, name, type FROM system.columns WHERE database = currentDatabase() "
      "FORMAT TabSeparated");
  if (!r.ok()) {
    error = r.message();
    return false;
  }
  // TabSeparated escapes tab, newline and backslash in names.
  const auto unescape = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char c = text[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
    }
    return out;
  };
  std::istringstream lines(r.text);
  for (std::string line; std::getline(lines, line);) {
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out[unescape(std::string_view(line).substr(0, a))]
       [unescape(std::string_view(line).substr(a + 1, b - a - 1))] = line.substr(b + 1);
  }
  return true;
}

// Every table svtrace writes must have the columns it sends, with the types it
// encodes: RowBinary carries no types, so a mismatch would be misread.
bool check_schema(clickhouse_connection& connection, const std::vector<table_schema>& tables,
                  std::string& error) {
  std::map<std::string, std::map<std::string, std::string>> have;
  if (!server_columns(connection, have, error)) return false;
  std::vector<std::pair<std::string, std::vector<clickhouse_column>>> want = {
      {"files", clickhouse_files_columns()}, {"events", clickhouse_events_columns()}};
  for (const table_schema& t : derived_tables()) want.emplace_back(t.table, clickhouse_event_columns(t));
  for (const table_schema& t : tables) want.emplace_back(t.table, clickhouse_event_columns(t));
  for (const auto& [table, columns] : want) {
    auto it = have.find(table);
    if (it == have.end()) {
      error =
          "table " + table + " does not exist (load without --no-create, or apply svtrace schema)";
      return false;
    }
    for (const clickhouse_column& c : columns) {
      auto col = it->second.find(c.name);
      if (col == it->second.end()) {
        // A table an earlier svtrace made: the server can add the column.
        error = "table " + table + " has no column " + c.name + " (" + c.type + "): add it with ALTER TABLE " +
                clickhouse_quote(table) + " ADD COLUMN " + clickhouse_quote(c.name) + " " + c.type +
                " (on each server's local table and the Distributed one), or load into a new database";
        return false;
      }
      if (col->second != c.type) {
        error = "column " + table + "." + c.name + " is " + col->second +
                " on the server; svtrace writes " + c.type;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int run_load_clickhouse(const clickhouse_load_options& options) {
  clickhouse_global_init();
  std::string error;
  const std::vector<event_shape> shapes = library_shapes(options.walk.libraries, error);
  if (shapes.empty()) {
    say(error.empty() ? "the libraries decode no event type" : error);
    return kFailed;
  }
  const std::vector<table_schema> tables = tables_of(shapes).tables();
  loader_context ctx{&options, &tables, options.walk.progress && options.traces.size() == 1};

  {
    std::unique_ptr<clickhouse_connection> connection;
    try {
      connection = std::make_unique<clickhouse_connection>(options.url, options.retry);
    } catch (const std::exception& e) {
      say(e.what());
      return kFailed;
    }
    if (options.create_tables) {
      for (const std::string& statement : clickhouse_ddl(tables, {})) {
        clickhouse_reply r = connection->execute(statement);
        if (!r.ok()) {
          const std::size_t name = statement.find("EXISTS ") + 7;
          say(connection->display_url() + ": " +
              (r.outcome == clickhouse_reply::kind::refused
                   ? "the server refused the schema (" +
                         statement.substr(name, statement.find(" (", name) - name) + "): "
                   : "cannot reach the server: ") +
              r.message());
          return kFailed;
        }
      }
    }
    if (!check_schema(*connection, tables, error)) {
      say(connection->display_url() + ": " + error);
      return kFailed;
    }
  }

  std::fflush(stdout);
  std::fflush(stderr);
  if (options.traces.size() == 1) return load_file(ctx, options.traces.front());

  // Worker processes, at most `jobs` at a time. A failure of the server
  // outranks a faulty trace, which outranks decode failures under --strict.
  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min<unsigned>(jobs, static_cast<unsigned>(options.traces.size()));
  std::map<pid_t, std::string> running;
  int worst = kLoaded;
  const auto note = [&](int code) {
    if (code == kFailed || worst == kFailed) {
      worst = kFailed;
    } else {
      worst = std::max(worst, code);
    }
  };
  const auto reap = [&] {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid <= 0) return;
    auto it = running.find(pid);
    if (it == running.end()) return;
    if (WIFEXITED(status)) {
      note(WEXITSTATUS(status));
    } else {
      say(it->second + ": not loaded: its worker ended by signal " +
          std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
      note(kFailed);
    }
    running.erase(it);
  };
  for (const std::string& trace : options.traces) {
    while (running.size() >= jobs) reap();
    const pid_t pid = ::fork();
    if (pid < 0) {
      say(trace + ": cannot start a worker: " + std::strerror(errno));
      note(kFailed);
      continue;
    }
    if (pid == 0) {
      const int code = load_file(ctx, trace);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    }
    running.emplace(pid, trace);
  }
  while (!running.empty()) reap();
  return worst;
}

}  // namespace svt
