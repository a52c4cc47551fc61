#pragma once
// Keeping the machine and the state files together against what a caller
// can set before it runs the program. A run that ends while a register is
// written before its old value is on file, or a pool resized before its
// record says so, leaves that disagreement behind for good. The caller
// (through sudo, which relays what it is sent, or a timer that survives
// exec) can send any signal at any moment, and can set a file-size limit
// that a state file's write exceeds.

#include <signal.h>

namespace sorrelkin {

// Sets SIGXFSZ and SIGPIPE to be ignored for the whole run, so that a write
// past the file-size limit fails with EFBIG, and a write to a reader that
// has gone fails with EPIPE, and each takes its write's failure path instead
// of ending the run. Called once, at start-up.
void ignore_write_signals();

// Holds, for its lifetime, every signal that ends a process by default and
// can be held: a caller's signal that arrives meanwhile stays pending and is
// delivered as the hold ends, and the run then ends as its default action
// says (the program installs no handler). A signal that the run inherited
// as ignored stays ignored. Taken right after a state file's lock, so that a
// run still waiting for the lock can be stopped at once, and ended before
// the answer is printed, so that a held signal ends the run without one.
//
// SIGKILL and SIGSTOP cannot be held: the order of the writes is what limits
// the harm of SIGKILL, and SIGSTOP only pauses the run.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace sorrelkin
