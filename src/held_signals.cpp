#include "held_signals.h"

#include <initializer_list>

namespace sorrelkin {
namespace {

// The signals held: those that end a process by default, come from outside
// the program, and can be held.
// - SIGHUP, SIGINT, SIGQUIT, SIGTERM: a closed terminal, Ctrl-C, a service
//   stopping.
// - SIGUSR1, SIGUSR2: anything a caller sends, sudo relaying it.
// - SIGALRM, SIGVTALRM, SIGPROF: interval timers, which a caller can set
//   before exec and which go on running in the program.
// - SIGXCPU: the soft CPU-time limit, another limit the caller sets and so
//   can aim like a timer. Unlike SIGXFSZ no call fails for it, so ignoring
//   it would only let the run go on past the limit; held, it ends the run
//   once the window has passed. The hard limit ends the run with SIGKILL,
//   which cannot be held.
// - SIGIO, SIGPWR, SIGSTKFLT: signals the program never uses, sent by
//   someone else.
// - The real-time signals from SIGRTMIN to SIGRTMAX, added when the set is
//   made, as their bounds are known only at run time. The two below
//   SIGRTMIN are the C library's own, which it keeps out of every signal
//   mask; only root may send them to this program, which runs as root.
// Not held:
// - SIGPIPE and SIGXFSZ, ignored for the whole run (ignore_write_signals),
//   so they never end it. A log line written in the window to a reader that
//   has gone is dropped, as any failed log line is; the answer comes after
//   the hold, and its failure to reach a gone reader aborts with a panic
//   message as it should.
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and SIGABRT: a fault of
//   the program itself, which must end it where it happens (the kernel does
//   not let a blocked fault wait anyway).
// - SIGTSTP, SIGTTIN, SIGTTOU: they only pause the run, which keeps its lock
//   and goes on where it stopped.
constexpr int kHeldSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

}  // namespace

void ignore_write_signals() {
  // signal fails only for an invalid signal number or handler.
  for (const int signal : {SIGXFSZ, SIGPIPE}) (void)::signal(signal, SIG_IGN);
}

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kHeldSignals) sigaddset(&held, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&held, signal);
  // sigprocmask fails only for an invalid "how" or set; neither can occur.
  // Blocking changes no disposition: an ignored signal stays ignored, and
  // one blocked before the hold stays blocked after it.
  (void)sigprocmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() {
  // A pending held signal is delivered before this call returns.
  (void)sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace sorrelkin
