// Decode + print + release of every core event.
#include "bench/catalogue_bench.hpp"
#include "events/core/pipeline.hpp"

namespace {

const int registered = [] {
  using namespace sv::events::core;
  for (auto group : {std::span<const sv_event_descriptor>(pipeline_events)}) {
    sv::bench::register_decode_print(group);
  }
  return 0;
}();

}  // namespace
