/*
 * One handler, shared by three signals, only sets a sig_atomic_t flag that stop_requested reads,
 * and the process keeps running.
 */
#include "tools/support/stop.hpp"

#include <csignal>
#include <initializer_list>

namespace svt {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

}  // namespace

void stop_on_signals() {
  // Zeroed: no flags, so calls the signal interrupts are not restarted.
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace svt
