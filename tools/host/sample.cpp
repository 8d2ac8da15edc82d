/*
 * Generates one event of each type with seed 1, walks them through the given libraries and keeps
 * the first field shape seen for each event name. library_shapes loads the libraries for that walk
 * and keeps them alive until it ends.
 */
#include "tools/host/sample.hpp"

#include <algorithm>
#include <memory>

#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"

namespace svt {

std::vector<event_shape> sample_shapes(const std::vector<trace_library*>& libraries,
                                       std::string& error) {
  trace_writer writer;
  generate_trace(writer, kGeneratedEventTypes, 1);
  log_sink sink("(schema sample)", true);
  for (trace_library* library : libraries) sink.attach(*library);
  std::vector<event_shape> shapes;
  {
    trace_walker walker(writer.bytes(), libraries, sink);
    field_capture capture;
    walk_event ev;
    while (walker.next(ev)) {
      void* record = walker.decode(ev);
      if (record == nullptr) continue;
      capture.clear();
      ev.descriptor->print(record, &capture.printer());
      // The record is released before the capture is checked, so every decoded record is released
      // even when printing failed.
      walker.release(ev, record);
      if (!capture.ok() || ev.name == nullptr) continue;
      const std::string_view name(ev.name);
      if (std::none_of(shapes.begin(), shapes.end(),
                       [&](const event_shape& s) { return s.event_name == name; }))
        shapes.push_back(shape_of(name, capture.fields()));
    }
    if (walker.error()) {
      error = "cannot read the schema sample: " + walker.error()->message;
      return {};
    }
  }
  return shapes;
}

std::vector<event_shape> library_shapes(const std::vector<std::string>& paths, std::string& error) {
  // default_library_paths throws std::runtime_error when the pair cannot be found, and that
  // exception is not caught here.
  const std::vector<std::string> chosen = paths.empty() ? default_library_paths() : paths;
  std::vector<std::unique_ptr<trace_library>> owned;
  std::vector<trace_library*> bound;
  for (const std::string& path : chosen) {
    auto library = load_library(path, error);
    if (!library) {
      if (paths.empty()) error += " (use --library PATH)";
      return {};
    }
    // bound holds non-owning pointers in path order, and owned keeps each library loaded until
    // after sample_shapes returns.
    bound.push_back(library.get());
    owned.push_back(std::move(library));
  }
  return sample_shapes(bound, error);
}

}  // namespace svt
