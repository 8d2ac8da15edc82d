// svtrace generate: a deterministic synthetic trace of all 39 event types.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/cli.hpp"
#include "tools/generate.hpp"
#include "tools/trace_text.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

// Writes a synthetic trace from generate_trace, with --events events (default 1000) and --seed
// (default 1), to -o OUT, where "-" means standard output. The binary form streams into the file
// through a trace_writer; --text builds the whole trace in memory first and then prints it as
// text. A failure to write, flush or close gives kUsage.
constexpr option_def kGenerateOptions[] = {
    {"events", 'n', "N", "number of events (default 1000)"},
    {"seed", 0, "N", "seed (default 1); the same seed gives the same bytes"},
    {"text", 0, nullptr, "write the text form"},
};

int run(const parsed_args& args) {
  // Output goes only through -o, so any operand is a usage error.
  if (!args.operands().empty()) throw usage_error{"generate takes no file argument; use -o OUT"};
  if (!args.last("output")) throw usage_error{"generate needs -o OUT"};
  const std::string& output = *args.last("output");
  const uint64_t events = args.last("events") ? unsigned_value(*args.last("events"), "--events") : 1000;
  const uint64_t seed = args.last("seed") ? unsigned_value(*args.last("seed"), "--seed") : 1;
  std::FILE* out = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    report("cannot create " + output + ": " + std::strerror(errno));
    return kUsage;
  }
  bool ok = true;
  if (args.has("text")) {
    trace_writer writer;  // the text form is for small traces: build it in memory
    generate_trace(writer, events, seed);
    bool write_failed = false;
    write_text(writer.bytes(), out, write_failed);
    ok = !write_failed;
  } else {
    trace_writer writer(out);
    generate_trace(writer, events, seed);
    ok = writer.flush();
  }
  // Standard output is left open. A failed fclose counts as a failed write, because buffered bytes
  // are written out at that point.
  if (out != stdout && std::fclose(out) != 0) ok = false;
  if (!ok) {
    report("cannot write " + output);
    return kUsage;
  }
  return kOk;
}

}  // namespace

extern const command_def generate_command{
    "generate", "-o OUT", "a synthetic trace covering all 39 event types",
    "Writes a deterministic synthetic trace: the first 39 events are one of each type, in the "
    "libraries' registration order, the rest a fixed mix with plausible field values.",
    {groups::output, {"generation", kGenerateOptions}},
    &run};

}  // namespace svt
