// svtrace: the command-line host of the trace libraries.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/build_info.hpp"
#include "tools/commands.hpp"
#include "tools/generate.hpp"
#include "tools/trace_file.hpp"
#include "tools/trace_text.hpp"

namespace {

using namespace svt;

constexpr const char* kUsageText =
    "usage: svtrace <command> [options]\n"
    "\n"
    "Reads traces of the dovovad streaming system through its trace libraries.\n"
    "\n"
    "commands:\n"
    "  dump TRACE      one JSON object per event (JSON Lines)\n"
    "  stats TRACE     per event name: count, bytes, failures, first/last timestamp, rate\n"
    "  export TRACE    Chrome trace-event JSON for timeline viewers (--chrome)\n"
    "  convert IN      between the binary and the text form of a trace\n"
    "  generate        a synthetic trace covering all 39 event types\n"
    "\n"
    "Run 'svtrace <command> --help' for the options of a command.\n"
    "Exit status: 0 done, 1 usage or environment error, 2 bad input.\n";

constexpr const char* kWalkOptions =
    "  -o, --output FILE   write to FILE instead of standard output\n"
    "  --library PATH      use this trace library (repeatable; default: the core and\n"
    "                      module libraries of the build or install directory)\n"
    "  --no-progress       no progress line on a terminal's stderr\n";

const std::map<std::string, std::string> kHelp = {
    {"dump",
     "usage: svtrace dump [options] TRACE\n"
     "One line per event: {\"ts\": T, \"name\": N, \"data\": RECORD}, or for an event\n"
     "that does not decode {\"ts\", \"name\", \"id\", \"size\", \"hex\", \"error\"}.\n"
     "  --name GLOB         only events whose name matches (repeatable)\n"
     "  --exclude GLOB      drop events whose name matches (repeatable)\n"
     "  --from TS, --to TS  only events with from <= ts <= to\n"
     "  --baseline-printer  format every value with vsnprintf (for comparison)\n"},
    {"stats",
     "usage: svtrace stats [options] TRACE\n"
     "  --json              JSON instead of a table\n"
     "  --time-unit UNIT    unit of the timestamps for the rate: ns (default), us, ms, s\n"},
    {"export",
     "usage: svtrace export --chrome [options] TRACE\n"
     "Chrome trace-event JSON: one instant event per trace event, one track per\n"
     "event group, the decoded record as args.\n"
     "  --time-unit UNIT    unit of the timestamps: ns (default), us, ms, s\n"},
    {"convert",
     "usage: svtrace convert IN -o OUT [--to text|binary]\n"
     "Converts a trace between its binary and text form (default: to the other form).\n"
     "  -o, --output FILE   the converted trace (- for standard output)\n"
     "  --to FORM           text or binary\n"},
    {"generate",
     "usage: svtrace generate -o OUT [-n EVENTS] [--seed N] [--text]\n"
     "A deterministic synthetic trace; the first 39 events are one of each type.\n"
     "  -n, --events N      number of events (default 1000)\n"
     "  --seed N            seed (default 1)\n"
     "  -o, --output FILE   the trace (- for standard output)\n"
     "  --text              write the text form\n"},
};

struct usage_error {
  std::string message;
};

// Options of one command: name -> takes a value; "-x" short aliases.
struct option_spec {
  std::map<std::string, bool> takes_value;
  std::map<std::string, std::string> aliases;
};

struct parsed {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string* last(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second.back();
  }
};

parsed parse(int argc, char** argv, int first, const option_spec& spec) {
  parsed out;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inline_value = true;
    }
    if (auto alias = spec.aliases.find(arg); alias != spec.aliases.end()) arg = alias->second;
    auto known = spec.takes_value.find(arg);
    if (known == spec.takes_value.end()) throw usage_error{"unknown option " + arg};
    if (known->second && !inline_value) {
      if (i + 1 >= argc) throw usage_error{"option " + arg + " needs a value"};
      value = argv[++i];
    } else if (!known->second && inline_value) {
      throw usage_error{"option " + arg + " takes no value"};
    }
    out.values[arg].push_back(value);
  }
  return out;
}

uint64_t parse_unsigned(const std::string& text, const char* what) {
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
    throw usage_error{std::string(what) + " must be an unsigned integer, not '" + text + "'"};
  return value;
}

std::string single_input(const parsed& p) {
  if (p.positional.size() != 1)
    throw usage_error{p.positional.empty() ? "missing the trace file" : "more than one trace file"};
  return p.positional.front();
}

void fill_walk(const parsed& p, walk_options& w) {
  w.trace = single_input(p);
  if (auto it = p.values.find("--library"); it != p.values.end()) w.libraries = it->second;
  if (const auto* o = p.last("--output")) w.output = *o;
  w.progress = !p.has("--no-progress");
}

std::string time_unit(const parsed& p) {
  const std::string unit = p.last("--time-unit") ? *p.last("--time-unit") : "ns";
  if (nanoseconds_per(unit) == 0) throw usage_error{"--time-unit must be ns, us, ms or s"};
  return unit;
}

int run(int argc, char** argv) {
  // placeholder until the option table generates them: the build runs these two
  // hidden commands to write svtrace.1 and the bash completion it installs.
  if (argc == 2 && std::string_view(argv[1]) == "__man") {
    std::printf(
        ".TH SVTRACE 1 \"\" \"svtrace %s\" \"User Commands\"\n"
        ".SH NAME\n"
        "svtrace \\- read traces of the dovovad streaming system\n"
        ".SH SYNOPSIS\n"
        ".B svtrace\n"
        ".I command\n"
        ".RI [ options ]\n"
        ".SH DESCRIPTION\n"
        "Commands: dump, stats, export, convert, generate.\n"
        "Run \\fBsvtrace \\fIcommand \\fB\\-\\-help\\fR for their options.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n"
        ".B SVTRACE_LIBRARY_PATH\n"
        "Colon-separated directories searched for the trace libraries after those\n"
        "beside the executable.\n",
        kProjectVersion);
    return std::fflush(stdout) == 0 ? kOk : kUsage;
  }
  if (argc == 2 && std::string_view(argv[1]) == "__complete-bash") {
    std::fputs(
        "_svtrace() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
        "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
        "    COMPREPLY=($(compgen -W 'dump stats export convert generate --help' -- \"$cur\"))\n"
        "  else\n"
        "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "  fi\n"
        "}\n"
        "complete -o filenames -F _svtrace svtrace\n",
        stdout);
    return std::fflush(stdout) == 0 ? kOk : kUsage;
  }
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (kHelp.count(command) == 0) throw usage_error{"unknown command '" + command + "'"};

  option_spec spec;
  spec.takes_value = {{"--help", false}, {"--output", true}};
  spec.aliases = {{"-h", "--help"}, {"-o", "--output"}};
  const bool walks = command == "dump" || command == "stats" || command == "export";
  if (walks) {
    spec.takes_value["--library"] = true;
    spec.takes_value["--no-progress"] = false;
  }
  if (command == "dump") {
    for (const char* name : {"--name", "--exclude", "--from", "--to"}) spec.takes_value[name] = true;
    spec.takes_value["--baseline-printer"] = false;
  } else if (command == "stats") {
    spec.takes_value["--json"] = false;
    spec.takes_value["--time-unit"] = true;
  } else if (command == "export") {
    spec.takes_value["--chrome"] = false;
    spec.takes_value["--time-unit"] = true;
  } else if (command == "convert") {
    spec.takes_value["--to"] = true;
  } else if (command == "generate") {
    spec.takes_value["--events"] = true;
    spec.takes_value["--seed"] = true;
    spec.takes_value["--text"] = false;
    spec.aliases["-n"] = "--events";
  }
  const parsed p = parse(argc, argv, 2, spec);
  if (p.has("--help")) {
    std::fputs(kHelp.at(command).c_str(), stdout);
    if (walks) std::fputs(kWalkOptions, stdout);
    return kOk;
  }

  if (command == "dump") {
    dump_options o;
    fill_walk(p, o);
    if (auto it = p.values.find("--name"); it != p.values.end()) o.include = it->second;
    if (auto it = p.values.find("--exclude"); it != p.values.end()) o.exclude = it->second;
    if (const auto* v = p.last("--from")) o.from = parse_unsigned(*v, "--from");
    if (const auto* v = p.last("--to")) o.to = parse_unsigned(*v, "--to");
    o.baseline_printer = p.has("--baseline-printer");
    return run_dump(o);
  }
  if (command == "stats") {
    stats_options o;
    fill_walk(p, o);
    o.json = p.has("--json");
    o.time_unit = time_unit(p);
    return run_stats(o);
  }
  if (command == "export") {
    export_options o;
    fill_walk(p, o);
    if (!p.has("--chrome")) throw usage_error{"export needs a format: --chrome"};
    o.time_unit = time_unit(p);
    return run_export(o);
  }
  if (command == "convert") {
    convert_options o;
    o.input = single_input(p);
    if (!p.last("--output")) throw usage_error{"convert needs -o OUT"};
    o.output = *p.last("--output");
    if (const auto* to = p.last("--to")) {
      if (*to != "text" && *to != "binary") throw usage_error{"--to must be text or binary"};
      o.to = *to;
    }
    return run_convert(o);
  }
  generate_options o;
  if (!p.positional.empty()) throw usage_error{"generate takes no file argument; use -o OUT"};
  if (!p.last("--output")) throw usage_error{"generate needs -o OUT"};
  o.output = *p.last("--output");
  if (const auto* v = p.last("--events")) o.events = parse_unsigned(*v, "--events");
  if (const auto* v = p.last("--seed")) o.seed = parse_unsigned(*v, "--seed");
  o.text = p.has("--text");
  return run_generate(o);
}

}  // namespace

namespace svt {

int run_generate(const generate_options& options) {
  std::FILE* out = options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "svtrace: cannot create %s: %s\n", options.output.c_str(),
                 std::strerror(errno));
    return kUsage;
  }
  bool ok = true;
  if (options.text) {
    trace_writer writer;  // the text form is for small traces: build it in memory
    generate_trace(writer, options.events, options.seed);
    bool write_failed = false;
    write_text(writer.bytes(), out, write_failed);
    ok = !write_failed;
  } else {
    trace_writer writer(out);
    generate_trace(writer, options.events, options.seed);
    ok = writer.flush();
  }
  if (out != stdout && std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "svtrace: cannot write %s\n", options.output.c_str());
    return kUsage;
  }
  return kOk;
}

}  // namespace svt

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const usage_error& e) {
    std::fprintf(stderr, "svtrace: %s\nTry 'svtrace --help'.\n", e.message.c_str());
    return svt::kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "svtrace: %s\n", e.what());
    return svt::kUsage;
  }
}
