// The subcommands of svtrace. Each takes its parsed options and returns the
// process exit code: 0 done, 1 usage or environment, 2 bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace svt {

enum exit_code : int { kOk = 0, kUsage = 1, kBadInput = 2 };

// Options shared by the commands that walk a trace.
struct walk_options {
  std::string trace;                  // the input file
  std::vector<std::string> libraries; // empty: the default pair
  std::string output = "-";
  bool progress = true;               // shown only when stderr is a terminal as well
};

struct dump_options : walk_options {
  std::vector<std::string> include;   // glob patterns on event names
  std::vector<std::string> exclude;
  std::optional<uint64_t> from, to;   // inclusive timestamp range
  bool baseline_printer = false;      // vsnprintf for everything (for comparison)
};

struct stats_options : walk_options {
  bool json = false;
  std::string time_unit = "ns";
};

struct export_options : walk_options {
  std::string time_unit = "ns";
};

struct convert_options {
  std::string input;
  std::string output;
  std::string to;  // "text", "binary" or empty: the other form
};

struct generate_options {
  uint64_t events = 1000;
  uint64_t seed = 1;
  std::string output;
  bool text = false;
};

int run_dump(const dump_options& options);
int run_stats(const stats_options& options);
int run_export(const export_options& options);
int run_convert(const convert_options& options);
int run_generate(const generate_options& options);

// Nanoseconds per unit for "ns", "us", "ms", "s"; 0 for anything else.
uint64_t nanoseconds_per(const std::string& unit);

}  // namespace svt
