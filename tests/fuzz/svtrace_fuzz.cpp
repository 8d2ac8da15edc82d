// Fuzzes everything svtrace does with an untrusted trace: the binary reader,
// the text form parser, the conversion between the two, the streaming reader
// (which must agree with the in-memory readers whatever its read sizes), and
// a walk through both trace libraries with decode and print of every event
// (dump's printer must write what vsnprintf writes), each record's fields
// captured and rendered back (the text must be the printer's), and the
// events laid out as a timeline in both args layouts (each export must parse
// as JSON).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/json_yardstick.hpp"
#include "tests/support/name_book.hpp"
#include "tools/host/host.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/input/trace_text.hpp"
#include "tools/record/printer.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/support/json_text.hpp"
#include "tools/views/trace_event_writer.hpp"

namespace {

using namespace svt;

std::vector<std::unique_ptr<trace_library>>& libraries() {
  static auto loaded = [] {
    std::vector<std::unique_ptr<trace_library>> v;
    for (const char* name : {"/libdovovad-core-trace-consume-buffer.so",
                             "/libdovovad-core-chromebook-trace-consume-buffer.so"}) {
      std::string error;
      auto library = load_library(std::string(SVT_LIBRARY_DIR) + name, error);
      if (!library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
      }
      v.push_back(std::move(library));
    }
    return v;
  }();
  return loaded;
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string text_of(std::span<const uint8_t> binary) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  bool failed = false;
  (void)write_text(binary, f, failed);
  std::fclose(f);
  std::string text(data, size);
  std::free(data);
  return text;
}

// A timeline export of the walked events into a scratch file, read back
// and parsed when the walk ends.
struct export_check {
  explicit export_check(bool lean)
      : path((std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/svtrace_fuzz_" +
             std::to_string(::getpid()) + (lean ? "_lean.json" : "_full.json")) {
    std::string error;
    check(out.open(path, error), "the scratch export opens");
    chrome_options options;
    options.lean_args = lean;
    exporter = std::make_unique<chrome_exporter>(out, options);
  }
  void finish() {
    exporter->finish();
    std::string error;
    check(out.commit(error), "the scratch export is written");
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    check(svt::fuzz::is_json(text), "an export is JSON");
  }
  std::string path;
  output out;
  std::unique_ptr<chrome_exporter> exporter;
};

void walk_events(entry_source& source) {
  std::vector<trace_library*> bound;
  for (auto& l : libraries()) bound.push_back(l.get());
  log_sink sink("fuzz", /*quiet=*/true);
  for (auto* l : bound) sink.attach(*l);
  trace_walker walker(source, bound, sink);
  format_table formats;
  text_block record, rendered, values;
  record.formats = &formats;
  const sv_event_printer printer = make_printer(record);
  std::string yardstick;
  const sv_event_printer by_vsnprintf = make_printer(yardstick, /*baseline=*/true);
  testing::name_book names;
  export_check lean(true), full(false);
  {
    field_capture capture;  // gone before finish(): spans still open hold their leaves
    std::vector<record_leaf> leaves, by_values;
    std::string compact;
    walk_event ev;
    while (walker.next(ev)) {
      void* decoded = walker.decode(ev);
      name_info& name = names(ev.name);
      if (decoded == nullptr) {
        lean.exporter->add(name, ev, nullptr, {}, "decode failed");
        full.exporter->add(name, ev, nullptr, {}, "decode failed");
        continue;
      }
      record.clear();
      ev.descriptor->print(decoded, &printer);
      yardstick.clear();
      ev.descriptor->print(decoded, &by_vsnprintf);
      check(record.view() == yardstick, "the printer writes what vsnprintf writes");
      capture.clear();
      ev.descriptor->print(decoded, &capture.printer());
      walker.release(ev, decoded);
      rendered.clear();
      if (capture.render(rendered)) check(rendered.view() == record.view(), "a rendered record is its printed text");
      compact.clear();
      append_compact_json(compact, record.view());
      rendered.clear();
      if (capture.render(rendered, true)) check(rendered.view() == compact, "a compact record is its compacted text");
      if (capture.leaves(compact, leaves, true) && capture.value_leaves(values, by_values)) {
        check(leaves.size() == by_values.size(), "the values tell as many leaves as the text");
        for (std::size_t i = 0; i < leaves.size(); ++i)
          check(leaves[i].path == by_values[i].path &&
                    compact.substr(leaves[i].begin, leaves[i].size) ==
                        values.view().substr(by_values[i].begin, by_values[i].size),
                "the values tell the text's leaves");
      }
      lean.exporter->add(name, ev, &capture, record.view());
      full.exporter->add(name, ev, &capture, record.view());
    }
  }
  lean.finish();
  full.finish();
}

bool same_entry(const entry& a, const entry& b) {
  return a.kind == b.kind && a.id == b.id && a.timestamp == b.timestamp && a.size == b.size &&
         a.name_length == b.name_length && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0) &&
         (a.name_length == 0 || std::memcmp(a.name, b.name, a.name_length + 1) == 0);
}

// The streaming reader, with read sizes taken from the input itself, gives
// the entries of the in-memory readers and fails exactly when they do.
void stream_agrees(std::span<const uint8_t> input, std::span<const uint8_t> binary, bool text,
                   std::optional<input_error> text_fault) {
  const std::size_t chunk = input.empty() ? 1 : 1 + input[input.size() / 2] % 64;
  for (const bool as_file : {false, true}) {
    trace_stream stream;
    const auto opened = stream.open_memory(input, chunk, as_file);
    if (input.empty() || (!text && check_header(input))) {
      check(opened.has_value(), "a bad header is refused at open");
      continue;
    }
    check(!opened, "a good header opens");
    check(stream.is_text() == text, "the form is told alike");
    // A text trace's sizes are its payloads': none can have grown.
    entry_reader reader(binary, !text);
    entry a, b;
    entry_source::status s;
    while ((s = stream.next(a)) == entry_source::status::entry) {
      check(reader.next(b) == entry_source::status::entry, "the stream gives an extra entry");
      check(same_entry(a, b), "the stream changes an entry");
    }
    const bool reader_failed = reader.next(b) == entry_source::status::error;
    if (text) {
      check((s == entry_source::status::error) == text_fault.has_value(), "text faults agree");
      if (text_fault) check(stream.error().line == text_fault->line, "text fault lines agree");
    } else {
      check((s == entry_source::status::error) == reader_failed, "binary faults agree");
      if (reader_failed) check(stream.error().offset == reader.error().offset, "fault offsets agree");
    }
  }
}

// Reading past damage (--keep-going), binary inputs: whatever the read sizes,
// the same entries and stretches; the entries before the first fault are the
// in-memory reader's; stretches are ordered, apart, between entries and add
// up to the count; every entry handed out decodes where it is said to lie;
// the walk ends only at the input's end.
void resync_agrees(std::span<const uint8_t> input) {
  struct read {
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // offset, size
    std::vector<skipped_stretch> stretches;
    uint64_t skipped_bytes = 0;
  };
  read reads[2];
  const std::size_t chunks[2] = {SIZE_MAX, input.empty() ? std::size_t{1} : std::size_t{1} + input[0] % 97u};
  for (int i = 0; i < 2; ++i) {
    trace_stream stream;
    stream.set_keep_going(true);
    if (stream.open_memory(input, chunks[i], i == 0)) return;
    entry e;
    entry_source::status s;
    while ((s = stream.next(e)) == entry_source::status::entry)
      reads[i].entries.emplace_back(e.offset, entry_size(e));
    check(s == entry_source::status::end, "reading past damage ends at the end");
    check(stream.position() == input.size(), "reading past damage reads everything");
    reads[i].stretches = stream.skipped();
    reads[i].skipped_bytes = stream.skipped_bytes();
    check(stream.skipped_stretches() == stream.skipped().size(), "few inputs have 100 stretches");
  }
  check(reads[0].entries == reads[1].entries, "read sizes change the entries read past damage");
  check(reads[0].stretches.size() == reads[1].stretches.size(), "read sizes change the stretches");
  uint64_t total = 0, at = kHeaderSize;
  std::size_t next_stretch = 0;
  entry_reader reader(input);
  for (const auto& [offset, size] : reads[0].entries) {
    while (next_stretch < reads[0].stretches.size() && reads[0].stretches[next_stretch].begin == at) {
      const skipped_stretch& stretch = reads[0].stretches[next_stretch++];
      check(stretch.end > stretch.begin, "an empty stretch");
      check(stretch.begin == reads[1].stretches[next_stretch - 1].begin &&
                stretch.end == reads[1].stretches[next_stretch - 1].end,
            "read sizes move a stretch");
      total += stretch.end - stretch.begin;
      at = stretch.end;
    }
    check(offset == at, "entries and stretches do not tile the input");
    entry e, f;
    uint64_t need = 0;
    input_error bad;
    check(decode_entry(input.data() + offset, input.size() - offset, input.size() - offset, offset,
                       e, need, &bad) == decode_status::entry &&
              entry_size(e) == size,
          "an entry read past damage does not decode where it lies");
    if (next_stretch == 0) {
      check(reader.next(f) == entry_source::status::entry && same_entry(e, f),
            "the entries before the damage differ");
    }
    at += size;
  }
  for (; next_stretch < reads[0].stretches.size(); ++next_stretch) {
    check(reads[0].stretches[next_stretch].begin == at, "a stretch at the end does not follow");
    total += reads[0].stretches[next_stretch].end - at;
    at = reads[0].stretches[next_stretch].end;
  }
  check(at == input.size(), "entries and stretches stop short of the end");
  check(total == reads[0].skipped_bytes && total == reads[1].skipped_bytes, "skipped bytes do not add up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::span<const uint8_t> binary = input;
  trace_writer parsed;
  const bool is_text = !input.empty() && looks_like_text(input);
  std::optional<input_error> text_fault;
  if (is_text) {
    text_fault = parse_text(input, parsed);
    binary = parsed.bytes();
    // Whatever the parser accepted, the writer wrote a file its reader takes whole.
    entry_reader reader(binary, false);
    entry e;
    entry_reader::status s;
    while ((s = reader.next(e)) == entry_reader::status::entry) {}
    check(s == entry_reader::status::end, "the writer's output reads back");
  }
  // The entries before any fault survive a trip through the text form.
  trace_writer again;
  const std::string text = text_of(binary);
  (void)parse_text({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, again);
  entry_reader original(binary, !is_text), copy(again.bytes(), false);
  entry a, b;
  while (original.next(a) == entry_reader::status::entry) {
    check(copy.next(b) == entry_reader::status::entry, "an entry lost in the text form");
    check(a.kind == b.kind && a.id == b.id && a.timestamp == b.timestamp && a.size == b.size &&
              a.name_length == b.name_length,
          "an entry changed in the text form");
    check(a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0, "a payload changed");
    check(a.name_length == 0 || std::memcmp(a.name, b.name, a.name_length + 1) == 0, "a name changed");
  }
  stream_agrees(input, binary, is_text, text_fault);
  if (!is_text) resync_agrees(input);
  trace_stream stream;
  if (!stream.open_memory(input, 1 + size % 29)) walk_events(stream);
  entry_reader in_memory(binary, !is_text);
  walk_events(in_memory);
  return 0;
}
