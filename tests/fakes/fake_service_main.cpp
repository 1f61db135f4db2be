// ordovane-fake-service [--script FILE] [--record FILE] [--keep DIR]
//
// Runs the fake organisation service on 127.0.0.1 with an ephemeral port and prints the port, one
// line, on standard output. Answers from the script file (see `fakes::parse_script`) and appends
// every request to the record file as it arrives. With --keep it is a local development service:
// the device connection is approved at once (the built-in answers), and what it accepted (work
// events, heartbeats, device connections, trace sessions with their frames, chunks and manifests)
// lands below DIR as files a person can read (see `fakes::FakeService::Options::keep_dir`). Runs until SIGINT or SIGTERM, or, when its
// standard input is a pipe or a socket (as Node's child processes get), until that input ends, so a
// test that dies takes the fake with it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/process.h"
#include "fakes/fake_service.h"

namespace {

int usage() {
  std::fputs("usage: ordovane-fake-service [--script FILE] [--record FILE] [--keep DIR]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordovane;
  process::ignore_sigpipe();

  std::optional<std::string> script_path;
  fakes::FakeService::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--script") {
      script_path = argv[++i];
    } else if (arg == "--record") {
      options.record_file = argv[++i];
    } else if (arg == "--keep") {
      options.keep_dir = argv[++i];
    } else {
      return usage();
    }
  }

  fakes::Script script;
  if (script_path) {
    auto text = files::read_all(*script_path);
    auto parsed = text ? fakes::parse_script(*text) : Result<fakes::Script>(fail(text.error()));
    if (!parsed) {
      std::fprintf(stderr, "ordovane-fake-service: script %s: %s\n", script_path->c_str(), parsed.error().c_str());
      return 2;
    }
    script = std::move(*parsed);
  }

  // Blocked before the server's threads start, so they inherit the mask and only signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("ordovane-fake-service: signalfd");
    return 1;
  }

  try {
    fakes::FakeService service(std::move(script), options);
    std::printf("%d\n", service.port());
    std::fflush(stdout);

    struct stat st {};
    const bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
      int ready = ::poll(fds, watch_stdin ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[0].revents & POLLIN) != 0) break;
      if (watch_stdin && fds[1].revents != 0) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
    service.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordovane-fake-service: %s\n", e.what());
    return 1;
  }
  ::close(signal_fd);
  return 0;
}
