// The ClickHouse pieces without a server: RowBinary rows read back by an
// independent reader, DDL names, messages, and the HTTP client's retry rules
// against a scripted loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sql/clickhouse.hpp"

namespace {

using namespace svt;

// Reads RowBinary the way the server does, for the types svtrace writes.
class reader {
 public:
  explicit reader(const std::string& bytes) : bytes_(bytes) {}
  template <class T> T get() {
    T v{};
    EXPECT_LE(at_ + sizeof(T), bytes_.size());
    if (at_ + sizeof(T) > bytes_.size()) return v;
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  uint64_t varuint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto b = get<uint8_t>();
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  std::string string() {
    const uint64_t n = varuint();
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

column_schema col(std::string name, std::string column, value_type type, uint8_t bits, bool array) {
  return column_schema{std::move(name), std::move(column), type, bits, array};
}

field fld(std::string_view column, int32_t index, field_value value, uint8_t bits) {
  field f;
  f.path = column;
  f.column = column;
  f.index = index;
  f.value = value;
  f.value.bits = bits;
  return f;
}

TEST(ClickhouseRows, EventRowHoldsKeysScalarsArraysAndNestedColumnsInOrder) {
  const table_schema table{"/x/y", "x_y",
                           {col("count", "count", value_type::unsigned_integer, 8, false),
                            col("sizes", "sizes", value_type::unsigned_integer, 32, true),
                            col("module_delay", "module.delay", value_type::signed_integer, 16, false),
                            col("rate", "rate", value_type::real, 64, false)}};
  const std::vector<field> fields = {
      fld("count", -1, field_value::of_unsigned(200), 8),
      fld("sizes", 0, field_value::of_unsigned(10), 32),
      fld("sizes", 1, field_value::of_unsigned(4000000000u), 32),
      fld("sizes", 2, field_value::of_unsigned(0), 32),
      fld("module.delay", -1, field_value::of_signed(-300), 16),
      fld("rate", -1, field_value::of_real(2.5), 64),
  };
  std::string out;
  const encode_outcome o = encode_event_row(out, table, 7, 8, 9, fields);
  EXPECT_EQ(o.missing, 0u);
  EXPECT_EQ(o.extra, 0u);
  reader r(out);
  EXPECT_EQ(r.get<uint64_t>(), 7u);
  EXPECT_EQ(r.get<uint64_t>(), 8u);
  EXPECT_EQ(r.get<uint64_t>(), 9u);
  EXPECT_EQ(r.get<uint8_t>(), 200u);
  ASSERT_EQ(r.varuint(), 3u);
  EXPECT_EQ(r.get<uint32_t>(), 10u);
  EXPECT_EQ(r.get<uint32_t>(), 4000000000u);
  EXPECT_EQ(r.get<uint32_t>(), 0u);
  EXPECT_EQ(r.get<int16_t>(), -300);
  EXPECT_EQ(r.get<double>(), 2.5);
  EXPECT_TRUE(r.done());
}

TEST(ClickhouseRows, FieldsThatDoNotFitTheTableAreCountedAndTheRowKeepsItsShape) {
  const table_schema table{"/e", "e",
                           {col("a", "a", value_type::unsigned_integer, 32, false),
                            col("list", "list", value_type::signed_integer, 64, true),
                            col("b", "b", value_type::unsigned_integer, 64, false)}};
  struct one_case {
    const char* what;
    std::vector<field> fields;
    uint32_t missing, extra;
    uint32_t a;
    std::vector<int64_t> list;
    uint64_t b;
  };
  const std::vector<one_case> cases = {
      {"empty array prints no field", {fld("a", -1, field_value::of_unsigned(1), 32),
                                       fld("b", -1, field_value::of_unsigned(2), 64)},
       1, 0, 1, {}, 2},
      {"unknown field before a column", {fld("zz", -1, field_value::of_unsigned(5), 32),
                                         fld("a", -1, field_value::of_unsigned(1), 32),
                                         fld("list", 0, field_value::of_signed(-1), 64),
                                         fld("b", -1, field_value::of_unsigned(2), 64)},
       0, 1, 1, {-1}, 2},
      {"field after the last column", {fld("a", -1, field_value::of_unsigned(1), 32),
                                       fld("list", 0, field_value::of_signed(4), 64),
                                       fld("b", -1, field_value::of_unsigned(2), 64),
                                       fld("c", -1, field_value::of_unsigned(3), 64)},
       0, 1, 1, {4}, 2},
      {"no fields at all", {}, 3, 0, 0, {}, 0},
  };
  for (const one_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    const encode_outcome o = encode_event_row(out, table, 1, 2, 3, c.fields);
    EXPECT_EQ(o.missing, c.missing);
    EXPECT_EQ(o.extra, c.extra);
    reader r(out);
    for (int key = 0; key < 3; ++key) (void)r.get<uint64_t>();
    EXPECT_EQ(r.get<uint32_t>(), c.a);
    ASSERT_EQ(r.varuint(), c.list.size());
    for (int64_t v : c.list) EXPECT_EQ(r.get<int64_t>(), v);
    EXPECT_EQ(r.get<uint64_t>(), c.b);
    EXPECT_TRUE(r.done());
  }
}

TEST(ClickhouseRows, EventsAndFilesRowsMatchTheirColumns) {
  const uint8_t payload[] = {0xde, 0xad, 0x00, 0xff};
  std::string out;
  encode_events_row(out, event_row{1, 2, 3, 4, "/a/b", 4, {}, payload, true});
  encode_events_row(out, event_row{1, 3, 5, 6, nullptr, 4, "unknown id", payload, false});
  reader r(out);
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    // Columns in the order of clickhouse_events_columns().
    const auto columns = clickhouse_events_columns();
    ASSERT_EQ(columns.size(), 9u);
    EXPECT_EQ(columns[3].name, "name");
    EXPECT_EQ(columns[8].name, "failure");
    EXPECT_EQ(r.get<uint64_t>(), 1u);
    EXPECT_EQ(r.get<uint64_t>(), row == 0 ? 2u : 3u);
    EXPECT_EQ(r.get<uint64_t>(), row == 0 ? 3u : 5u);
    const bool null_name = r.get<uint8_t>() != 0;
    EXPECT_EQ(null_name, row == 1);
    if (!null_name) {
      EXPECT_EQ(r.string(), "/a/b");
    }
    EXPECT_EQ(r.get<uint32_t>(), row == 0 ? 4u : 6u);
    EXPECT_EQ(r.get<uint32_t>(), 4u);
    const bool null_error = r.get<uint8_t>() != 0;
    EXPECT_EQ(null_error, row == 0);
    if (!null_error) {
      EXPECT_EQ(r.string(), "unknown id");
    }
    // The raw payload is kept only for an event that did not decode.
    EXPECT_EQ(r.string(), row == 0 ? std::string() : std::string("\xde\xad\x00\xff", 4));
    EXPECT_EQ(r.get<uint8_t>(), row == 0 ? 1u : 0u);  // failure
  }
  EXPECT_TRUE(r.done());

  std::string files;
  file_row f;
  f.file_id = 11;
  f.path = "/t/x.svt";
  f.host = "h";
  f.size = 100;
  f.events = 9;
  f.fault = "x.svt: byte 90: truncated";
  f.fault_offset = 90;
  f.loaded_at = 1700000000;
  f.unmatched = 1;
  encode_files_row(files, f);
  reader fr(files);
  EXPECT_EQ(fr.get<uint64_t>(), 11u);
  EXPECT_EQ(fr.string(), "/t/x.svt");
  EXPECT_EQ(fr.get<uint64_t>(), 100u);
  EXPECT_EQ(fr.get<uint64_t>(), 9u);
  EXPECT_EQ(fr.get<uint8_t>(), 0u);  // complete
  EXPECT_EQ(fr.get<uint8_t>(), 0u);  // fault_offset not null
  EXPECT_EQ(fr.get<uint64_t>(), 90u);
  EXPECT_EQ(fr.get<uint8_t>(), 0u);  // fault_message not null
  EXPECT_EQ(fr.string(), "x.svt: byte 90: truncated");
  EXPECT_EQ(fr.string(), "h");
  EXPECT_EQ(fr.get<uint32_t>(), 1700000000u);
  EXPECT_EQ(fr.get<uint64_t>(), 1u);
  EXPECT_TRUE(fr.done());
  EXPECT_EQ(clickhouse_files_columns().size(), 10u);
}

// A derived table's row: file_id, then per column its null map when it may be
// null, then the value in the column's type; a row short of cells is padded.
TEST(ClickhouseRows, DerivedRowsFollowTheirSchemaWithNullMaps) {
  table_schema t{"what a row is", "t", {col("n", "n", value_type::unsigned_integer, 64, false),
                                         col("maybe", "maybe", value_type::signed_integer, 64, false),
                                         col("label", "label", value_type::unsigned_integer, 64, false),
                                         col("x", "x", value_type::real, 64, false)}, true};
  t.columns[1].nullable = true;
  t.columns[2].text = true;
  t.columns[2].nullable = true;
  EXPECT_EQ(clickhouse_type(t.columns[1]), "Nullable(Int64)");
  EXPECT_EQ(clickhouse_type(t.columns[2]), "Nullable(String)");
  const auto columns = clickhouse_event_columns(t);
  ASSERT_EQ(columns.size(), 5u);
  EXPECT_EQ(columns[0].name, "file_id");
  EXPECT_EQ(columns[1].name, "n");
  const table_cell full[] = {table_cell::of_unsigned(7), table_cell::of(field_value::of_signed(-2)),
                             table_cell::of_text("stream 1"), table_cell::of(field_value::of_unsigned(3))};
  const table_cell nulls[] = {table_cell::of_unsigned(8), table_cell::none(), table_cell::none()};
  std::string out;
  encode_derived_row(out, t, 99, full);
  encode_derived_row(out, t, 99, nulls);
  reader r(out);
  EXPECT_EQ(r.get<uint64_t>(), 99u);
  EXPECT_EQ(r.get<uint64_t>(), 7u);
  EXPECT_EQ(r.get<uint8_t>(), 0u);
  EXPECT_EQ(r.get<int64_t>(), -2);
  EXPECT_EQ(r.get<uint8_t>(), 0u);
  EXPECT_EQ(r.string(), "stream 1");
  EXPECT_EQ(r.get<double>(), 3.0);
  EXPECT_EQ(r.get<uint64_t>(), 99u);
  EXPECT_EQ(r.get<uint64_t>(), 8u);
  EXPECT_EQ(r.get<uint8_t>(), 1u);
  EXPECT_EQ(r.get<uint8_t>(), 1u);
  EXPECT_EQ(r.get<double>(), 0.0);  // no cell: the column's zero
  EXPECT_TRUE(r.done());
}

TEST(ClickhouseDdl, NamesAreQuotedAndClusterNamesChecked) {
  const table_schema odd{"/9`x\\y", "9`x\\y", {col("order", "order", value_type::real, 64, true)}};
  const auto plain = clickhouse_ddl({odd}, {});
  const std::size_t fixed = 2 + derived_tables().size();  // files, events, spans, counters
  ASSERT_EQ(plain.size(), fixed + 1);
  EXPECT_NE(plain.back().find("CREATE TABLE IF NOT EXISTS `9\\`x\\\\y` ("), std::string::npos) << plain.back();
  EXPECT_NE(plain.back().find("`order` Array(Float64)"), std::string::npos);
  EXPECT_NE(plain.back().find("ENGINE = MergeTree ORDER BY (file_id, ts)"), std::string::npos);
  EXPECT_NE(plain[2].find("CREATE TABLE IF NOT EXISTS `spans` (`file_id` UInt64, `kind` String, "),
            std::string::npos) << plain[2];
  EXPECT_NE(plain[2].find("`dur` Nullable(UInt64)"), std::string::npos) << plain[2];
  EXPECT_NE(plain[2].find("ENGINE = MergeTree ORDER BY (file_id, `kind`)"), std::string::npos) << plain[2];

  clickhouse_layout layout;
  layout.cluster = "c1";
  const auto sharded = clickhouse_ddl({odd}, layout);
  ASSERT_EQ(sharded.size(), 1 + 2 * (fixed + 1));  // database, the local tables, the Distributed ones
  EXPECT_EQ(sharded[0], "CREATE DATABASE IF NOT EXISTS svtrace_local");
  EXPECT_NE(sharded.back().find("ENGINE = Distributed(c1, svtrace_local, '9`x\\\\y', file_id)"),
            std::string::npos)
      << sharded.back();
  for (const char* bad : {"a b", "x;DROP", "1abc", "a-b"}) {
    layout.cluster = bad;
    EXPECT_THROW(clickhouse_ddl({}, layout), std::invalid_argument) << bad;
  }
}

// ---- HTTP ---------------------------------------------------------------------

// Scripted replies that are not bytes to send: keep the connection open and
// say nothing; or answer 200 with a long body, one byte every 50 ms.
const std::string kSilent = "\x01silent";
const std::string kTrickle = "\x01trickle";

// A loopback HTTP server that answers each request with the next scripted
// reply; "" closes the connection without answering (after reading the request).
class scripted_server {
 public:
  explicit scripted_server(std::deque<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Reads one request (headers and a Content-Length body); false at EOF.
  bool read_request(int c, std::string& pending) {
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::lock_guard lock(mutex_);
          last_ = pending.substr(0, end + 4 + length);
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string pending;
      while (read_request(c, pending)) {
        ++requests_;
        std::string reply;
        {
          std::lock_guard lock(mutex_);
          if (!replies_.empty()) {
            reply = replies_.front();
            replies_.pop_front();
          }
        }
        if (reply.empty()) break;  // drop the connection, no answer
        if (reply == kSilent || reply == kTrickle) {
          // Until the client gives up (or the test ends), at most 20 s.
          if (reply == kTrickle) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
          }
          for (int tick = 0; tick < 400 && !stop_; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            char byte;
            if (::recv(c, &byte, 1, MSG_DONTWAIT) == 0) break;  // the client hung up
            if (reply == kTrickle && ::send(c, "1", 1, MSG_NOSIGNAL) != 1) break;
          }
          break;
        }
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::deque<std::string> replies_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n\r\n" + body;
}

retry_policy quick() {
  retry_policy r;
  r.attempts = 4;
  r.first_delay = std::chrono::milliseconds(1);
  r.max_delay = std::chrono::milliseconds(4);
  return r;
}

const std::vector<clickhouse_column> kColumns = {{"a", "UInt8"}};

TEST(ClickhouseHttp, RetriesWhatWasNotAppliedAndNeverResendsAnInsertOfUnknownFate) {
  struct one_case {
    const char* what;
    std::deque<std::string> replies;
    bool insert;
    clickhouse_reply::kind outcome;
    int requests;
  };
  const std::vector<one_case> cases = {
      {"too many parts, then taken", {http(500, "Code: 252, e.displayText() = Too many parts"), http(200, "")},
       true, clickhouse_reply::kind::ok, 2},
      {"a bad query is not tried again", {http(400, "Code: 62, e.displayText() = Syntax error")},
       true, clickhouse_reply::kind::refused, 1},
      {"an insert cut off without an answer is not sent again", {"", http(200, "")},
       true, clickhouse_reply::kind::unknown, 1},
      {"a statement safe to repeat is sent again", {"", http(200, "1\n")},
       false, clickhouse_reply::kind::ok, 2},
      {"transient errors stop after the attempts", {http(503, "busy"), http(503, "busy"), http(503, "busy"),
                                                    http(503, "busy"), http(200, "")},
       true, clickhouse_reply::kind::refused, 4},
  };
  for (const one_case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_server server(c.replies);
    clickhouse_connection connection(server.url(), quick());
    const clickhouse_reply r = c.insert ? connection.insert("t", kColumns, std::string(1, '\x05'))
                                        : connection.execute("SELECT 1");
    EXPECT_EQ(r.outcome, c.outcome) << r.message();
    EXPECT_EQ(server.requests(), c.requests);
  }
}

TEST(ClickhouseHttp, InsertNamesTableColumnsAndFormatAndSendsTheRowsAsTheBody) {
  scripted_server server({http(200, "")});
  clickhouse_connection connection(server.url() + "?database=traces", quick());
  const std::string rows("\x01\x00\x02", 3);
  ASSERT_TRUE(connection.insert("odd`name", {{"a", "UInt8"}, {"b c", "UInt16"}}, rows).ok());
  const std::string request = server.last_request();
  EXPECT_EQ(request.rfind("POST /?database=traces&insert_distributed_sync=1&query=INSERT%20INTO%20%60odd%5C%60name%60%20%28%60a%60%2C%20%60b%20c%60%29%20FORMAT%20RowBinary HTTP/1.1\r\n", 0), 0u)
      << request.substr(0, 200);
  EXPECT_EQ(request.substr(request.size() - 3), rows);
}

TEST(ClickhouseHttp, MessagesShowTheServerTextCappedAndNoCredentials) {
  const std::string long_text = "Code: 60, e.displayText() = DB::Exception: Table x doesn't exist\n" + std::string(5000, 'z');
  scripted_server server({http(404, long_text)});
  const std::string url = server.url();
  const std::string with_secret = "http://user:s3cret@" + url.substr(7) + "?password=s3cret&database=d";
  clickhouse_connection connection(with_secret, quick());
  const clickhouse_reply r = connection.execute("SELECT 1");
  EXPECT_EQ(r.outcome, clickhouse_reply::kind::refused);
  const std::string m = r.message();
  EXPECT_EQ(m.rfind("server answered 404: Code: 60, e.displayText() = DB::Exception: Table x doesn't exist z", 0), 0u) << m;
  EXPECT_LT(m.size(), 700u);
  EXPECT_EQ(m.find('\n'), std::string::npos);
  EXPECT_EQ(clickhouse_error_code(r.text), 60);
  EXPECT_EQ(connection.display_url().find("s3cret"), std::string::npos) << connection.display_url();
  EXPECT_NE(connection.display_url().find("database=d"), std::string::npos);

  // No server at all: the transport's own words and the URL.
  const int port = [] {
    scripted_server gone({});
    return std::stoi(gone.url().substr(17));
  }();
  clickhouse_connection nobody("http://127.0.0.1:" + std::to_string(port) + "/", quick());
  const clickhouse_reply down = nobody.insert("t", kColumns, "x");
  EXPECT_EQ(down.outcome, clickhouse_reply::kind::unreachable);
  EXPECT_NE(down.message().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << down.message();

  for (const char* bad : {"ftp://h/", "h:8123", "http://h/ x", "file:///etc/passwd", ""})
    EXPECT_THROW(clickhouse_connection{bad}, std::invalid_argument) << bad;
}

// ---- Deadlines ------------------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ClickhouseDeadlines, ASilentOrTricklingServerEndsTheRequestAtItsTimeoutAndIsNamed) {
  struct one_case {
    const char* what;
    std::string reply;
    bool insert;
    clickhouse_reply::kind outcome;
    const char* says;
  };
  const std::vector<one_case> cases = {
      {"silent, a statement", kSilent, false, clickhouse_reply::kind::unknown,
       "the server did not answer in 0.40 s (--request-timeout)"},
      {"silent, an insert", kSilent, true, clickhouse_reply::kind::unknown,
       "the server did not answer in 0.40 s (--request-timeout)"},
      // 20 bytes a second passes any low-speed check; only the timeout ends it.
      {"trickling", kTrickle, false, clickhouse_reply::kind::unknown,
       "the server's answer did not end in 0.40 s (--request-timeout)"},
  };
  for (const one_case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_server server({c.reply, c.reply});
    retry_policy policy = quick();
    policy.attempts = 2;
    policy.request_timeout = std::chrono::milliseconds(400);
    clickhouse_connection connection(server.url(), policy);
    const auto start = std::chrono::steady_clock::now();
    const clickhouse_reply r = c.insert ? connection.insert("t", kColumns, "x") : connection.execute("SELECT 1");
    const double took = seconds_since(start);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
    EXPECT_NE(r.message().find(server.url()), std::string::npos) << r.message();
    // A server that had its time is not asked again, even for a statement
    // that is safe to repeat: retries would multiply the wait.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_FALSE(r.transient);
    EXPECT_LT(took, 2.0);
    EXPECT_GE(took, 0.35);
  }
}

TEST(ClickhouseDeadlines, TheLoadDeadlineBoundsRequestsRetriesAndPausesAndStopsNewRequests) {
  const auto policy_until = [](std::chrono::milliseconds deadline) {
    retry_policy policy;
    policy.attempts = 100;
    policy.first_delay = std::chrono::milliseconds(100);
    policy.max_delay = std::chrono::milliseconds(100);
    policy.request_timeout = std::chrono::seconds(60);
    policy.start_load(deadline);
    return policy;
  };
  {
    // A busy server: retried with pauses, but none past the deadline.
    scripted_server server(std::deque<std::string>(100, http(503, "busy")));
    clickhouse_connection connection(server.url(), policy_until(std::chrono::milliseconds(700)));
    const auto start = std::chrono::steady_clock::now();
    const clickhouse_reply r = connection.execute("SELECT 1");
    EXPECT_LT(seconds_since(start), 1.0);  // without the deadline: 100 tries, 10 s
    EXPECT_EQ(r.outcome, clickhouse_reply::kind::refused);
    EXPECT_GE(server.requests(), 3);
    EXPECT_LE(server.requests(), 8);
  }
  scripted_server server({kSilent, kSilent});
  clickhouse_connection connection(server.url(), policy_until(std::chrono::milliseconds(700)));
  const auto start = std::chrono::steady_clock::now();
  const clickhouse_reply r = connection.execute("SELECT 1");
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message().find("the server did not answer in"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("the load did not end within 0.70 s (--load-timeout)"), std::string::npos)
      << r.message();
  EXPECT_EQ(server.requests(), 1);

  // Once the deadline has passed, nothing more goes out, and that is final.
  // (The request above may end a hair before the deadline: wait it out.)
  std::this_thread::sleep_until(start + std::chrono::milliseconds(750));
  const clickhouse_reply late = connection.insert("t", kColumns, "x");
  EXPECT_EQ(late.outcome, clickhouse_reply::kind::unreachable);
  EXPECT_FALSE(late.transient);
  EXPECT_NE(late.message().find("--load-timeout"), std::string::npos) << late.message();
  EXPECT_EQ(server.requests(), 1);
}

// ---- Credentials ----------------------------------------------------------------

TEST(ClickhouseCredentials, EveryFormOfPasswordIsRedactedAndTheRestKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:pw@h:8123/?database=d", "http://u:***@h:8123/?database=d"},
      {"https://h/?user=u&password=a&database=d&password=b", "https://h/?user=u&password=***&database=d&password=***"},
      {"http://h/?PassWord=x", "http://h/?PassWord=***"},
      {"http://u:p/w@h/", "http://u:***@h/"},
      {"http://u:p?w@h/?database=d", "http://u:***@h/?database=d"},
      {"http://u:p#w@h/", "http://u:***@h/"},
      {"http://u:p:q@w@h/", "http://u:***@h/"},
      {"http://u:pw@h/?password=x", "http://u:***@h/?password=***"},
      {"cannot connect (http://u:pw@h/) then http://v:qq@g/ again", "cannot connect (http://u:***@h/) then http://v:***@g/ again"},
      {"--clickhouse=http://u:pw@h/", "--clickhouse=http://u:***@h/"},
      // Nothing secret: an '@' in a parameter's value, a user without password.
      {"http://h:8123/?user=a@b.example&database=d", "http://h:8123/?user=a@b.example&database=d"},
      {"http://u@h/", "http://u@h/"},
      {"mail me at a@b:c", "mail me at a@b:c"},
      {"http://h/?passwords=1&nopassword=2", "http://h/?passwords=1&nopassword=2"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(redact_credentials(text), expected) << text;
    EXPECT_EQ(url_has_password(text), text != expected) << text;
  }
}

TEST(ClickhouseCredentials, APasswordFromAFileOrTheEnvironmentGoesWhereTheUserIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:8123/?database=d", "http://default:p%2Fw%40%3A%20x@h:8123/?database=d"},
      {"http://bob@h:8123/", "http://bob:p%2Fw%40%3A%20x@h:8123/"},
      {"http://h:8123/?user=bob&database=d", "http://h:8123/?user=bob&database=d&password=p%2Fw%40%3A%20x"},
      {"http://h:8123/?user=a@b.example", "http://h:8123/?user=a@b.example&password=p%2Fw%40%3A%20x"},
  };
  for (const auto& [url, expected] : cases) {
    const std::string with = clickhouse_url_with_password(url, "p/w@: x");
    EXPECT_EQ(with, expected) << url;
    EXPECT_EQ(redact_credentials(with).find("p%2F"), std::string::npos) << with;
  }
  for (const char* has : {"http://u:pw@h/", "http://h/?password=x"})
    EXPECT_THROW(clickhouse_url_with_password(has, "y"), std::invalid_argument) << has;
}

TEST(ClickhouseCredentials, TheServerReceivesThePasswordThatMessagesNeverShow) {
  // The server echoes the password back in its error, decoded.
  scripted_server server({http(516, "Code: 516. Authentication failed: password 'p/w@: x' is wrong")});
  const std::string url = clickhouse_url_with_password(server.url() + "?database=d", "p/w@: x");
  clickhouse_connection connection(url, quick());
  EXPECT_EQ(connection.display_url(), "http://default:***@" + server.url().substr(7) + "?database=d");
  const clickhouse_reply r = connection.execute("SELECT 1");
  EXPECT_EQ(r.outcome, clickhouse_reply::kind::refused);
  EXPECT_EQ(r.message().find("p/w"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("password '***' is wrong"), std::string::npos) << r.message();
  // Basic authentication of default:p/w@: x.
  EXPECT_NE(server.last_request().find("Authorization: Basic ZGVmYXVsdDpwL3dAOiB4\r\n"), std::string::npos)
      << server.last_request().substr(0, 300);

  // A raw '/' would make libcurl take the user for the host: refused, and the
  // refusal does not show the password.
  try {
    clickhouse_connection bad("http://u:se/cret@h:8123/");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.find("se/cret"), std::string::npos) << m;
    EXPECT_NE(m.find("%2F"), std::string::npos) << m;
  }
  for (const char* url : {"ftp://u:secret@h/", "u:secret@h:8123", "http://u:secret@h/ x"}) {
    try {
      clickhouse_connection bad(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(ClickhouseCredentials, ScrubbingBlanksPasswordsInTheArgumentsInPlace) {
  std::vector<std::string> given = {"svtrace", "load", "--clickhouse", "http://u:longsecret@h/?password=x&d=1",
                                    "--clickhouse=http://u:pwd@h/", "http://u:p@h/", "trace.svt"};
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const std::string& a : given) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  scrub_credentials(static_cast<int>(argv.size()), argv.data());
  const std::vector<std::string> expected = {"svtrace", "load", "--clickhouse", "http://u:***@h/?password=***&d=1",
                                             "--clickhouse=http://u:***@h/", "http://u:@h/", "trace.svt"};
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(std::string(argv[i]), expected[i]);
    // What the process list shows is the whole buffer: no byte of it is left.
    const std::string whole(storage[i].begin(), storage[i].end());
    EXPECT_EQ(whole.find("secret"), std::string::npos);
    EXPECT_EQ(storage[i].size(), given[i].size() + 1);
  }
}


// libcurl is opened when the first connection is made, not linked: a library
// that is missing or is not libcurl is named with what it lacks, and svtrace
// starts without mapping libcurl at all.
TEST(ClickhouseHttpClient, OpenedAtFirstUseAndNamedWhenUnusable) {
  const struct {
    const char* file;
    bool usable;
    const char* says;
  } cases[] = {
      {"libcurl.so.4", true, ""},
      {"libsvt-no-such-client.so.4", false, "cannot load libsvt-no-such-client.so.4"},
      {SVT_CORE_LIBRARY, false, "is not a usable libcurl: it has no curl_global_init"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(http_client_usable(c.file, error), c.usable) << c.file << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }

  // The dynamic loader's list of what svtrace needs, without running it.
  const std::string command = std::string("LD_TRACE_LOADED_OBJECTS=1 '") + SVTRACE_EXE + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string needed;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) needed.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << needed;
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcurl"), std::string::npos) << needed;
}

}  // namespace
