// The command line of svtrace, described once.
//
// Every option is one `option_def` row; rows are grouped (output, libraries,
// filters, ...) and a command lists the groups it takes. Parsing (glibc's
// getopt_long), `--help` of the tool and of each command, the man page and the
// shell completion are all derived from these tables, so an option cannot
// exist in one of them and be missing from another.
//
// Threads:    parsing uses getopt_long's global state; one thread, at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/support/status.hpp"

namespace svt {

struct option_def {
  const char* name;         // long name without "--"
  char short_name;          // 0: none
  const char* value;        // name of the value in help ("FILE"); null: a flag
  const char* help;
  bool developer = false;   // accepted, but not in the user help, man page or completion
  const char* complete = nullptr;  // completion of the value: "file", "dir" or "a|b|c"
};

struct option_group {
  const char* title;
  std::span<const option_def> options;
};

// The options given to one command, by long name, and its operands.
class parsed_args {
 public:
  bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  // The last value of an option, or null.
  const std::string* last(std::string_view name) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> all(std::string_view name) const;
  const std::vector<std::string>& operands() const { return operands_; }

  void add(const std::string& name, std::string value) { values_[name].push_back(std::move(value)); }
  void add_operand(std::string operand) { operands_.push_back(std::move(operand)); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> operands_;
};

struct command_def {
  const char* name;
  const char* operands;     // synopsis after the options: "TRACE", "IN"
  const char* summary;      // one line for the command list
  const char* description;  // paragraphs for --help and the man page
  std::vector<option_group> groups;
  int (*run)(const parsed_args& args);
  bool developer = false;   // not listed in help, man page or completion
  // 1-based position of an operand taken as it stands even when it starts
  // with '-' (query's SQL, which may start with a "--" comment): once the
  // operands before it are given, the next argument that is not one of the
  // command's options is it. 0: none.
  int literal_operand = 0;
};

// The commands, in the order help lists them.
std::span<const command_def* const> commands();
const command_def* find_command(std::string_view name);
// " (did you mean 'dump'?)" for a name close to a command's, else "".
std::string command_suggestion(std::string_view name);

// Parses argv[first..argc) for `command`; throws usage_error.
parsed_args parse_command_line(const command_def& command, int argc, char** argv, int first);

// Help texts, man page and bash completion, all from the tables.
std::string tool_help();
std::string command_help(const command_def& command);
std::string man_page(std::string_view version);
std::string bash_completion();

// Value readers that throw usage_error naming the option.
uint64_t unsigned_value(const std::string& text, const char* option);
// Seconds with up to three decimals ("5", "0.25"), as milliseconds.
uint64_t milliseconds_value(const std::string& text, const char* option);

// The shared option groups, for commands to list.
namespace groups {
extern const option_group output;     // -o
extern const option_group libraries;  // --library, --no-progress
extern const option_group filters;    // --name, --exclude, --from, --to, --where
extern const option_group decoding;   // --strict
extern const option_group threads;    // -j/--jobs
extern const option_group traces;     // --offset: merging several traces
extern const option_group follow;     // --follow, --idle-exit
extern const option_group input;      // --timeout
extern const option_group names;      // --names
extern const option_group comparison; // --threshold, --confidence, --min-samples, --fail-on-regression
}  // namespace groups

}  // namespace svt
