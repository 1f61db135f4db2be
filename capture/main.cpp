// The capture program `vistrel`: builds this platform's services and runs the entry. Its parent
// talks to it only through standard input and output (the capture stream).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/core/entry.h"
#include "capture/core/io.h"
#include "capture/platform/linux/sim_platform.h"
#include "common/exit.h"

namespace {

// An ignored or blocked SIGPIPE survives exec, and the main program ignores it. A capture program
// whose parent stopped reading must end at its next write, so the default comes back first.
void restore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// SIGINT has its default disposition until record mode routes it to the main loop, so the one-shot
// modes and "--once" end at once. An ignored SIGINT survives exec (a shell's background job has
// one), and the parent's stop would then wait for its kill instead.
void restore_sigint() {
  ::signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Reached only if a write still saw EPIPE: end the way the default broken-pipe handling does.
void end_for_broken_pipe() {
  restore_sigpipe();
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

}  // namespace

int main(int argc, char** argv) {
  restore_sigpipe();
  restore_sigint();
  std::vector<std::string> args(argv, argv + argc);
  auto platform = vistrel::sim::SimPlatform::from_environment();
  if (!platform) {
    (void)vistrel::io::write_all(STDERR_FILENO, "vistrel: " + platform.error() + "\n");
    ordovane::program_exit::finish(2);
  }
  vistrel::StandardStreams io;
  io.on_broken_pipe = end_for_broken_pipe;
  // The screenshot worker may still be stuck in a capture: no static destructor may run under it.
  ordovane::program_exit::finish(vistrel::vistrel_main(args, (*platform)->platform(), io));
}
