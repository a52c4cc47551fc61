#include "stop_signals.h"

#include <initializer_list>

namespace sorrelkin {

StopSignalsHeld::StopSignalsHeld() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int stop : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, stop);
  // sigprocmask fails only for an invalid "how" or set; neither can occur.
  (void)sigprocmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
  // A pending stop signal is delivered before this call returns.
  (void)sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace sorrelkin
