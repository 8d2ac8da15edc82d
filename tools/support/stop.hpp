// A request to stop reading early and finish normally: a command that
// follows a growing trace runs until the user interrupts it, and then writes
// out everything it has read, as `tail -f | tool` users expect.
//
// Threads:    the flag is set from a signal handler and read from any thread.
#pragma once

namespace svt {

// From now on SIGINT, SIGTERM and SIGHUP set the stop flag instead of ending
// the process; blocking waits that check the flag wake within their poll
// interval (a signal also interrupts poll(2) on the thread it lands on).
void stop_on_signals();
// True once such a signal has arrived.
bool stop_requested();

}  // namespace svt
