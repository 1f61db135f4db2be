// Fake `ordovane-helper`: answers each subcommand from a script, so tests and benchmarks can play
// every behaviour of the real outside helper, good and bad.
//
// The script is a JSON file named by the environment variable ORDOVANE_FAKE_HELPER_SCRIPT. It is read
// anew on every run, so a test changes the next answer by rewriting the file. Its top-level keys are
// subcommands (the first argument: "context", "classify", "ocr", …); "*" answers any subcommand that
// has no key of its own, and "{subcommand} {argument}" (one space) answers that subcommand with that
// second argument before the subcommand's own key ("icon com.example.mail"). Each value is an
// object with these keys, all optional:
//
//   "stdout"     text written to standard output; every "${pid}" in it becomes this process's id
//   "stdoutHex"  raw bytes, as hexadecimal digits, written after "stdout" (for invalid UTF-8)
//   "padStdout"  that many blanks written after the standard output (a huge answer)
//   "stderr"     text written to standard error
//   "padStderr"  that many "x" bytes written to standard error before anything else
//   "readStdin"  false: do not read standard input at all (default true: read it to its end first)
//   "sleepMs"    sleep this long after reading the input, before answering
//   "record"     a file to which one JSON line is appended per run:
//                {"pid":N,"args":[…],"stdinPipe":true|false,"stdin":"…"|null,"environment":[…]}
//                "stdinPipe" tells whether standard input was a pipe (not the null device);
//                "stdin" is what was read, null when "readStdin" is false; "environment" lists
//                the names of the variables it was started with
//   "exit"       exit status (default 0)
//   "signal"     after answering, kill itself with this signal number instead of exiting
//                (use SIGKILL or SIGTERM: sanitizers catch the fault signals)
//
// A missing variable, an unreadable script or no entry for the subcommand ends the fake with status
// 97 and a line on standard error starting "fake helper:".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kScriptError = 97;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "fake helper: " << message << std::endl;
  std::_Exit(kScriptError);
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; nothing more to say
    }
    done += static_cast<size_t>(put);
  }
}

std::string read_all_stdin() {
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      data.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return data;
    }
  }
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) die("stdoutHex needs an even number of digits");
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string replace_pid(std::string text) {
  const std::string marker = "${pid}";
  const std::string pid = std::to_string(::getpid());
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + pid.size())) {
    text.replace(at, marker.size(), pid);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("ORDOVANE_FAKE_HELPER_SCRIPT");
  if (script_path == nullptr) die("ORDOVANE_FAKE_HELPER_SCRIPT is not set");
  std::ifstream in(script_path, std::ios::binary);
  if (!in) die(std::string("cannot read ") + script_path);
  std::stringstream content;
  content << in.rdbuf();

  nlohmann::json script;
  try {
    script = nlohmann::json::parse(content.str());
  } catch (const std::exception& e) {
    die(std::string("bad script: ") + e.what());
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string subcommand = args.empty() ? "" : args.front();
  const std::string with_argument = args.size() < 2 ? std::string() : subcommand + " " + args[1];
  const nlohmann::json* entry = nullptr;
  if (!with_argument.empty() && script.contains(with_argument)) {
    entry = &script[with_argument];
  } else if (script.contains(subcommand)) {
    entry = &script[subcommand];
  } else if (script.contains("*")) {
    entry = &script["*"];
  } else {
    die("no answer for subcommand \"" + subcommand + "\"");
  }
  const nlohmann::json& e = *entry;

  try {
    struct stat info;
    const bool stdin_pipe = ::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
    nlohmann::json received = nullptr;
    if (e.value("readStdin", true)) received = read_all_stdin();

    if (e.contains("record")) {
      nlohmann::json names = nlohmann::json::array();
      for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        names.push_back(entry.substr(0, entry.find('=')));
      }
      nlohmann::json line = {{"pid", ::getpid()}, {"args", args},     {"stdinPipe", stdin_pipe},
                             {"stdin", received}, {"environment", names}};
      const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      const std::string record = e["record"].get<std::string>();
      int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) die("cannot open the record file " + record);
      write_all(fd, text);  // one append per run, so concurrent runs never interleave
      ::close(fd);
    }

    if (e.contains("sleepMs")) std::this_thread::sleep_for(std::chrono::milliseconds(e["sleepMs"].get<int64_t>()));

    if (e.contains("padStderr")) write_all(STDERR_FILENO, std::string(e["padStderr"].get<size_t>(), 'x'));
    if (e.contains("stderr")) write_all(STDERR_FILENO, e["stderr"].get<std::string>());
    std::string out = replace_pid(e.value("stdout", std::string()));
    if (e.contains("stdoutHex")) out += from_hex(e["stdoutHex"].get<std::string>());
    if (e.contains("padStdout")) out.append(e["padStdout"].get<size_t>(), ' ');
    write_all(STDOUT_FILENO, out);

    if (e.contains("signal")) {
      ::kill(::getpid(), e["signal"].get<int>());
      die("still alive after the signal");
    }
    return e.value("exit", 0);
  } catch (const std::exception& ex) {
    die(std::string("bad entry for \"") + subcommand + "\": " + ex.what());
  }
}
