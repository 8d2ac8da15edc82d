// svtrace convert: between the binary and the text form of a trace, lossless.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/cli.hpp"
#include "tools/trace_file.hpp"
#include "tools/trace_text.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

// Converts a trace between its binary and text forms, picking the direction from the input's own
// content unless --to names one. run checks the operands, maps the input, and opens the output,
// where "-" means standard output. It then takes one of four paths: text parsed into a
// trace_writer, binary printed as text, binary rejected at its header, or binary re-encoded entry
// by entry. A write failure is checked before an input fault, so when both happen the exit code is
// kUsage.
constexpr option_def kConvertOptions[] = {
    {"to", 0, "FORM", "text or binary (default: the other form)", false, "text|binary"},
};

int run(const parsed_args& args) {
  // Exactly one operand is accepted; zero operands and two or more each get their own message.
  if (args.operands().size() != 1)
    throw usage_error{args.operands().empty() ? "missing the input trace" : "more than one input trace"};
  const std::string& input = args.operands().front();
  if (!args.last("output")) throw usage_error{"convert needs -o OUT"};
  const std::string& output = *args.last("output");
  std::string to;
  if (const auto* form = args.last("to")) {
    if (*form != "text" && *form != "binary") throw usage_error{"--to must be text or binary"};
    to = *form;
  }
  input_error error;
  trace_mapping mapping;
  if (!mapping.open(input, error)) {
    report(describe(input, error));
    return kBadInput;
  }
  const auto bytes = mapping.bytes();
  const bool input_is_text = looks_like_text(bytes);
  // Example: a binary input without --to gives to_text true, while --to binary on a binary input
  // takes the binary-to-binary copy below.
  const bool to_text = to.empty() ? !input_is_text : to == "text";
  std::FILE* out = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    report("cannot create " + output + ": " + std::strerror(errno));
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
      // A fault found while printing is kept only when parsing found none, so the earlier fault is
      // the one reported.
      if (auto more = write_text(writer.bytes(), out, write_failed); more && !bad) bad = more;
    } else {
      write_failed = !writer.flush();
    }
  } else if (to_text) {
    bad = write_text(bytes, out, write_failed);
  } else if (auto header = check_header(bytes)) {
    bad = header;
  } else {
    trace_writer writer(out);
    entry_reader reader(bytes);
    entry e;
    entry_reader::status status;
    // The loop stops at the end or at an error; entries read before an error are still written.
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
  if (out != stdout && std::fclose(out) != 0) write_failed = true;
  if (write_failed) {
    report("cannot write " + output);
    return kUsage;
  }
  if (bad) {
    report(describe(input, *bad));
    return kBadInput;
  }
  return kOk;
}

}  // namespace

extern const command_def convert_command{
    "convert", "IN", "between the binary and the text form of a trace",
    "Converts a trace between its binary form and its text form (JSON Lines, one entry per line), "
    "losslessly. Without --to, the output takes the form the input does not have.",
    {groups::output, {"conversion", kConvertOptions}},
    &run};

}  // namespace svt
