// The one loop that loads a trace into tables, whatever the backend.
#pragma once

#include <csignal>
#include <string>

#include "tools/sql/table_sink.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

// Walks the selected events of the opened walk `w` into `sink` (the calls
// and their order are table_sink.hpp's). True when the sink took the trace
// whole, up to its fault if it has one. False with `error` set when the sink
// failed or `interrupted` (polled every few thousand events; may be null)
// turned nonzero, in which case `error` is "interrupted"; the walk is then
// stopped and the sink has aborted the file. The caller finishes the walk.
// An exception (out of memory) leaves it after the same stop and abort.
bool load_trace(walk& w, table_sink& sink, const volatile std::sig_atomic_t* interrupted,
                std::string& error);

}  // namespace svt
