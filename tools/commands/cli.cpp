/*
 * Parses and documents the command line of svtrace from one set of option tables. Each command_def
 * lists option groups; all_groups appends the shared help group, and parse_command_line flattens
 * them into a list whose positions become getopt_long codes (256 + position), so a code maps
 * straight back to its option_def. The same tables, with developer entries and commands skipped,
 * drive the help text, the man page and the bash completion script, which keeps all three in step
 * with parsing. Parsing resets getopt_long's global scanner on every call, so calls must not
 * overlap across threads.
 */
#include "tools/commands/cli.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "tools/support/nearest.hpp"

namespace svt {

// The commands, each defined in its own file.
extern const command_def dump_command, stats_command, export_command, report_command, diff_command,
    convert_command, generate_command, load_command, query_command, schema_command;

namespace {

constexpr option_def kOutput[] = {
    {"output", 'o', "FILE", "write to FILE instead of standard output (- for standard output); "
                            "the file appears only when the command succeeds", false, "file"},
};
constexpr option_def kLibraries[] = {
    {"library", 0, "PATH", "use this trace library instead of the default pair (repeatable)", false,
     "file"},
    {"no-progress", 0, nullptr, "no progress line on a terminal's standard error"},
};
constexpr option_def kFilters[] = {
    {"name", 0, "GLOB", "only events whose name matches GLOB, e.g. '/pipeline/*' (repeatable)"},
    {"exclude", 0, "GLOB", "drop events whose name matches GLOB (repeatable)"},
    {"from", 0, "TIME", "only events at or after TIME: raw ticks (1000192352), or a time since the "
                        "first event with a unit: ns, us, ms, s, min (1.5s)"},
    {"to", 0, "TIME", "only events at or before TIME, as --from; +DURATION is a duration after "
                      "--from (+250ms)"},
    {"where", 0, "EXPR", "only events whose record fields satisfy EXPR: paths as dump prints the "
                         "record, plus ts, name and id; == != < <= > >=, && || !, parentheses, "
                         "name ~ 'GLOB'; e.g. 'frames.count > 2 && module_index == 3'"},
    {"failures", 0, nullptr, "only events that the timeline rules call failures (docs/timeline.md): "
                             "failed acquisitions and frames, transfers and results with an error"},
};
constexpr option_def kDecoding[] = {
    {"strict", 0, nullptr, "exit with status 3 when any event did not decode"},
    {"keep-going", 0, nullptr, "read past a damaged stretch of the trace: skip to the next offset "
                               "where entries read consistently again, and report what was skipped "
                               "(with --strict, the exit status is still 2)"},
};
constexpr option_def kThreads[] = {
    {"jobs", 'j', "N", "decode on N threads (default: the available cores less those other "
                       "processes keep busy); the output is the same for any N"},
    {"chunk-bytes", 0, "N", "trace bytes per chunk of a parallel walk (tests)", true},
};
constexpr option_def kTraces[] = {
    {"offset", 0, "TRACE=DURATION", "shift the clock of one of several traces by a signed "
                                    "duration with a unit (a.svt=-1.5ms) before they are merged "
                                    "(repeatable)"},
};
constexpr option_def kNames[] = {
    {"names", 0, "FILE", "words for values of enumerated fields, such as states (a JSON file: "
                         "docs/names.md)", false, "file"},
};
constexpr option_def kFollow[] = {
    {"follow", 'f', nullptr, "read traces still being written as they grow, until Ctrl-C (or "
                             "SIGTERM), then finish normally with everything read"},
    {"idle-exit", 0, "DURATION", "with --follow: finish once no trace has grown for DURATION (5s)"},
};
constexpr option_def kInput[] = {
    {"timeout", 0, "SECONDS", "a FIFO trace: wait at most SECONDS (2, 0.5) for a process to open "
                              "it for writing; without it, wait as long as it takes"},
};
constexpr option_def kComparison[] = {
    {"threshold", 0, "PERCENT", "a change is marked only when it is larger than PERCENT of the "
                                "baseline's value (default 20)"},
    {"confidence", 0, "PERCENT", "and only when it is beyond noise at this confidence (default 99, "
                                 "from 50 to below 100): see docs/diff.md"},
    {"min-samples", 0, "N", "durations and failure shares need N samples on each side to be "
                            "marked (default 30)"},
    {"fail-on-regression", 0, nullptr, "exit with status 4 when anything is marked worse"},
};
constexpr option_def kHelpOption[] = {
    {"help", 'h', nullptr, "show this help and exit"},
};

// The empty title makes command_help print this group without a heading; man_page walks only a
// command's own groups, so --help is not listed there.
const option_group kHelpGroup{"", kHelpOption};

// Greedy word wrap: words are added while indent plus line fits in width, and each later line
// starts with indent spaces; the first line gets none, since the caller has already padded a label
// to that column. A word longer than the room left sits alone on its line and overflows; empty
// text gives an empty string.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    // Example: indent 26, width 78, line "abc", a 50-letter word: 26 + 3 + 1 + 50 = 80 > 78, so
    // the line is flushed first.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    at = end + 1;
  }
  return out + line;
}

// Pointers into command.groups, valid while the command lives; the help group is always last, so
// its options get the highest getopt codes.
std::vector<const option_group*> all_groups(const command_def& command) {
  std::vector<const option_group*> out;
  for (const option_group& g : command.groups) out.push_back(&g);
  out.push_back(&kHelpGroup);
  return out;
}

// Options without a short name get four spaces so long names line up: "-o, --output FILE" and "
// --library PATH".
std::string option_label(const option_def& o) {
  std::string label = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
  label += "--";
  label += o.name;
  if (o.value) label += std::string(" ") + o.value;
  return label;
}

// Groff text: a backslash and a leading dot or quote are taken literally.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      // "\e" prints a backslash in groff.
      out += "\\e";
    } else if (c == '-') {
      // "\-" is a real minus, so option names copied from the page still work.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Checked on the escaped text: a leading backslash has become "\e", so only a dot or quote can
  // still be read as a request; "\&" is zero-width and prevents it.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

namespace groups {
const option_group output{"output", kOutput};
const option_group libraries{"libraries", kLibraries};
const option_group filters{"selection", kFilters};
const option_group decoding{"decoding", kDecoding};
const option_group threads{"threads", kThreads};
const option_group traces{"several traces", kTraces};
const option_group follow{"growing traces", kFollow};
const option_group input{"input", kInput};
const option_group names{"names", kNames};
const option_group comparison{"comparison", kComparison};
}  // namespace groups

// Null when the option was never given; otherwise the last value stored for it.
const std::string* parsed_args::last(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? nullptr : &it->second.back();
}

// A copy of every value given for the option, empty when it was not given.
std::vector<std::string> parsed_args::all(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// This order is the order of the help listing, the man page and the completion script.
std::span<const command_def* const> commands() {
  static const command_def* const list[] = {&dump_command,     &stats_command,   &export_command,
                                            &report_command,   &diff_command,    &convert_command,
                                            &generate_command, &load_command,    &query_command,
                                            &schema_command};
  return list;
}

// Exact name only; developer commands are found too, though the listings hide them.
const command_def* find_command(std::string_view name) {
  for (const command_def* c : commands())
    if (name == c->name) return c;
  return nullptr;
}

// Only listed commands and "help" are offered, so a near miss never suggests a hidden command.
std::string command_suggestion(std::string_view name) {
  std::vector<std::string> names;
  for (const command_def* c : commands())
    if (!c->developer) names.emplace_back(c->name);
  names.emplace_back("help");
  return did_you_mean(nearest_words(name, names));
}

namespace {

// Whether `arg` (which starts with '-') is one of `defs` as getopt_long would
// take it, an abbreviated long name included; `takes_next` tells whether its
// value is the next argument.
bool names_option(const std::vector<const option_def*>& defs, std::string_view arg, bool& takes_next) {
  takes_next = false;
  // A long option; the name ends at '=' when the value is attached.
  if (arg.size() > 2 && arg[1] == '-') {
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                          : arg.find('=') - 2);
    const option_def* found = nullptr;
    int matches = 0;
    for (const option_def* d : defs) {
      // An exact name wins at once even when it is also the prefix of a longer name.
      if (std::string_view(d->name) == name) {
        found = d;
        matches = 1;
        break;
      }
      // Counting prefixes: "--f" against the selection group matches from and failures, two
      // matches, which getopt_long will report as ambiguous.
      if (!name.empty() && std::string_view(d->name).starts_with(name)) {
        found = d;
        ++matches;
      }
    }
    if (matches == 0) return false;
    // An ambiguous or attached-value option does not swallow the next argument.
    takes_next = matches == 1 && found->value != nullptr && arg.find('=') == std::string_view::npos;
    return true;
  }
  for (const option_def* d : defs) {
    // Only the first letter after '-' is checked: "-j" takes the next argument, "-j4" carries its
    // value.
    if (d->short_name != 0 && arg.size() > 1 && d->short_name == arg[1]) {
      takes_next = d->value != nullptr && arg.size() == 2;
      return true;
    }
  }
  return false;
}

// The argument that is `command`'s literal operand, or -1 (see
// command_def::literal_operand).
int literal_argument(const command_def& command, const std::vector<const option_def*>& defs, int argc,
                     char** argv, int first) {
  // Zero or less: the command has no literal operand.
  if (command.literal_operand <= 0) return -1;
  int operands = 0;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return -1;  // the usual end of options: getopt_long takes it from here
    // A lone "-" (standard input) is not dashed and counts as a plain operand.
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    bool takes_next = false;
    if (dashed && names_option(defs, arg, takes_next)) {
      if (takes_next) ++i;
      continue;
    }
    // Reaching the literal position: a dashed argument there is withheld from getopt_long; a plain
    // one needs no special handling, so -1.
    if (operands + 1 == command.literal_operand) return dashed ? i : -1;
    if (!dashed) ++operands;
    else return -1;  // an unknown option before the literal one: getopt_long says so
  }
  return -1;
}

// The long option names nearest to a mistyped one, for the usage error.
std::string option_suggestion(const std::vector<const option_def*>& defs, std::string_view given) {
  std::vector<std::string> names;
  for (const option_def* d : defs)
    if (!d->developer) names.push_back(std::string("--") + d->name);
  return did_you_mean(nearest_words(given, names));
}

}  // namespace

// first indexes the command's first argument; argv[first - 1], the command name, becomes
// getopt_long's argv[0].
parsed_args parse_command_line(const command_def& command, int argc, char** argv, int first) {
  std::vector<const option_def*> defs;
  for (const option_group* g : all_groups(command))
    for (const option_def& o : g->options) defs.push_back(&o);
  // An operand that looks like an option but is not one of this command's
  // (query's SQL starting with "--"): kept away from getopt_long.
  const int literal = literal_argument(command, defs, argc, argv, first);
  // ':' first: a missing value is reported as ':' rather than '?'.
  std::string shorts = ":";
  // Codes start at 256, above any character, so long and short returns never collide and c - 256
  // indexes defs.
  std::vector<option> longs;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const option_def& o = *defs[i];
    longs.push_back(option{o.name, o.value ? required_argument : no_argument, nullptr,
                           static_cast<int>(256 + i)});
    if (o.short_name) {
      shorts += o.short_name;
      if (o.value) shorts += ':';
    }
  }
  longs.push_back(option{nullptr, 0, nullptr, 0});

  // getopt_long sees the command's own arguments, with the command as argv[0].
  std::vector<char*> args;
  // The literal operand is left out; it is put back among the operands afterwards.
  for (int i = first - 1; i < argc; ++i)
    if (i != literal) args.push_back(argv[i]);
  const int count = static_cast<int>(args.size());
  // getopt_long may reorder this pointer list, moving operands behind the options, while argv
  // itself stays untouched.
  args.push_back(nullptr);
  parsed_args out;
  ::optind = 0;  // 0: full reinitialisation of glibc's scanner
  ::opterr = 0;
  for (;;) {
    int index = -1;
    const int c = ::getopt_long(count, args.data(), shorts.c_str(), longs.data(), &index);
    if (c == -1) break;
    const std::string given = ::optind >= 1 && ::optind <= count ? args[::optind - 1] : "";
    if (c == '?') {
      // A nonzero optopt names an unknown short letter; for an unknown long option it is zero and
      // the argument text is used.
      if (::optopt != 0) throw usage_error{std::string("unknown option -") + static_cast<char>(::optopt)};
      // "--nmae=x" is reported as "--nmae", without its value.
      const std::string name = given.substr(0, given.find('='));
      throw usage_error{"unknown option " + name + option_suggestion(defs, name)};
    }
    // Because shorts starts with ':', a missing value comes back as ':' with optopt holding the
    // option's code, 256 + position for a long one.
    if (c == ':') {
      const std::string name = ::optopt >= 256 ? std::string("--") + defs[::optopt - 256]->name
                                               : std::string("-") + static_cast<char>(::optopt);
      throw usage_error{"option " + name + " needs a value"};
    }
    const option_def* def = nullptr;
    if (c >= 256) {
      def = defs[c - 256];
    } else {
      for (const option_def* d : defs)
        if (d->short_name == c) def = d;
    }
    if (def == nullptr) throw usage_error{"unknown option"};
    // Flags are stored with an empty value so last() and all() still see them.
    out.add(def->name, def->value ? std::string(::optarg) : std::string());
  }
  // Restores the literal at its operand position. Example: literal_operand 1 and remaining operand
  // "b": position becomes 1, so the literal goes in before "b". With literal_operand 2 and one
  // operand "a", the loop ends at position 1 and the literal is appended after it.
  int position = 0;
  for (int i = ::optind; i < count; ++i) {
    // literal indexes argv, not args, since args has dropped it.
    if (++position == command.literal_operand && literal >= 0) out.add_operand(argv[literal]);
    out.add_operand(args[i]);
  }
  if (literal >= 0 && position < command.literal_operand) out.add_operand(argv[literal]);
  return out;
}

std::string tool_help() {
  std::string text =
      "usage: svtrace COMMAND [OPTIONS] [OPERANDS]\n"
      "       svtrace help COMMAND | --help | --version\n"
      "\n"
      "Reads traces of the dovovad streaming system through its trace libraries.\n"
      "\n"
      "commands:\n";
  for (const command_def* c : commands()) {
    if (c->developer) continue;
    std::string name = c->name;
    // Names are padded to at least 12 columns and always keep two spaces: "generate" becomes 12
    // wide, an 11-letter name 13.
    name.resize(std::max<std::size_t>(name.size() + 2, 12), ' ');
    text += "  " + name + c->summary + "\n";
  }
  text +=
      "\n"
      "Run 'svtrace help COMMAND' or 'svtrace COMMAND --help' for its options.\n"
      "Exit status: 0 done, 1 usage or environment error, 2 bad input,\n"
      "3 events that did not decode (with --strict), 4 a change marked worse\n"
      "(diff or report --baseline, with --fail-on-regression), 128+N ended by\n"
      "signal N (the output file is left as it was).\n";
  return text;
}

std::string command_help(const command_def& command) {
  std::string text = std::string("usage: svtrace ") + command.name + " [OPTIONS] " + command.operands +
                     "\n\n" + wrap(command.description, 0, 78) + "\n";
  for (const option_group* g : all_groups(command)) {
    bool any = false;
    for (const option_def& o : g->options) {
      if (o.developer) continue;
      // A heading is printed only once the group has a visible option, so a group holding only
      // developer options leaves no empty heading.
      if (!any) text += std::string("\n") + (g->title[0] ? std::string(g->title) + ":\n" : "");
      any = true;
      std::string label = "  " + option_label(o);
      // Labels are padded to column 26, matching wrap's indent so help continuation lines align; a
      // label of 25 or more characters pushes only its first help line to the right.
      label.resize(std::max<std::size_t>(label.size() + 2, 26), ' ');
      text += label + wrap(o.help, 26, 78) + "\n";
    }
  }
  return text;
}

std::string man_page(std::string_view version) {
  std::string page;
  page += ".TH SVTRACE 1 \"\" \"svtrace " + std::string(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nsvtrace \\- read, filter and export traces of the dovovad streaming system\n";
  page += ".SH SYNOPSIS\n";
  for (const command_def* c : commands()) {
    if (c->developer) continue;
    // .RI alternates roman and italic, so the brackets stay roman and OPTIONS is italic.
    page += ".B svtrace " + roff(c->name) + "\n.RI [ OPTIONS ] \" " + roff(c->operands) + "\"\n.br\n";
  }
  page += ".B svtrace\n.BR \\-\\-help \" | \" \\-\\-version\n";
  page +=
      ".SH DESCRIPTION\n"
      "svtrace loads the two trace libraries of the streaming system with\n"
      ".BR dlopen (3)\n"
      "and walks a trace with an iterator of each, decoding every event with the library that\n"
      "knows its name. A trace is a file in the binary or the text form, or\n"
      ".B \\-\n"
      "for standard input; pipes are read as a stream.\n";
  page += ".SH COMMANDS\n";
  for (const command_def* c : commands()) {
    if (c->developer) continue;
    page += ".SS \"svtrace " + roff(c->name) + " [OPTIONS] " + roff(c->operands) + "\"\n";
    page += roff(c->description) + "\n";
    // Options come only from the command's own groups; --help is covered once in the synopsis.
    for (const option_group& g : c->groups) {
      for (const option_def& o : g.options) {
        if (o.developer) continue;
        page += ".TP\n";
        if (o.short_name) {
          page += "\\fB\\-";
          page += o.short_name;
          page += "\\fR, ";
        }
        page += "\\fB\\-\\-";
        page += roff(o.name);
        page += "\\fR";
        if (o.value) {
          page += " \\fI";
          page += roff(o.value);
          page += "\\fR";
        }
        page += '\n';
        page += roff(o.help);
        page += '\n';
      }
    }
  }
  page +=
      ".SH TIMES\n"
      "Timestamps are the trace's ticks; the generator and the libraries' clock write nanoseconds.\n"
      "A bare number given to\n.B \\-\\-from\nor\n.B \\-\\-to\n"
      "is raw ticks; a number with a unit (ns, us, ms, s, min) is a time since the trace's first\n"
      "event; \\fB+\\fIDURATION\\fR given to\n.B \\-\\-to\nis a duration after\n.BR \\-\\-from .\n"
      ".SH ENVIRONMENT\n"
      ".TP\n.B SVTRACE_LIBRARY_PATH\n"
      "A colon-separated list of folders searched for the two trace libraries after the folders\n"
      "beside the executable.\n"
      ".SH EXIT STATUS\n"
      ".TP\n.B 0\nDone.\n"
      ".TP\n.B 1\nUsage or environment error: bad options, a library that cannot be loaded, an output\n"
      "that cannot be written, or memory that cannot be had.\n"
      ".TP\n.B 2\nBad input: the trace is faulty. Everything before the fault has been written and one\n"
      "message names the file and the byte offset of the fault.\n"
      ".TP\n.B 3\nWith\n.BR \\-\\-strict :\nsome events did not decode.\n"
      ".TP\n.B 4\nWith\n.BR \\-\\-fail\\-on\\-regression :\n"
      "a comparison of two traces (diff, report \\-\\-baseline) marked a change as worse, and nothing\n"
      "else went wrong.\n"
      ".TP\n.B 128+N\nEnded by signal N (130 for Ctrl-C, 143 for SIGTERM): an output file is left as it\n"
      "was and no temporary file remains.\n"
      ".SH EXAMPLES\n"
      ".nf\n"
      "svtrace dump \\-\\-name \\(aq/pipeline/*\\(aq \\-\\-from 1.5s \\-\\-to +250ms trace.svt\n"
      "svtrace stats \\-\\-json trace.svt\n"
      "svtrace export \\-\\-chrome trace.svt \\-o trace.json\n"
      "recorder | svtrace dump \\- | head\n"
      ".fi\n";
  return page;
}

std::string bash_completion() {
  std::string script =
      "# bash completion for svtrace\n"
      "_svtrace() {\n"
      "  local cur prev cmd\n"
      "  cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  cmd=${COMP_WORDS[1]}\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"";
  // The words offered for the first argument; the listed command names follow "--version ".
  std::string names = "help --help --version";
  for (const command_def* c : commands())
    if (!c->developer) names += std::string(" ") + c->name;
  script += names + "\" -- \"$cur\"))\n    return\n  fi\n  case \"$cmd\" in\n";
  // "help --help " is 12 characters, so "--version" starts at 12 and +10 skips it and its space,
  // leaving the command names to offer after "help".
  script += "    help) COMPREPLY=($(compgen -W \"" + names.substr(names.find("--version") + 10) +
            "\" -- \"$cur\")); return;;\n";
  for (const command_def* c : commands()) {
    if (c->developer) continue;
    std::string options, value_cases;
    for (const option_group* g : all_groups(*c)) {
      for (const option_def& o : g->options) {
        if (o.developer) continue;
        options += std::string(" --") + o.name;
        if (o.short_name) options += std::string(" -") + o.short_name;
        if (!o.value) continue;
        std::string pattern = std::string("--") + o.name;
        if (o.short_name) pattern += std::string("|-") + o.short_name;
        // No completion kind: offer nothing; "file" or "dir": compgen -f or -d; anything else is a
        // '|'-separated word list, so "a|b" offers "a" and "b".
        const std::string how = o.complete == nullptr ? "COMPREPLY=()"
                                : std::strcmp(o.complete, "file") == 0 ? "COMPREPLY=($(compgen -f -- \"$cur\"))"
                                : std::strcmp(o.complete, "dir") == 0  ? "COMPREPLY=($(compgen -d -- \"$cur\"))"
                                : std::string("COMPREPLY=($(compgen -W \"") +
                                      [&] { std::string w = o.complete; std::replace(w.begin(), w.end(), '|', ' '); return w; }() +
                                      "\" -- \"$cur\"))";
        // Keyed on the previous word, so the value of an option that takes one is completed, not
        // another option.
        value_cases += "        " + pattern + ") " + how + "; return;;\n";
      }
    }
    // substr(1) drops the leading space; options is never empty because every command carries the
    // help group.
    script += std::string("    ") + c->name + ")\n      case \"$prev\" in\n" + value_cases +
              "      esac\n      if [[ \"$cur\" == -* ]]; then\n        COMPREPLY=($(compgen -W \"" +
              options.substr(1) + "\" -- \"$cur\"))\n      else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n      fi;;\n";
  }
  // -o filenames lets bash add slashes to completed folders and quote file names.
  script += "  esac\n}\ncomplete -o filenames -F _svtrace svtrace\n";
  return script;
}

uint64_t milliseconds_value(const std::string& text, const char* option) {
  // Whole seconds and up to three decimals, read as digits so that "0.1" is
  // exactly 100 ms.
  const std::size_t dot = text.find('.');
  // No dot gives the whole text as seconds and no fraction.
  const std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const bool digits = std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t seconds = 0;
  if (!whole.empty() && digits) std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // whole.size() at most 9 keeps seconds * 1000 below 10^12, far inside uint64_t. Accepted: "5",
  // "0.25", ".5"; rejected: "", ".", "1.", "1.2345", "-1".
  if (!digits || (whole.empty() && fraction.empty()) || fraction.size() > 3 || whole.size() > 9 ||
      (dot != std::string::npos && fraction.empty()))
    throw usage_error{std::string(option) + " takes seconds (5, 0.25), not '" + text + "'"};
  uint64_t milliseconds = seconds * 1000;
  // The fraction is padded to three digits: "0.1" gives "100", "1.25" gives 1000 + 250 = 1250 ms.
  if (!fraction.empty()) milliseconds += std::stoull((fraction + "00").substr(0, 3));
  return milliseconds;
}

uint64_t unsigned_value(const std::string& text, const char* option) {
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign, no leading space and no "0x"; trailing text and values beyond 2^64 -
  // 1 are both rejected.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
    throw usage_error{std::string(option) + " takes an unsigned integer, not '" + text + "'"};
  return value;
}

}  // namespace svt
