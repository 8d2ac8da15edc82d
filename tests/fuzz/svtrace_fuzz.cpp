// Fuzzes everything svtrace does with an untrusted trace: the binary reader,
// the text form parser, the conversion between the two, and a walk through
// both trace libraries with decode and print of every event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/host.hpp"
#include "tools/printer.hpp"
#include "tools/trace_file.hpp"
#include "tools/trace_text.hpp"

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

void walk(std::span<const uint8_t> bytes) {
  std::vector<trace_library*> bound;
  for (auto& l : libraries()) bound.push_back(l.get());
  log_sink sink("fuzz", /*quiet=*/true);
  for (auto* l : bound) sink.attach(*l);
  trace_walker walker(bytes, bound, sink);
  std::string record;
  const sv_event_printer printer = make_printer(record);
  walk_event ev;
  while (walker.next(ev)) {
    void* decoded = walker.decode(ev);
    if (decoded != nullptr) {
      record.clear();
      ev.descriptor->print(decoded, &printer);
      walker.release(ev, decoded);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::span<const uint8_t> binary = input;
  trace_writer parsed;
  if (looks_like_text(input)) {
    (void)parse_text(input, parsed);
    binary = parsed.bytes();
    // Whatever the parser accepted, the writer wrote a file its reader takes whole.
    entry_reader reader(binary);
    entry e;
    entry_reader::status s;
    while ((s = reader.next(e)) == entry_reader::status::entry) {}
    check(s == entry_reader::status::end, "the writer's output reads back");
  }
  // The entries before any fault survive a trip through the text form.
  trace_writer again;
  const std::string text = text_of(binary);
  (void)parse_text({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, again);
  entry_reader original(binary), copy(again.bytes());
  entry a, b;
  while (original.next(a) == entry_reader::status::entry) {
    check(copy.next(b) == entry_reader::status::entry, "an entry lost in the text form");
    check(a.kind == b.kind && a.id == b.id && a.timestamp == b.timestamp && a.size == b.size &&
              a.name_length == b.name_length,
          "an entry changed in the text form");
    check(a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0, "a payload changed");
    check(a.name_length == 0 || std::memcmp(a.name, b.name, a.name_length + 1) == 0, "a name changed");
  }
  walk(binary);
  return 0;
}
