// The module library's catalogue entry point.
#include "events/catalogue.hpp"
#include "events/voruvadada/av_streams.hpp"
#include "events/voruvadada/media_track.hpp"
#include "events/voruvadada/stream_flow.hpp"

// C linkage keeps this name unmangled, so a host can bind it with dlsym as
// zizarurar_register_events_fn.
extern "C" SV_EXPORT void zizarurar_register_events(void* iterator, const char* type_name) noexcept {
  using namespace sv::events::module;
  // All three descriptor arrays go over as one list: media track, stream flow, then audio and
  // video.
  sv::events::register_catalogue(iterator, type_name,
                                 {media_track_events, stream_flow_events, av_stream_events});
}
