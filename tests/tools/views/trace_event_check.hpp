// Checks a trace-event JSON document against the rules timeline viewers rely
// on, and lists the decoded records it carries. Used by the timeline tests on
// hand-made traces and on generated ones, and by the end-to-end tests.
//
// The rules:
//   - {"traceEvents": [...]} with objects that have a string name, a known
//     phase (B E X i C M) and integer pid and tid; a counter (C) may leave
//     out tid: viewers draw counters per process and name;
//   - metadata: process_name / thread_name with a string args.name, given at
//     most once per process / thread and before the first event on it;
//     *_sort_index with an integer args.sort_index;
//   - every other event has a numeric ts, >= 0 when relative; ts never goes
//     back on a thread (a counter without tid: its process's counters) in
//     file order;
//   - X has dur >= 0, and the X spans of one thread nest or are disjoint;
//   - B and E balance per thread, E closing the innermost B of its name;
//   - C has a non-empty args object of numbers only; i has scope t, p or g;
//   - ts and dur are plain decimals with at most three fraction digits, in
//     the spaced layout and in the compact one;
//   - displayTimeUnit, when given, is ns or ms and comes before traceEvents
//     in the text (viewers read it only near the start).
#pragma once

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace svt::testing {

struct trace_event_rules {
  bool relative = true;  // ts >= 0
};

inline std::vector<std::string> check_trace_events(const nlohmann::json& doc, const std::string& text = {},
                                                   trace_event_rules rules = {}) {
  using nlohmann::json;
  std::vector<std::string> problems;
  const auto fail = [&](std::size_t i, const std::string& what) {
    if (problems.size() < 50) problems.push_back("event " + std::to_string(i) + ": " + what);
  };
  if (!doc.is_object() || !doc.contains("traceEvents") || !doc["traceEvents"].is_array())
    return {"not an object with a traceEvents array"};
  using thread = std::pair<uint64_t, uint64_t>;
  std::set<uint64_t> named_processes;
  std::set<thread> named_threads, used_threads;
  std::map<thread, double> last_ts;
  std::map<thread, std::vector<std::string>> open_b;
  std::map<thread, std::vector<std::pair<double, double>>> spans;
  const auto& events = doc["traceEvents"];
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    if (!e.is_object()) {
      fail(i, "not an object");
      continue;
    }
    if (!e.contains("name") || !e["name"].is_string()) fail(i, "no string name");
    if (!e.contains("ph") || !e["ph"].is_string()) {
      fail(i, "no phase");
      continue;
    }
    const std::string ph = e["ph"];
    const bool counter_without_tid = ph == "C" && !e.contains("tid");
    if (!e.contains("pid") || !e["pid"].is_number_unsigned() ||
        (!counter_without_tid && (!e.contains("tid") || !e["tid"].is_number_unsigned()))) {
      fail(i, "pid and tid must be unsigned integers");
      continue;
    }
    // A process's counters without a thread share one pseudo thread.
    const thread t{e["pid"], counter_without_tid ? UINT64_MAX : e["tid"].get<uint64_t>()};
    if (ph == "M") {
      const std::string name = e.value("name", "");
      const json args = e.value("args", json::object());
      if (name == "process_name" || name == "thread_name") {
        if (!args.contains("name") || !args["name"].is_string()) fail(i, name + " without a string args.name");
        if (name == "process_name" && !named_processes.insert(t.first).second)
          fail(i, "process " + std::to_string(t.first) + " named twice");
        if (name == "thread_name") {
          if (!named_threads.insert(t).second) fail(i, "thread named twice");
          if (used_threads.count(t)) fail(i, "thread named after its first event");
        }
      } else if (name == "process_sort_index" || name == "thread_sort_index") {
        if (!args.contains("sort_index") || !args["sort_index"].is_number_integer())
          fail(i, name + " without an integer args.sort_index");
      } else {
        fail(i, "unknown metadata " + name);
      }
      continue;
    }
    if (ph != "B" && ph != "E" && ph != "X" && ph != "i" && ph != "C") {
      fail(i, "unknown phase " + ph);
      continue;
    }
    if (!counter_without_tid) used_threads.insert(t);
    if (!named_processes.count(t.first)) fail(i, "process without a name before it");
    if (!counter_without_tid && !named_threads.count(t)) fail(i, "thread without a name before it");
    if (!e.contains("ts") || !e["ts"].is_number()) {
      fail(i, "no numeric ts");
      continue;
    }
    const double ts = e["ts"];
    if (rules.relative && ts < 0) fail(i, "negative relative ts");
    if (auto it = last_ts.find(t); it != last_ts.end() && ts < it->second)
      fail(i, "ts goes back on its thread");
    last_ts[t] = ts;
    if (ph == "X") {
      if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0) {
        fail(i, "X without a dur >= 0");
      } else {
        spans[t].emplace_back(ts, ts + e["dur"].get<double>());
      }
    } else if (ph == "B") {
      open_b[t].push_back(e["name"]);
    } else if (ph == "E") {
      auto& stack = open_b[t];
      if (stack.empty()) {
        fail(i, "E without a B");
      } else {
        if (e.contains("name") && e["name"] != stack.back()) fail(i, "E closes another span than its B");
        stack.pop_back();
      }
    } else if (ph == "C") {
      if (!e.contains("args") || !e["args"].is_object() || e["args"].empty()) {
        fail(i, "C without args");
      } else {
        for (const auto& [key, value] : e["args"].items())
          if (!value.is_number()) fail(i, "C arg " + key + " is not a number");
      }
    } else if (ph == "i") {
      const std::string s = e.value("s", "t");
      if (s != "t" && s != "p" && s != "g") fail(i, "instant scope " + s);
    }
  }
  for (const auto& [t, stack] : open_b)
    if (!stack.empty()) problems.push_back("thread " + std::to_string(t.second) + ": B without E");
  for (auto& [t, list] : spans) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<double> ends;  // of the enclosing spans
    constexpr double slack = 1e-6;
    for (const auto& [b, e] : list) {
      while (!ends.empty() && ends.back() <= b + slack) ends.pop_back();
      if (!ends.empty() && e > ends.back() + slack) {
        problems.push_back("thread " + std::to_string(t.second) + ": X spans overlap without nesting at " +
                           std::to_string(b));
        break;
      }
      ends.push_back(e);
    }
  }
  if (doc.contains("displayTimeUnit")) {
    if (doc["displayTimeUnit"] != "ns" && doc["displayTimeUnit"] != "ms")
      problems.push_back("displayTimeUnit is neither \"ns\" nor \"ms\"");
    if (!text.empty() && text.find("\"displayTimeUnit\"") > text.find("\"traceEvents\""))
      problems.push_back("displayTimeUnit comes after traceEvents");
  }
  if (!text.empty()) {  // exact decimals: digits, then at most three after a point
    std::size_t bad = 0;
    for (const std::string key : {"\"ts\":", "\"dur\":"}) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t p = at + key.size(), digits = 0, fraction = 0;
        if (p < text.size() && text[p] == ' ') ++p;  // the spaced layout
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p, ++digits;
        if (p < text.size() && text[p] == '.') {
          ++p;
          while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p, ++fraction;
          if (fraction == 0) fraction = 99;
        }
        const bool ends = p < text.size() && (text[p] == ',' || text[p] == '}');
        if ((digits == 0 || fraction > 3 || !ends) && bad++ < 5)
          problems.push_back(key + " is not a plain decimal at byte " + std::to_string(at));
      }
    }
  }
  return problems;
}

// Every decoded record the document carries, as "name data" -> how often:
// instants' args, span ends (begin, end, first, last) and unmatched ones.
inline std::map<std::string, int> records_in(const nlohmann::json& doc) {
  std::map<std::string, int> out;
  const auto take = [&](const nlohmann::json& x) {
    if (x.is_object() && x.contains("event") && x.contains("data") && !x["data"].is_null())
      ++out[x["event"].dump() + " " + x["data"].dump()];
  };
  for (const auto& e : doc["traceEvents"]) {
    if (!e.contains("args")) continue;
    const auto& a = e["args"];
    take(a);
    for (const char* k : {"begin", "end", "first", "last"})
      if (a.contains(k)) take(a[k]);
  }
  return out;
}

}  // namespace svt::testing
