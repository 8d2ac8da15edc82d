// The shapes of the event types the libraries decode, learnt by printing one
// generated record of each through them, so that no schema is written by hand.
#pragma once

#include <string>
#include <vector>

#include "tools/record/shape.hpp"

namespace svt {

struct trace_library;

// Prints one generated record of every event type through `libraries` and
// keeps their shapes, in registration order. An event type that the libraries
// do not decode is left out. Empty with `error` set when the sample itself
// could not be walked.
std::vector<event_shape> sample_shapes(const std::vector<trace_library*>& libraries,
                                       std::string& error);

// The same for the libraries at `paths` (the default pair when empty), loaded
// for the sample and let go after it. Empty with `error` set when a library
// cannot be loaded or the sample cannot be walked.
std::vector<event_shape> library_shapes(const std::vector<std::string>& paths, std::string& error);

}  // namespace svt
