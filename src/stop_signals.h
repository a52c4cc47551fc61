#pragma once
// Holding off the signals that ask a run to stop while the machine and a
// state file disagree: a register written before its old value is on file,
// or a pool resized before its record says so. A run stopped there by
// SIGTERM (a service stopping), SIGINT (Ctrl-C), SIGHUP (a closed terminal)
// or SIGQUIT would leave that disagreement behind for good; held off, the
// stop waits the few milliseconds until the record is written and then ends
// the run as it asked. SIGKILL cannot be held off: the order of the writes
// is what limits the harm it does.

#include <signal.h>

namespace sorrelkin {

// Blocks SIGTERM, SIGINT, SIGHUP and SIGQUIT for its lifetime, and restores
// the signal mask it found when it ends. A stop signal that arrives
// meanwhile stays pending and is delivered as the mask is restored; the
// program installs no handler for these signals, so the run then ends as
// the signal's default action says. Taken after a state file's lock, so that
// a run still waiting for the lock can be stopped at once.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace sorrelkin
