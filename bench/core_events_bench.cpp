// Decode + print + release of every core event.
#include "bench/catalogue_bench.hpp"
#include "events/core/pipeline.hpp"
#include "events/core/sockets.hpp"
#include "events/core/stream_controller.hpp"

namespace {

// Initializing this runs the lambda once, registering the benchmarks without any call from main;
// the 0 itself is never read.
const int registered = [] {
  using namespace sv::events::core;
  using group_span = std::span<const sv_event_descriptor>;
  // Benchmarks register in this list's order: pipeline, stream controller, then socket events.
  for (auto group : {group_span(pipeline_events), group_span(stream_controller_events),
                     group_span(socket_events)}) {
    sv::bench::register_decode_print(group);
  }
  return 0;
}();

}  // namespace
