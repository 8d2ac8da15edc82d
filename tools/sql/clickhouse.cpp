#include "tools/sql/clickhouse.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <random>
#include <stdexcept>
#include <thread>

#include "tools/support/json_text.hpp"
namespace svt {

static_assert(std::endian::native == std::endian::little,
              "RowBinary is little-endian and is written by copying values");

// ---- DDL --------------------------------------------------------------------

std::string clickhouse_type(const column_schema& column) {
  std::string base;
  switch (column.type) {
    case value_type::unsigned_integer: base = "UInt" + std::to_string(column.bits); break;
    case value_type::signed_integer: base = "Int" + std::to_string(column.bits); break;
    case value_type::real: base = "Float64"; break;
  }
  if (column.text) base = "String";
  if (column.array) return "Array(" + base + ")";
  return column.nullable ? "Nullable(" + base + ")" : base;
}

// The columns the SQLite tables have, with the same meaning, then what a
// fleet database needs besides: where and when a trace was loaded.
std::vector<clickhouse_column> clickhouse_files_columns() {
  return {{"file_id", "UInt64"},
          {"path", "String"},
          {"size", "UInt64"},
          {"events", "UInt64"},
          {"complete", "UInt8"},
          {"fault_offset", "Nullable(UInt64)"},
          {"fault_message", "Nullable(String)"},
          {"host", "String"},
          {"loaded_at", "DateTime"},
          {"unmatched", "UInt64"}};
}

std::vector<clickhouse_column> clickhouse_events_columns() {
  return {{"file_id", "UInt64"},          {"seq", "UInt64"}, {"ts", "UInt64"},
          {"name", "Nullable(String)"},   {"id", "UInt32"},  {"size", "UInt32"},
          {"error", "Nullable(String)"},  {"payload", "String"}, {"failure", "UInt8"}};
}

namespace {

// `text` between two `mark`s, each mark and backslash inside escaped by a backslash.
std::string enclosed(char mark, std::string_view text) {
  std::string out(1, mark);
  for (const char c : text) {
    if (c == mark || c == '\\') out += '\\';
    out += c;
  }
  return out + mark;
}

}  // namespace

std::string clickhouse_sql_string(std::string_view text) { return enclosed('\'', text); }

std::string clickhouse_quote(std::string_view name) { return enclosed('`', name); }

std::vector<clickhouse_column> clickhouse_event_columns(const table_schema& table) {
  std::vector<clickhouse_column> columns = {{"file_id", "UInt64"}};
  if (!table.derived) columns.insert(columns.end(), {{"seq", "UInt64"}, {"ts", "UInt64"}});
  for (const column_schema& c : table.columns) columns.push_back({c.name, clickhouse_type(c)});
  return columns;
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 200 || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

namespace {

std::string column_list(const std::vector<clickhouse_column>& columns) {
  std::string out = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += clickhouse_quote(columns[i].name) + " " + columns[i].type;
  }
  return out + ")";
}

}  // namespace

std::vector<std::string> clickhouse_ddl(const std::vector<table_schema>& tables,
                                        const clickhouse_layout& layout) {
  const bool distributed = !layout.cluster.empty();
  if (distributed && !is_plain_identifier(layout.cluster))
    throw std::invalid_argument("cluster name must be letters, digits and '_': " + layout.cluster);
  if (distributed && !is_plain_identifier(layout.local_database))
    throw std::invalid_argument("database name must be letters, digits and '_': " +
                                layout.local_database);
  struct one {
    std::string name;
    std::vector<clickhouse_column> columns;
    std::string order;
  };
  std::vector<one> all;
  all.push_back({"files", clickhouse_files_columns(), "file_id"});
  all.push_back({"events", clickhouse_events_columns(), "(file_id, ts)"});
  // Derived tables by file and their first text column (a span's kind, a
  // counter's series): the questions group by it.
  for (const table_schema& t : derived_tables())
    all.push_back({t.table, clickhouse_event_columns(t), "(file_id, " + clickhouse_quote(t.columns.front().name) + ")"});
  for (const table_schema& t : tables) all.push_back({t.table, clickhouse_event_columns(t), "(file_id, ts)"});
  std::vector<std::string> out;
  if (distributed) out.push_back("CREATE DATABASE IF NOT EXISTS " + layout.local_database);
  for (const one& t : all) {
    const std::string local =
        distributed ? layout.local_database + "." + clickhouse_quote(t.name) : clickhouse_quote(t.name);
    out.push_back("CREATE TABLE IF NOT EXISTS " + local + " " + column_list(t.columns) +
                  " ENGINE = MergeTree ORDER BY " + t.order);
  }
  if (distributed) {
    for (const one& t : all)
      out.push_back("CREATE TABLE IF NOT EXISTS " + clickhouse_quote(t.name) + " " +
                    column_list(t.columns) + " ENGINE = Distributed(" + layout.cluster + ", " +
                    layout.local_database + ", " + clickhouse_sql_string(t.name) + ", file_id)");
  }
  return out;
}

// ---- RowBinary ----------------------------------------------------------------

namespace {

void put_value(std::string& out, const column_schema& column, const field_value& v) {
  using rowbinary::put;
  if (column.type == value_type::real) {
    put(out, v.as_double());
    return;
  }
  // Integers keep their bit pattern in the column's width: a value printed
  // with the column's own conversion always fits.
  uint64_t bits = 0;
  switch (v.type) {
    case value_type::unsigned_integer: bits = v.u; break;
    case value_type::signed_integer: bits = static_cast<uint64_t>(v.i); break;
    case value_type::real: bits = column.type == value_type::signed_integer
                                      ? static_cast<uint64_t>(static_cast<int64_t>(v.d))
                                      : static_cast<uint64_t>(v.d);
      break;
  }
  switch (column.bits) {
    case 8: put(out, static_cast<uint8_t>(bits)); break;
    case 16: put(out, static_cast<uint16_t>(bits)); break;
    case 32: put(out, static_cast<uint32_t>(bits)); break;
    default: put(out, bits); break;
  }
}

// A Nullable(String): its null map byte, then the text unless it is null.
void put_nullable_string(std::string& out, bool null, std::string_view text) {
  rowbinary::put(out, uint8_t{null});
  if (!null) rowbinary::put_string(out, text);
}

void put_zero(std::string& out, const column_schema& column) {
  if (column.array) {
    rowbinary::put_varuint(out, 0);
    return;
  }
  put_value(out, column, field_value{});
}

}  // namespace

encode_outcome encode_event_row(std::string& out, const table_schema& table, uint64_t file_id,
                                uint64_t seq, uint64_t ts, std::span<const field> fields) {
  using rowbinary::put;
  put(out, file_id);
  put(out, seq);
  put(out, ts);
  encode_outcome outcome;
  std::size_t i = 0;
  for (const column_schema& column : table.columns) {
    // Fields come in print order, which is the order the columns were read
    // in; a field before the expected one that belongs to no later column is
    // skipped as extra.
    std::size_t at = i;
    while (at < fields.size() && fields[at].column != column.column) ++at;
    if (at == fields.size()) {
      ++outcome.missing;
      put_zero(out, column);
      continue;
    }
    outcome.extra += static_cast<uint32_t>(at - i);
    i = at;
    if (column.array) {
      std::size_t end = i;
      while (end < fields.size() && fields[end].column == column.column) ++end;
      rowbinary::put_varuint(out, end - i);
      for (; i < end; ++i) put_value(out, column, fields[i].value);
    } else {
      put_value(out, column, fields[i].value);
      ++i;
    }
  }
  outcome.extra += static_cast<uint32_t>(fields.size() - i);
  return outcome;
}

void encode_events_row(std::string& out, const event_row& row) {
  using rowbinary::put;
  put(out, row.file_id);
  put(out, row.seq);
  put(out, row.ts);
  put_nullable_string(out, row.name == nullptr, row.name == nullptr ? "" : row.name);
  put(out, row.id);
  put(out, row.size);
  put_nullable_string(out, row.error.empty(), row.error);
  if (row.error.empty()) {
    rowbinary::put_varuint(out, 0);
  } else {
    rowbinary::put_string(out, std::string_view(reinterpret_cast<const char*>(row.payload.data()),
                                                row.payload.size()));
  }
  put(out, uint8_t{row.failure});
}

void encode_derived_row(std::string& out, const table_schema& table, uint64_t file_id,
                        std::span<const table_cell> row) {
  rowbinary::put(out, file_id);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const column_schema& column = table.columns[i];
    const table_cell cell = i < row.size() ? row[i] : table_cell::none();
    const bool null = cell.is == table_cell::kind::null;
    if (column.nullable) rowbinary::put(out, uint8_t{null});  // the null map
    if (null && column.nullable) continue;
    if (column.text) {
      rowbinary::put_string(out, cell.is == table_cell::kind::text ? cell.text : std::string_view());
    } else {
      put_value(out, column, cell.is == table_cell::kind::number ? cell.number : field_value{});
    }
  }
}

void encode_files_row(std::string& out, const file_row& row) {
  using rowbinary::put;
  put(out, row.file_id);
  rowbinary::put_string(out, row.path);
  put(out, row.size);
  put(out, row.events);
  const bool complete = row.fault.empty();
  put(out, uint8_t{complete});
  put(out, uint8_t{complete});  // null map of fault_offset
  if (!complete) put(out, row.fault_offset);
  put_nullable_string(out, complete, row.fault);  // fault_message
  rowbinary::put_string(out, row.host);
  put(out, row.loaded_at);
  put(out, row.unmatched);
}

// ---- HTTP ---------------------------------------------------------------------

namespace {

constexpr std::size_t kMessageCap = 600;

// Server error codes that describe load on the server rather than the request.
bool transient_code(int code) {
  switch (code) {
    case 159:  // TIMEOUT_EXCEEDED
    case 202:  // TOO_MANY_SIMULTANEOUS_QUERIES
    case 209:  // SOCKET_TIMEOUT
    case 210:  // NETWORK_ERROR (a shard of a Distributed table)
    case 252:  // TOO_MANY_PARTS
    case 279:  // ALL_CONNECTION_TRIES_FAILED
      return true;
    default:
      return false;
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user_data) {
  auto& text = *static_cast<std::string*>(user_data);
  const std::size_t n = size * count;
  // Only the start of a reply matters for messages and SELECT answers here;
  // cap what is kept so a server can't make the client hold gigabytes.
  if (text.size() < (std::size_t{64} << 20)) text.append(data, std::min(n, (std::size_t{64} << 20) - text.size()));
  return n;
}

// ---- libcurl, opened at the first connection ----
//
// svtrace is not linked against libcurl: its dependency chain (TLS,
// compression, IDN, LDAP, SSH, Kerberos...) was most of what the dynamic
// loader mapped and relocated at every start, for the one command that talks
// to a server. The few functions used are found once, by name, when a
// connection is first made; every call below goes through this table.
struct curl_api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* curl);
  void (*easy_reset)(CURL* curl);
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  char* (*easy_escape)(CURL* curl, const char* text, int length);
  void (*free)(void* p);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The library the Debian package depends on (libcurl4); its ABI is stable
// across 7.x and 8.x.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Opens `file` and finds every function of curl_api in it. On failure the
// library is closed again and `error` names the file and what is missing.
void* open_curl(const char* file, curl_api& api, std::string& error) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("cannot load ") + file + ", the HTTP client that ClickHouse loads need (" +
            (why != nullptr ? why : "not found") + "); install libcurl4";
    return nullptr;
  }
  bool complete = true;
  const auto find = [&](auto& slot, const char* name) {
    void* symbol = complete ? ::dlsym(handle, name) : nullptr;
    if (complete && symbol == nullptr) {
      error = std::string(file) + " is not a usable libcurl: it has no " + name;
      complete = false;
    }
    // dlsym's object pointer to the function pointer it stands for (POSIX).
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  find(api.global_init, "curl_global_init");
  find(api.easy_init, "curl_easy_init");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_reset, "curl_easy_reset");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_perform, "curl_easy_perform");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_strerror, "curl_easy_strerror");
  find(api.easy_escape, "curl_easy_escape");
  find(api.free, "curl_free");
  find(api.slist_append, "curl_slist_append");
  find(api.slist_free_all, "curl_slist_free_all");
  if (!complete) {
    ::dlclose(handle);
    return nullptr;
  }
  return handle;
}

// The process's libcurl, opened and initialised once (curl_global_init is
// not safe beside other threads, so the first connection is made before any
// sender thread or worker process starts). Throws runtime_error when it
// cannot be had; every later call throws the same.
const curl_api& curl() {
  struct loaded {
    curl_api api{};
    std::string error;
    loaded() {
      if (open_curl(kCurlLibrary, api, error) == nullptr) return;  // kept open for the process
      if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        error = std::string("cannot initialise ") + kCurlLibrary;
    }
  };
  static const loaded once;
  if (!once.error.empty()) throw std::runtime_error(once.error);
  return once.api;
}

// "2 s", "0.25 s": a duration as options and messages give it.
std::string seconds_text(std::chrono::milliseconds d) {
  char text[32];
  if (d.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(d.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1000.0);
  }
  return text;
}

// ---- Where passwords sit in a URL ----

constexpr std::string_view kUrlEnd = " \t\r\n\"'<>";  // what ends a URL inside a message

// The '@' that ends the user:password of the URL whose host part begins at
// `start` of `url` (which ends at the first of kUrlEnd), or npos. It is the
// last '@' of the URL that is not inside a parameter's value, so that a
// password holding '/', '?' or '#' (which end the host part for a client
// library) is still found whole; '@' in "?user=a@b" is a value's.
std::size_t userinfo_end(std::string_view url, std::size_t start) {
  std::size_t at = url.size();
  while ((at = url.rfind('@', at == 0 ? 0 : at - 1)) != std::string_view::npos && at >= start) {
    const std::size_t param = url.find_last_of("?&", at);
    if (param == std::string_view::npos || param < start ||
        url.substr(param, at - param).find('=') == std::string_view::npos)
      return at;
    if (at == start) break;
  }
  return std::string_view::npos;
}

// The value ranges of every password= parameter in `text`: after '?', '&',
// ';' or a blank, or at the start; up to '&', '#' or what ends a URL.
std::vector<std::pair<std::size_t, std::size_t>> password_values(std::string_view text) {
  static constexpr std::string_view kKey = "password=";
  std::vector<std::pair<std::size_t, std::size_t>> values;
  for (std::size_t i = 0; i + kKey.size() <= text.size(); ++i) {
    if (i > 0 && std::string_view("?&; \t").find(text[i - 1]) == std::string_view::npos) continue;
    bool match = true;
    for (std::size_t k = 0; k < kKey.size() && match; ++k)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + k]))) == kKey[k];
    if (!match) continue;
    const std::size_t begin = i + kKey.size();
    std::size_t end = begin;
    while (end < text.size() && text[end] != '&' && text[end] != '#' &&
           kUrlEnd.find(text[end]) == std::string_view::npos)
      ++end;
    values.emplace_back(begin, end);
    i = end == 0 ? 0 : end - 1;
  }
  return values;
}

// The ranges of the userinfo passwords of every URL in `text`.
std::vector<std::pair<std::size_t, std::size_t>> userinfo_passwords(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(text.find_first_of(kUrlEnd, start), text.size());
    const std::string_view url = text.substr(0, end);
    const std::size_t at = userinfo_end(url, start);
    if (at == std::string_view::npos) continue;
    const std::size_t colon = url.find(':', start);
    if (colon < at) ranges.emplace_back(colon + 1, at);
  }
  return ranges;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string replace_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> ranges,
                           std::string_view mask) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    if (begin < at) {  // overlapping: widen the previous mask
      at = std::max(at, end);
      continue;
    }
    out.append(text.substr(at, begin - at));
    out.append(mask);
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text, std::string_view mask) {
  auto ranges = userinfo_passwords(text);
  const auto values = password_values(text);
  ranges.insert(ranges.end(), values.begin(), values.end());
  if (ranges.empty()) return std::string(text);
  return replace_ranges(text, std::move(ranges), mask);
}

std::string clickhouse_url_with_password(std::string_view url, std::string_view password) {
  if (url_has_password(url)) throw std::invalid_argument("the URL holds a password already");
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) throw std::invalid_argument("not an http:// or https:// URL");
  const std::size_t start = scheme + 3;
  const std::size_t host_end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string encoded = percent_encoded(password);
  std::string out(url);
  if (const std::size_t at = url.rfind('@', host_end); at != std::string_view::npos && at >= start)
    return out.insert(at, ":" + encoded);
  const std::size_t fragment = std::min(url.find('#'), url.size());
  const std::size_t query = url.find('?');
  if (query < fragment) {
    const std::string_view params = url.substr(query, fragment - query);
    if (params.find("?user=") != std::string_view::npos || params.find("&user=") != std::string_view::npos)
      return out.insert(fragment, "&password=" + encoded);
  }
  return out.insert(start, "default:" + encoded + "@");
}

void scrub_credentials(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::size_t length = std::strlen(argv[i]);
    std::string clean = redact_credentials(argv[i]);
    if (clean.size() == length && clean == argv[i]) continue;
    if (clean.size() > length) clean = redact_credentials(argv[i], "");
    std::memcpy(argv[i], clean.data(), clean.size());
    std::memset(argv[i] + clean.size(), 0, length - clean.size());
  }
}

void clickhouse_global_init() { curl(); }

bool http_client_usable(const char* file, std::string& error) {
  curl_api api{};
  void* handle = open_curl(file, api, error);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

int clickhouse_error_code(std::string_view text) {
  const auto at = text.find("Code: ");
  if (at == std::string_view::npos) return -1;
  int code = -1;
  const char* begin = text.data() + at + 6;
  const auto r = std::from_chars(begin, text.data() + text.size(), code);
  return r.ec == std::errc() ? code : -1;
}

std::string clickhouse_reply::message() const {
  std::string body = this->text;
  for (char& c : body)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!body.empty() && body.back() == ' ') body.pop_back();
  // A server's words reach the user's terminal: shown display-safe, and cut.
  std::string text;
  append_display_quote(text, body, kMessageCap);
  if (outcome == kind::refused && status != 0)
    return "server answered " + std::to_string(status) + ": " + text;
  return text;
}

clickhouse_connection::clickhouse_connection(std::string url, retry_policy retry)
    : url_(std::move(url)), retry_(retry) {
  // Messages never show credentials, the refusals below included.
  display_url_ = redact_credentials(url_);
  const bool http = url_.rfind("http://", 0) == 0 || url_.rfind("https://", 0) == 0;
  if (!http || url_.find_first_of(" \t\r\n") != std::string::npos) {
    // Without its scheme, user:password@host is not recognisable as a URL's:
    // such a value is not quoted at all.
    const bool quotable = url_.find("://") != std::string::npos || url_.find('@') == std::string::npos;
    throw std::invalid_argument("not an http:// or https:// URL" +
                                (quotable ? ": " + display_url_.substr(0, 200) : std::string()));
  }
  // A password holding '/', '?' or '#' would end the host part for libcurl,
  // which would then take the user name for the host and send the rest of
  // the password elsewhere in the URL.
  const std::size_t start = url_.find("://") + 3;
  const std::size_t host_end = std::min(url_.find_first_of("/?#", start), url_.size());
  const std::size_t at = userinfo_end(url_, start);
  if (at != std::string::npos && at > host_end)
    throw std::invalid_argument(
        "the user or password in the URL holds '/', '?' or '#': write them as %2F, %3F and %23, "
        "or give the password in a file or the environment (" + display_url_.substr(0, 200) + ")");
  if (url_.find('#') != std::string::npos)
    throw std::invalid_argument("the URL holds a fragment ('#'): " + display_url_.substr(0, 200));
  // The passwords as written and as the server reads them, for replies that
  // might echo them back.
  auto ranges = userinfo_passwords(url_);
  const auto values = password_values(url_);
  ranges.insert(ranges.end(), values.begin(), values.end());
  for (const auto& [begin, end] : ranges) {
    const std::string raw = url_.substr(begin, end - begin);
    for (std::string secret : {raw, percent_decoded(raw)})
      // A password of a few bytes would mask half of every message; those
      // are only ever shown as part of a URL, which is redacted by form.
      if (secret.size() >= 4) secrets_.push_back(std::move(secret));
  }
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // After the URL is checked: a malformed one is refused alike with or
  // without libcurl installed.
  curl_ = curl().easy_init();
  if (curl_ == nullptr) throw std::runtime_error("cannot initialise libcurl");
}

std::string clickhouse_connection::redact(std::string_view text) const {
  std::string out = redact_credentials(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

clickhouse_connection::~clickhouse_connection() {
  if (curl_ != nullptr) curl().easy_cleanup(static_cast<CURL*>(curl_));
}

std::string clickhouse_connection::url_with(std::string_view params) const {
  std::string url = url_;
  if (url.find('?') == std::string::npos) {
    // http://host:8123 -> http://host:8123/?...
    const std::size_t scheme = url.find("://") + 3;
    if (url.find('/', scheme) == std::string::npos) url += '/';
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  return url.append(params);
}

clickhouse_reply clickhouse_connection::send(const std::string& url, std::string_view body) {
  const curl_api& api = svt::curl();
  CURL* curl = static_cast<CURL*>(curl_);
  api.easy_reset(curl);
  reply_.clear();
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Data goes to the URL given and nowhere else: no proxy from the
  // environment, no redirects, no other protocols.
  api.easy_setopt(curl, CURLOPT_PROXY, "");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The library met at run time may predate the headers (before 7.85): the
  // older option when the newer one is unknown.
#if LIBCURL_VERSION_NUM >= 0x075500
  if (api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
#endif
  {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    api.easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  }
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The request ends at its own timeout or at the load's deadline, whichever
  // comes first; the low-speed check alone lets a trickling server hold it.
  using std::chrono::milliseconds;
  milliseconds limit = retry_.request_timeout;
  bool by_deadline = false;
  if (retry_.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<milliseconds>(retry_.deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) {
      clickhouse_reply r;
      r.outcome = clickhouse_reply::kind::unreachable;  // nothing was sent
      r.text = "the load did not end within " + seconds_text(retry_.load_timeout) +
               " (--load-timeout); gave up before this request (" + display_url_ + ")";
      return r;
    }
    if (limit.count() <= 0 || left < limit) {
      limit = left;
      by_deadline = true;
    }
  }
  if (limit.count() > 0) api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limit.count() > 0 ? std::min<long long>(limit.count(), 10000) : 10000));
  // A server that stops reading or answering for a minute is taken for gone.
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  api.easy_setopt(curl, CURLOPT_POST, 1L);
  api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &reply_);
  struct curl_slist* headers = api.slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = api.slist_append(headers, "Expect:");  // no 100-continue round trip
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = api.easy_perform(curl);
  api.slist_free_all(headers);

  clickhouse_reply r;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Say what did not happen in time, rather than the transport's "Timeout
    // was reached": no connection (nothing sent), no answer, or no end to it.
    curl_off_t connected_us = 0, total_us = 0;
    long header_bytes = 0;
    api.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
    api.easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
    api.easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_bytes);
    const auto took = milliseconds(total_us / 1000);
    const bool hit_limit = limit.count() > 0 && took + milliseconds(50) >= limit;
    const milliseconds shown = hit_limit ? limit : milliseconds((total_us / 1000 + 500) / 1000 * 1000);
    if (connected_us == 0) {
      r.outcome = clickhouse_reply::kind::unreachable;
      r.text = "cannot connect to the server in " + seconds_text(shown);
    } else {
      r.outcome = clickhouse_reply::kind::unknown;
      r.text = header_bytes == 0 ? "the server did not answer in " + seconds_text(shown)
                                 : "the server's answer did not end in " + seconds_text(shown);
    }
    if (hit_limit && by_deadline) {
      r.text += ": the load did not end within " + seconds_text(retry_.load_timeout) + " (--load-timeout)";
    } else if (hit_limit) {
      r.text += " (--request-timeout)";
    }
    r.text += " (" + display_url_ + ")";
    // A server that was reached and had its time to answer is not asked
    // again: retries would multiply the wait, not end it. Only a connection
    // that was not made in time is tried again, deadline permitting.
    r.transient = connected_us == 0 && !(hit_limit && by_deadline);
    return r;
  }
  if (code != CURLE_OK) {
    r.text = redact(api.easy_strerror(code));
    r.text += " (" + display_url_ + ")";
    r.transient = true;
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        r.outcome = clickhouse_reply::kind::unreachable;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        r.outcome = clickhouse_reply::kind::unreachable;
        r.transient = false;
        break;
      default:
        r.outcome = clickhouse_reply::kind::unknown;
        break;
    }
    return r;
  }
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  r.text = std::move(reply_);
  if (r.status == 200) return r;
  r.outcome = clickhouse_reply::kind::refused;
  const int server_code = clickhouse_error_code(r.text);
  r.transient = r.status == 503 || r.status == 429 || transient_code(server_code);
  r.text = redact(r.text);
  if (r.text.empty()) r.text = "no error text";
  return r;
}

clickhouse_reply clickhouse_connection::with_retries(const std::string& url, std::string_view body,
                                                     bool idempotent) {
  std::mt19937_64 jitter(std::random_device{}());
  auto delay = retry_.first_delay;
  for (int attempt = 1;; ++attempt) {
    clickhouse_reply r = send(url, body);
    const bool again = r.transient && attempt < retry_.attempts &&
                       (idempotent || r.outcome != clickhouse_reply::kind::unknown);
    if (r.ok() || !again) return r;
    // Backoff doubles up to a cap; the jitter spreads many loaders apart.
    // A pause that would end past the load's deadline is not taken.
    const auto spread = std::chrono::milliseconds(jitter() % (delay.count() / 2 + 1));
    if (retry_.deadline != std::chrono::steady_clock::time_point::max() &&
        std::chrono::steady_clock::now() + delay + spread >= retry_.deadline)
      return r;
    std::this_thread::sleep_for(delay + spread);
    delay = std::min(delay * 2, retry_.max_delay);
  }
}

clickhouse_reply clickhouse_connection::execute(std::string_view statement) {
  return with_retries(url_, statement, true);
}

clickhouse_reply clickhouse_connection::insert(std::string_view table,
                                               const std::vector<clickhouse_column>& columns,
                                               std::string_view rows) {
  std::string query = "INSERT INTO " + clickhouse_quote(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) query += ", ";
    query += clickhouse_quote(columns[i].name);
  }
  query += ") FORMAT RowBinary";
  const curl_api& api = svt::curl();
  char* escaped = api.easy_escape(static_cast<CURL*>(curl_), query.c_str(), static_cast<int>(query.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  // Distributed tables: the INSERT returns once the shard has the rows, so
  // that the files row written last cannot overtake them.
  const std::string url = url_with("insert_distributed_sync=1&query=" + std::string(escaped));
  api.free(escaped);
  return with_retries(url, rows, false);
}

}  // namespace svt
