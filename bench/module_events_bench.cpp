// Decode + print + release of every module event.
#include "bench/catalogue_bench.hpp"
#include "events/voruvadada/av_streams.hpp"
#include "events/voruvadada/media_track.hpp"
#include "events/voruvadada/stream_flow.hpp"

namespace {

// Initializing this runs the lambda once, registering the benchmarks without any call from main;
// the 0 itself is never read.
const int registered = [] {
  using namespace sv::events::module;
  using group_span = std::span<const sv_event_descriptor>;
  // Benchmarks register in this list's order: media track, stream flow, then AV stream events.
  for (auto group : {group_span(media_track_events), group_span(stream_flow_events),
                     group_span(av_stream_events)}) {
    sv::bench::register_decode_print(group);
  }
  return 0;
}();

}  // namespace
