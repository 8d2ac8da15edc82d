// dump, stats, export and convert: everything that walks an existing trace.
#include "tools/commands.hpp"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "tools/host.hpp"
#include "tools/json_text.hpp"
#include "tools/printer.hpp"
#include "tools/trace_text.hpp"

namespace svt {

// Implements dump, stats, export and convert over a mapped trace. The first three share a session
// that loads the libraries, maps the trace and builds a trace_walker, then loop over walker->next.
// In that loop they cache per-name data in a name_cache, update a progress_meter and release
// mapping pages behind the walk. Their text accumulates in an output buffer that is flushed as it
// grows, and session::finish turns a walk fault into kBadInput. convert reads the mapping directly
// with entry_reader and trace_writer instead of the walker. g_progress_shown is set each time a
// progress line is printed.
extern bool g_progress_shown;

namespace {

// Any progress line is cleared first, so the message starts on a clean line.
void report(const std::string& text) {
  clear_progress_line();
  std::fprintf(stderr, "svtrace: %s\n", text.c_str());
}

// What the commands know about one event name; cached per name pointer, since
// a pointer names one fixed text for the whole run (trace bytes or a
// descriptor's static name).
struct name_info {
  // Filled once per pointer: "null" for a null name, otherwise the name as a JSON string.
  std::string json;   // the name as a JSON value: a string, or null
  std::string group;  // "pipeline" for "/pipeline/acquired_output"
  // Only dump sets this, as its filter verdict; for the other commands it stays true.
  bool accepted = true;
  std::size_t index = 0;  // per-command slot (stats row, export track)
};

// Example: "/pipeline/acquired_output" gives "pipeline"; "pipeline" (no slash) gives "other";
// "//x" loses one '/', finds a slash at 0 and gives "other"; a null name gives "unknown".
std::string group_of(const char* name) {
  if (name == nullptr) return "unknown";
  std::string_view text(name);
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return "other";
  return std::string(text.substr(0, slash));
}

class name_cache {
 public:
  // try_emplace inserts only on first sight, so init runs once per pointer, after json and group
  // are filled, and may read them. References into an unordered_map survive rehashing, so the
  // returned reference stays usable.
  template <class Init> name_info& get(const char* name, Init&& init) {
    auto [it, fresh] = cache_.try_emplace(name);
    if (fresh) {
      name_info& info = it->second;
      if (name == nullptr) {
        info.json = "null";
      } else {
        append_json_string(info.json, name);
      }
      info.group = group_of(name);
      init(info);
    }
    return it->second;
  }

 private:
  // Keyed by pointer, not text: two pointers to equal text get two entries, which run_stats merges
  // through by_name.
  std::unordered_map<const char*, name_info> cache_;
};

// A progress line on stderr, only when stderr is a terminal.
class progress_meter {
 public:
  // The meter shows only when it is wanted and descriptor 2 is a terminal.
  progress_meter(bool wanted, uint64_t total)
      : enabled_(wanted && ::isatty(2) != 0), total_(total) {}
  // Clears the line so later messages do not land after the progress text.
  ~progress_meter() { clear_progress_line(); }
  void update(uint64_t position, uint64_t events) {
    // Only every 65536th event passes the mask: event 65536 does, event 65537 does not. A passing
    // event then prints at most once per 200 ms.
    if (!enabled_ || (events & 0xFFFF) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    // "\r" rewrites the same line. With a total of 0 the line shows 100%.
    std::fprintf(stderr, "\rsvtrace: %3u%% %llu events",
                 total_ ? static_cast<unsigned>(position * 100 / total_) : 100u,
                 static_cast<unsigned long long>(events));
    g_progress_shown = true;
  }

 private:
  bool enabled_;
  uint64_t total_;
  // Starts at construction, so the first line appears no sooner than 200 ms into the walk.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Libraries, trace, logger and walker of one run.
struct session {
  std::vector<std::unique_ptr<trace_library>> libraries;
  trace_input input;
  std::unique_ptr<log_sink> sink;
  std::unique_ptr<trace_walker> walker;
  // The walker position up to which pages have already been released.
  uint64_t released = 0;

  // Opens everything; on failure reports and returns the exit code.
  int open(const walk_options& options) {
    // Without --library, the default paths are used, and a load failure then suggests --library.
    std::vector<std::string> paths = options.libraries;
    if (paths.empty()) paths = default_library_paths();
    std::vector<trace_library*> bound;
    for (const std::string& path : paths) {
      std::string error;
      auto library = load_library(path, error);
      if (!library) {
        report(error + (options.libraries.empty() ? " (use --library PATH)" : ""));
        return kUsage;
      }
      // The raw pointer is taken before the unique_ptr moves into `libraries`; the object itself
      // does not move, so `bound` stays valid while the session lives.
      bound.push_back(library.get());
      libraries.push_back(std::move(library));
    }
    // The trace is opened only after every library has loaded. A library failure gives kUsage; a
    // trace failure gives kBadInput.
    if (auto bad = open_trace(options.trace, input)) {
      report(describe(options.trace, *bad));
      return kBadInput;
    }
    sink = std::make_unique<log_sink>(options.trace);
    // The sink is attached to every library before the walker that uses them is built.
    for (trace_library* library : bound) sink->attach(*library);
    walker = std::make_unique<trace_walker>(input.bytes(), bound, *sink);
    return kOk;
  }

  // Lets the kernel drop pages of the mapping that the walk has passed.
  void release_consumed() {
    const uint64_t at = walker->position();
    // Releases in steps of at least 32 MiB (33554432 bytes). With released at 0, reaching 10 MiB
    // does nothing, while reaching 40 MiB drops the pages before 40 MiB and sets released to 40
    // MiB.
    if (at - released >= (uint64_t{32} << 20)) {
      input.mapping.release_before(at);
      released = at;
    }
  }

  // The end of a walk: the input's fault, if any, as exit code 2.
  int finish() {
    // The walker's fault is checked first, then the deferred one; only one of them is reported.
    if (const auto& bad = walker->error()) {
      report(describe(input.path, *bad));
      return kBadInput;
    }
    if (input.deferred) {
      report(describe(input.path, *input.deferred));
      return kBadInput;
    }
    return kOk;
  }
};

bool parse_glob_match(const std::vector<std::string>& patterns, const char* name) {
  for (const std::string& p : patterns)
    if (::fnmatch(p.c_str(), name, 0) == 0) return true;
  return false;
}

// Microseconds for the Chrome format as an exact decimal text.
void append_microseconds(std::string& out, uint64_t ts, uint64_t ns_per_unit) {
  // Example: with ms (1000000 ns per unit), ts 5 becomes 5 * 1000 = 5000 microseconds.
  if (ns_per_unit >= 1000) {
    // The product is taken in 128 bits, so it cannot wrap before the comparison.
    const unsigned __int128 us = static_cast<unsigned __int128>(ts) * (ns_per_unit / 1000);
    if (us <= UINT64_MAX) {
      append_number(out, static_cast<uint64_t>(us));
    } else {  // beyond 64 bits: print the unit count and the zeros
      append_number(out, ts);
      // Appends one '0' per factor of ten in ns_per_unit/1000; seconds give six zeros.
      // nanoseconds_per returns only powers of ten, so the digits are exact.
      for (uint64_t f = ns_per_unit / 1000; f > 1; f /= 10) out.push_back('0');
    }
    return;
  }
  // Here ts is split as nanoseconds: 1234567 gives "1234.567", and 2000 gives "2" with no
  // fraction.
  append_number(out, ts / 1000);
  const auto fraction = static_cast<unsigned>(ts % 1000);
  if (fraction != 0) {
    char text[8];
    std::snprintf(text, sizeof text, ".%03u", fraction);
    out.append(text);
  }
}

// Opens the trace (and its libraries), then the output: kOk, or the exit
// code of the first that failed, already reported.
template <class Options>
int start(const Options& options, session& s, output& out) {
  // The session opens before the output, so a library or trace failure returns before the output
  // is opened.
  if (int code = s.open(options); code != kOk) return code;
  std::string error;
  if (!out.open(options.output, error)) {
    report(error);
    return kUsage;
  }
  return kOk;
}

// Flushes the output and ends the walk: the walk's own verdict, or a usage
// failure when the output could not be written.
int finish(output& out, session& s, const std::string& destination) {
  // The output is flushed before the walk's verdict is taken. An input fault code wins over a
  // write failure, which becomes kUsage only when the walk was clean.
  const bool written = out.flush();
  const int code = s.finish();
  if (!written) {
    report("cannot write " + (destination == "-" ? std::string("standard output") : destination));
    return code == kOk ? kUsage : code;
  }
  return code;
}

}  // namespace

// An unknown unit yields 0.
uint64_t nanoseconds_per(const std::string& unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  return 0;
}

int run_dump(const dump_options& options) {
  output out;
  session s;
  if (int code = start(options, s, out); code != kOk) return code;
  name_cache names;
  std::string record;
  const sv_event_printer printer = make_printer(record, options.baseline_printer);
  progress_meter progress(options.progress, s.input.bytes().size());
  walk_event ev;
  uint64_t events = 0;
  while (s.walker->next(ev)) {
    // The progress count includes events that are filtered out below.
    progress.update(s.walker->position(), ++events);
    // Both ends of the window are inclusive: from 100 to 200 keeps timestamps 100 and 200.
    if ((options.from && ev.timestamp < *options.from) || (options.to && ev.timestamp > *options.to))
      continue;
    // Decided once per name pointer. Null names pass only when there are no include patterns;
    // other names must match an include pattern (when any exist) and no exclude pattern.
    const name_info& info = names.get(ev.name, [&](name_info& n) {
      if (ev.name == nullptr) {
        n.accepted = options.include.empty();
      } else {
        n.accepted = (options.include.empty() || parse_glob_match(options.include, ev.name)) &&
                     !parse_glob_match(options.exclude, ev.name);
      }
    });
    if (!info.accepted) continue;
    std::string& line = out.text();
    line += "{\"ts\": ";
    append_number(line, ev.timestamp);
    line += ", \"name\": ";
    line += info.json;
    // A decoded record is printed and then released back to the walker.
    void* decoded = s.walker->decode(ev);
    if (decoded != nullptr) {
      record.clear();
      ev.descriptor->print(decoded, &printer);
      s.walker->release(ev, decoded);
      line += ", \"data\": ";
      line += record;
    } else {
      line += ", \"id\": ";
      append_number(line, ev.id);
      line += ", \"size\": ";
      append_number(line, ev.size);
      line += ", \"hex\": \"";
      append_hex(line, ev.data, ev.size);
      line += "\", \"error\": \"";
      // A null name means an unknown id; a name without a descriptor means there is no descriptor;
      // otherwise decoding failed.
      line += ev.name == nullptr ? "unknown id" : ev.descriptor == nullptr ? "no descriptor"
                                                                           : "decode failed";
      line += '"';
    }
    line += "}\n";
    // The buffer is written out as it grows, so the whole dump is never held in memory.
    out.maybe_flush();
    s.release_consumed();
  }
  return finish(out, s, options.output);
}

int run_stats(const stats_options& options) {
  const uint64_t unit = nanoseconds_per(options.time_unit);
  struct row {
    std::string name;     // as JSON text
    std::string display;  // for the table
    bool has_descriptor = false;
    uint64_t count = 0, bytes = 0, failures = 0, first = 0, last = 0;
  };
  std::vector<row> rows;
  // Merges rows whose pointers differ but whose JSON text is the same; every null-named event
  // shares the "null" row.
  std::map<std::string, std::size_t> by_name;  // different pointers may carry one name
  session s;
  if (int code = s.open(options); code != kOk) return code;
  name_cache names;
  progress_meter progress(options.progress, s.input.bytes().size());
  walk_event ev;
  uint64_t events = 0;
  while (s.walker->next(ev)) {
    progress.update(s.walker->position(), ++events);
    const name_info& info = names.get(ev.name, [&](name_info& n) {
      auto [it, fresh] = by_name.try_emplace(n.json, rows.size());
      if (fresh) rows.push_back(row{n.json, ev.name ? ev.name : "(unknown id)", false, 0, 0, 0, 0, 0});
      n.index = it->second;
    });
    row& r = rows[info.index];
    // The first event of a row sets `first`, and min keeps it correct when timestamps arrive out
    // of order.
    if (r.count == 0) r.first = ev.timestamp;
    r.first = std::min(r.first, ev.timestamp);
    r.last = std::max(r.last, ev.timestamp);
    ++r.count;
    r.bytes += ev.size;
    if (ev.descriptor != nullptr) r.has_descriptor = true;
    void* decoded = s.walker->decode(ev);
    // Counts each event that has no decoded record, unknown ids included.
    if (decoded == nullptr) ++r.failures;
    s.walker->release(ev, decoded);
    s.release_consumed();
  }
  // The walk's code is kept, and statistics for the events before a fault are still printed.
  const int code = s.finish();
  // Sorted by the JSON text. '"' (0x22) sorts before 'n', so every named row comes before the
  // "null" row.
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.name < b.name; });
  // Events per second over the span from the first to the last timestamp.
  const auto rate = [&](const row& r) -> double {
    // Uses count-1 intervals over the span. Example: 11 events from ts 0 to 2000000000 in ns give
    // 10 * 1e9 / 2e9 = 5 per second. Fewer than two events, or a zero span, give -1, shown as null
    // or "-".
    if (r.count < 2 || r.last == r.first) return -1;
    return static_cast<double>(r.count - 1) * 1e9 /
           (static_cast<double>(r.last - r.first) * static_cast<double>(unit));
  };
  output out;
  std::string error;
  if (!out.open(options.output, error)) {
    report(error);
    return kUsage;
  }
  std::string& text = out.text();
  // `first` starts at UINT64_MAX so that min works, and is reset to 0 when there are no rows.
  row total{"null", "(all)", false, 0, 0, 0, UINT64_MAX, 0};
  for (const row& r : rows) {
    total.count += r.count;
    total.bytes += r.bytes;
    total.failures += r.failures;
    total.first = std::min(total.first, r.first);
    total.last = std::max(total.last, r.last);
  }
  if (rows.empty()) total.first = 0;
  if (options.json) {
    const auto put_row = [&](const row& r, bool with_name) {
      text += "{";
      if (with_name) {
        text += "\"name\": " + r.name + ", \"has_descriptor\": ";
        text += r.has_descriptor ? "true, " : "false, ";
      }
      text += "\"count\": " + std::to_string(r.count) + ", \"payload_bytes\": " +
              std::to_string(r.bytes) + ", \"decode_failures\": " + std::to_string(r.failures) +
              ", \"first_ts\": " + (r.count ? std::to_string(r.first) : "null") +
              ", \"last_ts\": " + (r.count ? std::to_string(r.last) : "null") + ", \"rate_per_s\": ";
      const double per_second = rate(r);
      if (per_second < 0) {
        text += "null";
      } else {
        char number[64];
        // %.6g keeps six significant digits.
        std::snprintf(number, sizeof number, "%.6g", per_second);
        text += number;
      }
      text += "}";
    };
    text += "{\"file\": ";
    append_json_string(text, options.trace);
    text += ", \"time_unit\": \"" + options.time_unit + "\", \"total\": ";
    put_row(total, false);
    text += ", \"events\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) text += ", ";
      put_row(rows[i], true);
    }
    text += "]}\n";
  } else {
    // The width is at least 5, the length of "EVENT".
    std::size_t width = 5;
    for (const row& r : rows) width = std::max(width, r.display.size());
    char line[512];
    std::snprintf(line, sizeof line, "%-*s %10s %12s %8s %20s %20s %12s\n", static_cast<int>(width),
                  "EVENT", "COUNT", "BYTES", "FAILED", "FIRST", "LAST", "RATE/S");
    text += line;
    const auto put_row = [&](const row& r) {
      char per_second[32] = "-";
      if (rate(r) >= 0) std::snprintf(per_second, sizeof per_second, "%.1f", rate(r));
      std::snprintf(line, sizeof line, "%-*s %10llu %12llu %8llu %20llu %20llu %12s\n",
                    static_cast<int>(width), r.display.c_str(),
                    static_cast<unsigned long long>(r.count), static_cast<unsigned long long>(r.bytes),
                    static_cast<unsigned long long>(r.failures),
                    static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last),
                    per_second);
      text += line;
    };
    for (const row& r : rows) put_row(r);
    put_row(total);
  }
  // A write failure gives kUsage unless the walk already returned an input fault code.
  if (!out.flush()) {
    report("cannot write the statistics");
    return code == kOk ? kUsage : code;
  }
  return code;
}

int run_export(const export_options& options) {
  const uint64_t unit = nanoseconds_per(options.time_unit);
  output out;
  session s;
  if (int code = start(options, s, out); code != kOk) return code;
  name_cache names;
  // One track per group, with tids numbered from 1 in order of first appearance.
  std::map<std::string, std::size_t> tracks;  // group -> tid
  std::string record;
  const sv_event_printer printer = make_printer(record);
  progress_meter progress(options.progress, s.input.bytes().size());
  std::string& text = out.text();
  text += "{\"displayTimeUnit\": \"ns\", \"otherData\": {\"source\": ";
  append_json_string(text, options.trace);
  text += ", \"time_unit\": \"" + options.time_unit + "\"}, \"traceEvents\": [\n";
  bool first = true;
  const auto separate = [&] {
    if (!first) text += ",\n";
    first = false;
  };
  walk_event ev;
  uint64_t events = 0;
  while (s.walker->next(ev)) {
    progress.update(s.walker->position(), ++events);
    const name_info& info = names.get(ev.name, [&](name_info& n) {
      // tracks.size() is read before the insertion, so the first group gets tid 1.
      auto [it, fresh] = tracks.try_emplace(n.group, tracks.size() + 1);
      n.index = it->second;
      // A metadata record that names the new thread.
      if (fresh) {  // name the new track before its first event
        separate();
        text += "{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": " +
                std::to_string(n.index) + ", \"args\": {\"name\": ";
        append_json_string(text, n.group);
        text += "}}";
      }
    });
    separate();
    text += "{\"name\": ";
    // A null name is written as "(unknown id)" rather than null; its category is "unknown".
    text += ev.name == nullptr ? std::string("\"(unknown id)\"") : info.json;
    text += ", \"cat\": ";
    append_json_string(text, info.group);
    // Phase "i" with scope "t" is a thread-scoped instant in the trace-event format.
    text += ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    append_microseconds(text, ev.timestamp, unit);
    text += ", \"pid\": 1, \"tid\": ";
    append_number(text, info.index);
    text += ", \"args\": ";
    void* decoded = s.walker->decode(ev);
    if (decoded != nullptr) {
      record.clear();
      ev.descriptor->print(decoded, &printer);
      s.walker->release(ev, decoded);
      text += record;
    } else {
      text += "{\"id\": ";
      append_number(text, ev.id);
      text += ", \"size\": ";
      append_number(text, ev.size);
      text += ", \"hex\": \"";
      append_hex(text, ev.data, ev.size);
      text += "\"}";
    }
    text += "}";
    out.maybe_flush();
    s.release_consumed();
  }
  // Closes the traceEvents array and the top-level object.
  text += "\n]}\n";
  return finish(out, s, options.output);
}

int run_convert(const convert_options& options) {
  input_error error;
  trace_mapping mapping;
  if (!mapping.open(options.input, error)) {
    report(describe(options.input, error));
    return kBadInput;
  }
  const auto bytes = mapping.bytes();
  const bool input_is_text = looks_like_text(bytes);
  // Without --to, the output takes the form the input does not have.
  const bool to_text = options.to.empty() ? !input_is_text : options.to == "text";
  std::FILE* out = options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb");
  if (out == nullptr) {
    report("cannot create " + options.output + ": " + std::strerror(errno));
    return kUsage;
  }
  std::optional<input_error> bad;
  bool write_failed = false;
  if (input_is_text) {
    // Parse straight into the output when it is binary, so that the entries
    // before a fault are written; into memory first when it is text.
    trace_writer writer(to_text ? nullptr : out);
    bad = parse_text(bytes, writer);
    if (to_text) {
      // A parse fault is kept first; a fault found while printing counts only when parsing found
      // none.
      if (auto more = write_text(writer.bytes(), out, write_failed); more && !bad) bad = more;
    } else {
      write_failed = !writer.flush();
    }
  } else if (to_text) {
    bad = write_text(bytes, out, write_failed);
  } else {
    if (auto header = check_header(bytes)) {
      bad = header;
    } else {
      trace_writer writer(out);
      entry_reader reader(bytes);
      entry e;
      entry_reader::status status;
      // An id assignment becomes writer.assign and anything else an event; entries read before an
      // error are still written.
      while ((status = reader.next(e)) == entry_reader::status::entry) {
        if (e.kind == entry_kind::id_assignment) {
          writer.assign(e.id, std::string_view(e.name, e.name_length));
        } else {
          writer.event(e.id, e.timestamp, {e.data, e.size});
        }
      }
      if (status == entry_reader::status::error) bad = reader.error();
      write_failed = !writer.flush();
    }
  }
  if (out != stdout && std::fclose(out) != 0) write_failed = true;
  // The input fault is checked before the write failure, so a faulty trace exits with kBadInput
  // even when writing also failed.
  if (bad) {
    report(describe(options.input, *bad));
    return kBadInput;
  }
  if (write_failed) {
    report("cannot write " + options.output);
    return kUsage;
  }
  return kOk;
}

}  // namespace svt
