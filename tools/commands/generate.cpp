// svtrace generate: a deterministic synthetic trace of all 39 event types.
#include "tools/commands/cli.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_text.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

constexpr option_def kGenerateOptions[] = {
    {"events", 'n', "N", "number of events (default 1000)"},
    {"seed", 0, "N", "seed (default 1); the same seed gives the same bytes"},
    {"text", 0, nullptr, "write the text form"},
};

int run(const parsed_args& args) {
  if (!args.operands().empty()) throw usage_error{"generate takes no file argument; use -o OUT"};
  if (!args.last("output")) throw usage_error{"generate needs -o OUT"};
  const std::string& destination = *args.last("output");
  const uint64_t events = args.last("events") ? unsigned_value(*args.last("events"), "--events") : 1000;
  const uint64_t seed = args.last("seed") ? unsigned_value(*args.last("seed"), "--seed") : 1;
  output out;
  if (std::string why; !out.open(destination, why)) {
    report(why);
    return kUsage;
  }
  if (args.has("text")) {
    trace_writer writer;  // the text form is for small traces: build it in memory
    generate_trace(writer, events, seed);
    out.text() += kTextHeaderLine;
    entry_reader reader(writer.bytes());
    for (entry e; reader.next(e) == entry_reader::status::entry && !out.failed();) {
      append_text_line(out, e);
      out.maybe_flush();
    }
  } else {
    trace_writer writer(out);
    generate_trace(writer, events, seed);
    writer.flush();
  }
  if (!out.failed()) out.flush();
  if (out.failed()) {
    report(out.failure_message());
    out.abandon();
    return kUsage;
  }
  if (std::string why; !out.commit(why)) {
    report(why);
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
