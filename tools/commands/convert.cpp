// svtrace convert: between the binary and the text form of a trace, lossless.
#include <optional>

#include "tools/commands/cli.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/input/trace_text.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// The completion string "text|binary" lists the same two values run accepts.
constexpr option_def kConvertOptions[] = {
    {"to", 0, "FORM", "text or binary (default: the other form)", false, "text|binary"},
};

// Every usage error (operand count, missing -o, bad --to, bad --timeout) is thrown before any file
// is touched. The steps after that go in order: refuse a same-file output, create the output, then
// open the input.
int run(const parsed_args& args) {
  if (args.operands().size() != 1)
    throw usage_error{args.operands().empty() ? "missing the input trace" : "more than one input trace"};
  const std::string& input = args.operands().front();
  if (!args.last("output")) throw usage_error{"convert needs -o OUT"};
  const std::string& destination = *args.last("output");
  std::string to;
  if (const auto* form = args.last("to")) {
    if (*form != "text" && *form != "binary") throw usage_error{"--to must be text or binary"};
    to = *form;
  }
  // Without --timeout this stays empty; it is handed to wait_for_writer_at_most as it is.
  std::optional<uint64_t> wait;
  if (const auto* seconds = args.last("timeout")) wait = milliseconds_value(*seconds, "--timeout");
  // The output first: one that cannot be created is refused before the
  // trace is read or waited for.
  if (same_file(input, destination)) {
    report("will not write " + destination + ": it is the trace being read");
    return kUsage;
  }
  output out;
  if (std::string why; !out.open(destination, why)) {
    report(why);
    return kUsage;
  }
  trace_stream in;
  in.wait_for_writer_at_most(wait);
  // When the input cannot be opened, the output already created is abandoned. Environment faults
  // exit with kUsage and any other fault with kBadInput.
  if (auto bad = in.open(input)) {
    out.abandon();
    report(describe(input, *bad));
    return bad->kind == error_kind::environment ? kUsage : kBadInput;
  }
  // Without --to the form flips: binary input gives text and text input gives binary. With --to,
  // the input may be written out in its own form.
  const bool to_text = to.empty() ? !in.is_text() : to == "text";
  // Entries stream from the reader to the writer: any size in bounded
  // memory, and every entry before a fault is converted.
  std::optional<trace_writer> writer;
  if (to_text) {
    out.text() += kTextHeaderLine;
  } else {
    writer.emplace(out);
  }
  entry e;
  trace_stream::status status = trace_stream::status::end;
  // The loop stops at the first write failure or at any status other than entry; status keeps end
  // or error for the check after the loop.
  while (!out.failed() && (status = in.next(e)) == trace_stream::status::entry) {
    if (to_text) {
      append_text_line(out, e);
    } else if (e.kind == entry_kind::id_assignment) {
      writer->assign(e.id, std::string_view(e.name, e.name_length));
    } else {
      writer->event(e.id, e.timestamp, {e.data, e.size});
    }
    out.maybe_flush();
  }
  // The writer is flushed and destroyed before out is flushed, so its buffered entries reach out
  // first.
  if (writer) writer->flush();
  writer.reset();
  if (!out.failed()) out.flush();
  if (out.failed()) {
    report(out.failure_message());
    out.abandon();
    return kUsage;
  }
  // A read fault does not stop the commit: the entries converted before it are kept, and the fault
  // is reported after the output is committed.
  const bool bad = status == trace_stream::status::error;
  if (std::string why; !out.commit(why)) {
    report(why);
    return kUsage;
  }
  if (bad) {
    report(describe(input, in.error()));
    return in.error().kind == error_kind::environment ? kUsage : kBadInput;
  }
  return kOk;
}

}  // namespace

extern const command_def convert_command{
    "convert", "IN", "between the binary and the text form of a trace",
    "Converts a trace between its binary form and its text form (JSON Lines, one entry per line), "
    "losslessly. Without --to, the output takes the form the input does not have.",
    {groups::output, {"conversion", kConvertOptions}, groups::input},
    &run};

}  // namespace svt
