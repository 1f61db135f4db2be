// A fake parent of the capture program for tests: starts `vistrel` (built next to the test) as a
// `process::Child` with pipes on its standard input, output and error, reads its frames, answers
// each "permit" from a script, and records every message, the standard-error text and the exit
// status. It is a reader of its own, so the capture program's tests do not lean on the main
// program's reader.
//
// The frame reader (`serve`) also works over plain descriptors, so a test can put it opposite an
// in-process CaptureStream. Header-only; one run at a time per thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/capture_framing.h"
#include "common/json.h"
#include "common/process.h"

namespace ordovane::testing {

struct ParentMessage {
  json::Value message;
  std::string payload;
  std::string json_text;  // as it arrived, escapes included

  std::string type() const {
    auto it = message.find("type");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

// How the parent answers permit questions: `replies` in order, then `then` for every later one.
// A reply is the byte to write, or kCloseInput to close the child's standard input instead.
struct PermitScript {
  static constexpr int kCloseInput = -1;
  std::vector<int> replies;
  int then = 1;

  static PermitScript always(int byte) { return PermitScript{{}, byte}; }
  static PermitScript sequence(std::vector<int> replies, int then = 1) { return PermitScript{std::move(replies), then}; }
  static PermitScript close_input() { return PermitScript{{}, kCloseInput}; }

  int reply(size_t index) const { return index < replies.size() ? replies[index] : then; }
};

struct ServeOptions {
  PermitScript permits = PermitScript::always(1);
  // Called with each message after it is answered; returning true ends reading at once.
  std::function<bool(const ParentMessage&)> on_message;
  std::chrono::milliseconds timeout{20000};
};

struct ServeResult {
  std::vector<ParentMessage> messages;  // every frame, permit questions included
  std::string error;                    // why reading stopped before a clean end of stream
  bool timed_out = false;
  size_t permits = 0;

  std::vector<ParentMessage> of_type(const std::string& type) const {
    std::vector<ParentMessage> out;
    for (const auto& m : messages) {
      if (m.type() == type) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.type());
    return out;
  }
};

namespace vistrel_parent_detail {

using Clock = std::chrono::steady_clock;

// Reads exactly `n` bytes; false at end of input, on an error or after the deadline.
inline bool read_exact(int fd, std::string& out, size_t n, Clock::time_point deadline, bool& timed_out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t k = ::read(fd, out.data() + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace vistrel_parent_detail

// Reads frames from `output_fd` until the stream ends, answering permits on `input_fd` (which it
// closes when the script says so; pass -1 to answer nothing). Owns neither descriptor otherwise.
inline ServeResult serve(int output_fd, int& input_fd, const ServeOptions& options) {
  using namespace vistrel_parent_detail;
  ServeResult result;
  const auto deadline = Clock::now() + options.timeout;
  while (true) {
    std::string header;
    if (!read_exact(output_fd, header, capture_framing::kHeaderLength, deadline, result.timed_out)) {
      if (!header.empty() && header.size() == capture_framing::kHeaderLength && result.timed_out) {
        result.error = "timed out";
      }
      break;
    }
    const auto lengths = capture_framing::decode_header(header);
    const uint32_t json_length = lengths->json_length;
    const uint32_t payload_length = lengths->payload_length;
    ParentMessage m;
    if (!read_exact(output_fd, m.json_text, json_length, deadline, result.timed_out) ||
        !read_exact(output_fd, m.payload, payload_length, deadline, result.timed_out)) {
      result.error = result.timed_out ? "timed out" : "torn frame";
      break;
    }
    auto parsed = json::parse(m.json_text);
    if (!parsed) {
      result.error = "invalid JSON: " + parsed.error();
      break;
    }
    m.message = std::move(*parsed);
    if (m.type() == "permit") {
      const int reply = options.permits.reply(result.permits++);
      if (reply == PermitScript::kCloseInput) {
        if (input_fd >= 0) ::close(input_fd);
        input_fd = -1;
      } else if (input_fd >= 0) {
        const char byte = static_cast<char>(reply);
        (void)!::write(input_fd, &byte, 1);
      }
    }
    result.messages.push_back(std::move(m));
    if (options.on_message && options.on_message(result.messages.back())) break;
  }
  return result;
}

struct ParentOptions {
  std::vector<std::string> args;                            // after the program's name
  std::vector<std::pair<std::string, std::string>> env;     // added to (or replacing in) the environment
  ServeOptions serve;
  // Send SIGINT to the child once, right after this message has been answered.
  std::function<bool(const ParentMessage&)> interrupt_when;
  // Send SIGINT to the child once, as soon as its standard error holds this text (the start banner
  // tells that the child routes SIGINT to its loop). Empty: never.
  std::string interrupt_on_stderr;
  // Close the reading end of the child's output before reading anything; the child then meets a
  // broken pipe at its next write.
  bool close_output_at_start = false;
};

struct ParentRun : ServeResult {
  std::string err;         // the child's standard error
  int wait_status = 0;
  bool killed = false;     // the harness had to kill it

  bool exited_with(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
  bool signaled_with(int signal) const { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal; }
};

inline std::filesystem::path vistrel_path() {
  auto dir = process::executable_dir();
  return (dir ? *dir : std::filesystem::path(".")) / "vistrel";
}

// Starts `vistrel`, serves its stream to the end and reaps it. SIGPIPE stays as the test process
// has it (the main program ignores it, and so should a test that copies the parent's conditions).
inline ParentRun run_vistrel(const ParentOptions& options) {
  using namespace vistrel_parent_detail;
  ParentRun run;
  process::ChildOptions child_options;
  child_options.env = options.env;
  auto started = process::Child::start(vistrel_path().string(), options.args, child_options);
  if (!started) {
    run.error = started.error().text;
    return run;
  }
  process::Child& child = *started;

  std::thread drain([&run, &options, &child, fd = child.err().get()] {
    char buffer[4096];
    ssize_t n;
    bool interrupted = false;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      run.err.append(buffer, static_cast<size_t>(n));
      if (!interrupted && !options.interrupt_on_stderr.empty() &&
          run.err.find(options.interrupt_on_stderr) != std::string::npos) {
        interrupted = true;
        (void)child.signal(SIGINT);
      }
    }
  });

  if (options.close_output_at_start) {
    child.out().reset();
  } else {
    ServeOptions serve_options = options.serve;
    bool interrupted = false;
    serve_options.on_message = [&](const ParentMessage& m) {
      if (!interrupted && options.interrupt_when && options.interrupt_when(m)) {
        interrupted = true;
        (void)child.signal(SIGINT);
      }
      return options.serve.on_message ? options.serve.on_message(m) : false;
    };
    int input_fd = child.in().get();
    static_cast<ServeResult&>(run) = serve(child.out().get(), input_fd, serve_options);
    if (input_fd < 0) (void)child.in().release();  // `serve` closed it, as its script said
    child.out().reset();
  }

  if (!child.wait_for(options.serve.timeout)) {
    child.kill();
    run.killed = true;
  }
  run.wait_status = child.status().value_or(0);
  child.in().reset();
  drain.join();
  return run;
}

}  // namespace ordovane::testing
