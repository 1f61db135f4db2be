// The mutation driver every fuzz target links: it runs the target once on each seed and regression
// input, then on mutations of them (bit flips, byte inserts and deletes, copies, splices, interesting
// values and numbers, dictionary tokens) for a fixed number of executions or a time, from a seeded
// random source, so a run is repeatable. The sanitizers catch the crashes; an input that crashes,
// aborts (a broken invariant, an exception nobody caught) or hangs is written to the findings folder
// before the process ends.
//
// When the code under test is compiled with -fsanitize-coverage=trace-pc (the ORDOVANE_FUZZ_COVERAGE
// build), the driver receives a call per basic block and keeps every mutation that reached a new
// edge (or a new count bucket of one) as a further input to mutate. Without it the driver mutates
// the seeds blindly, which is what the short runs in the tests do.
//
// This file itself must be compiled without coverage instrumentation.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;

// ---- Coverage ------------------------------------------------------------------------------------

namespace {

constexpr size_t kMapSize = 1 << 16;
unsigned char g_map[kMapSize];
uintptr_t g_previous = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // An edge is the pair of blocks, as in AFL: the previous block shifted, so A→B and B→A differ.
  const size_t at = (pc ^ g_previous) & (kMapSize - 1);
  if (g_map[at] != 0xff) ++g_map[at];
  g_previous = pc >> 1;
}

namespace {

// ---- Crash capture -------------------------------------------------------------------------------

// The input being run and where it goes when the process dies; plain globals because the signal
// handler and the sanitizer's death callback read them.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
char g_findings[4096] = "fuzz-findings";
char g_program[256] = "fuzz";
uint64_t g_executions = 0;

void write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

uint64_t fnv1a(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Async-signal-safe: no allocation, no stdio.
void save_current(const char* kind) {
  if (g_current == nullptr) return;
  ::mkdir(g_findings, 0755);
  char path[4096 + 64];
  const uint64_t h = fnv1a(g_current, g_current_size);
  char hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xf];
  hex[16] = '\0';
  size_t n = 0;
  for (const char* part : {static_cast<const char*>(g_findings), "/", kind, "-", static_cast<const char*>(g_program), "-",
                           static_cast<const char*>(hex)}) {
    size_t len = std::strlen(part);
    if (n + len >= sizeof(path)) return;
    std::memcpy(path + n, part, len);
    n += len;
  }
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, g_current, g_current_size);
  ::close(fd);
  char count[24];
  size_t digits = 0;
  for (uint64_t n = g_executions; digits == 0 || n > 0; n /= 10) count[digits++] = static_cast<char>('0' + n % 10);
  std::reverse(count, count + digits);
  count[digits] = '\0';
  write_text(2, "fuzz: the failing input (execution ");
  write_text(2, count);
  write_text(2, ") is in ");
  write_text(2, path);
  write_text(2, "\n");
  g_current = nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's report of a fault ends the process through this callback, which only a build with
// AddressSanitizer has.
void on_death() { save_current("crash"); }
#endif

void on_abort(int sig) {
  save_current("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_alarm(int) {
  write_text(2, "fuzz: an input ran longer than the time-out\n");
  save_current("timeout");
  ::_exit(70);
}

// ---- Inputs --------------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

bool read_file(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Every regular file below `path` (or `path` itself), in name order so runs repeat.
void collect(const fs::path& path, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
    return;
  }
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
}

// A dictionary in the AFL/libFuzzer form: one `name="value"` or `"value"` a line, with \\, \" and
// \xNN escapes; blank lines and lines starting with '#' are skipped.
bool read_dictionary(const fs::path& path, std::vector<std::string>& tokens) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find('"');
    auto last = line.rfind('"');
    if (line.empty() || line[0] == '#' || first == std::string::npos || last == first) continue;
    std::string_view raw(line.data() + first + 1, last - first - 1);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        token += raw[i];
      } else if (raw[i + 1] == 'x' && i + 3 < raw.size()) {
        token += static_cast<char>(std::stoi(std::string(raw.substr(i + 2, 2)), nullptr, 16));
        i += 3;
      } else {
        token += raw[++i];
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return true;
}

// Tokens every target's inputs are built of: all of them read JSON or framed binary.
const std::vector<std::string> kBuiltinTokens = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "null", "true", "false", "0", "-1", "1e309", "-0", "0.5", "1E-400",
    "9223372036854775807", "-9223372036854775808", "18446744073709551615", "18446744073709551616", "4294967296",
    "\\u0000", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\"\"", "{}", "[]", "\xc3\xa9", "\xed\xa0\x80", "\xff",
    "\xf4\x90\x80\x80", "\xe2\x80\xa8", "\n", "\r\n", " ", "\t", "\x00", "://", "@", "www.", "%00"};

const std::vector<std::string> kNumbers = {"0", "1", "-1", "255", "256", "65535", "65536", "2147483647", "-2147483648",
                                           "4294967295", "4294967296", "9223372036854775807", "-9223372036854775808",
                                           "18446744073709551615", "1e308", "1e309", "-1e309", "0.0000001", "1.5",
                                           "-0", "1e-400", "00", "01", "86400000", "253402300799999"};

const std::vector<uint32_t> kInteresting = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000,
                                            0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 8, 16, 32, 64, 1024,
                                            65536, 65537, 2097152, 2097153, 8388608, 8388609};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len, std::vector<std::string> tokens)
      : rng_(seed), max_len_(max_len), tokens_(std::move(tokens)) {}

  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& pool) {
    Bytes out = base;
    // Mostly one or two changes, sometimes a burst of up to eight.
    const size_t rounds = below(4) == 0 ? 1 + below(8) : 1 + below(2);
    for (size_t i = 0; i < rounds; ++i) step(out, pool);
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

 private:
  void insert(Bytes& b, size_t at, std::string_view s) { b.insert(b.begin() + static_cast<long>(at), s.begin(), s.end()); }

  void step(Bytes& b, const std::vector<Bytes>& pool) {
    switch (below(13)) {
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!b.empty()) b[below(b.size())] = static_cast<uint8_t>(rng_());
        break;
      case 2: {  // insert random bytes
        const size_t n = 1 + below(4);
        const size_t at = below(b.size() + 1);
        for (size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng_()));
        break;
      }
      case 3: {  // delete a range
        if (b.empty()) break;
        const size_t at = below(b.size());
        const size_t n = 1 + below(std::min<size_t>(b.size() - at, 16));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        break;
      }
      case 4: {  // copy a range elsewhere (repeats structure)
        if (b.empty()) break;
        const size_t from = below(b.size());
        const size_t n = 1 + below(std::min<size_t>(b.size() - from, 64));
        Bytes piece(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
        const size_t at = below(b.size() + 1);
        b.insert(b.begin() + static_cast<long>(at), piece.begin(), piece.end());
        break;
      }
      case 5: {  // an interesting value, 1, 2 or 4 bytes, either byte order
        if (b.empty()) break;
        const uint32_t v = kInteresting[below(kInteresting.size())];
        const size_t width = size_t{1} << below(3);
        const size_t at = below(b.size());
        const bool big = below(2) == 0;
        for (size_t i = 0; i < width && at + i < b.size(); ++i) {
          const size_t shift = big ? 8 * (width - 1 - i) : 8 * i;
          b[at + i] = static_cast<uint8_t>(v >> shift);
        }
        break;
      }
      case 6:
      case 7: {  // a dictionary token, inserted or written over
        const auto& all = below(3) == 0 || tokens_.empty() ? kBuiltinTokens : tokens_;
        const std::string& t = all[below(all.size())];
        const size_t at = below(b.size() + 1);
        if (below(2) == 0 || at + t.size() > b.size()) {
          insert(b, at, t);
        } else {
          std::copy(t.begin(), t.end(), b.begin() + static_cast<long>(at));
        }
        break;
      }
      case 8: {  // a number's digits replaced by an interesting number
        if (b.empty()) break;
        size_t at = below(b.size());
        while (at < b.size() && !(b[at] >= '0' && b[at] <= '9')) ++at;
        if (at == b.size()) break;
        size_t end = at;
        while (end < b.size() && ((b[end] >= '0' && b[end] <= '9') || b[end] == '.' || b[end] == '-')) ++end;
        const std::string& n = kNumbers[below(kNumbers.size())];
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
        insert(b, at, n);
        break;
      }
      case 9: {  // splice with another input
        if (pool.empty()) break;
        const Bytes& other = pool[below(pool.size())];
        if (other.empty()) break;
        const size_t cut = below(b.size() + 1);
        const size_t from = below(other.size());
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
      case 10: {  // a token repeated many times (deep nesting, long runs)
        const std::string& t = kBuiltinTokens[below(8)];
        const size_t times = 1 + below(300);
        const size_t at = below(b.size() + 1);
        std::string run;
        for (size_t i = 0; i < times; ++i) run += t;
        insert(b, at, run);
        break;
      }
      case 11:  // truncate
        if (!b.empty()) b.resize(below(b.size()));
        break;
      case 12: {  // swap two bytes
        if (b.size() < 2) break;
        std::swap(b[below(b.size())], b[below(b.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
  std::vector<std::string> tokens_;
};

// The bucket of a hit count, as one bit: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t bucket(uint8_t count) {
  if (count == 0) return 0;
  if (count <= 3) return static_cast<uint8_t>(1u << (count - 1));
  if (count <= 7) return 8;
  if (count <= 15) return 16;
  if (count <= 31) return 32;
  if (count <= 127) return 64;
  return 128;
}

struct Coverage {
  std::array<uint8_t, kMapSize> seen{};
  size_t points = 0;

  // Folds the last run's map in; true when it reached anything new.
  bool absorb() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (g_map[i] == 0) continue;
      const uint8_t b = bucket(g_map[i]);
      if ((seen[i] & b) == 0) {
        if (seen[i] == 0) ++points;
        seen[i] |= b;
        fresh = true;
      }
      g_map[i] = 0;
    }
    return fresh;
  }
};

unsigned g_timeout = 20;

void run_one(const Bytes& input) {
  ++g_executions;
  g_current = input.data();
  g_current_size = input.size();
  g_previous = 0;
  ::alarm(g_timeout);
  // A copy of exactly the input's length, so reading one byte past the end is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  (void)fuzz_one(exact.get(), input.size());
  ::alarm(0);
  g_current = nullptr;
}

int usage() {
  std::fprintf(stderr,
               "usage: %s [--runs N] [--seconds S] [--seed N] [--findings DIR] [--corpus-out DIR] [--dict FILE]\n"
               "          [--max-len N] [--timeout S] INPUT...\n"
               "Runs the target once on each INPUT (a file or a folder of files), then on N mutations of them\n"
               "(default 1000; 0 only replays); --seconds stops mutating after S seconds instead. An input that\n"
               "crashes or hangs is written to the findings folder (default ./fuzz-findings); with --corpus-out,\n"
               "inputs that reached new code are kept there too.\n",
               g_program);
  return 2;
}

}  // namespace

// UndefinedBehaviorSanitizer has a runtime of its own here, whose death does not run the callback
// above: it aborts instead, so the abort handler keeps the input. Options from the environment
// still win.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1:print_stacktrace=1"; }

namespace ordovane::fuzz {

void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz: invariant broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ordovane::fuzz

int main(int argc, char** argv) {
  std::snprintf(g_program, sizeof g_program, "%s", fs::path(argv[0]).filename().c_str());
  uint64_t runs = 1000;
  double seconds = 0;
  uint64_t seed = 1;
  size_t max_len = 0;
  std::string corpus_out;
  std::vector<std::string> tokens;
  std::vector<fs::path> files;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--runs" && (v = value())) {
      runs = std::strtoull(v, nullptr, 10);
    } else if (arg == "--seconds" && (v = value())) {
      seconds = std::strtod(v, nullptr);
    } else if (arg == "--seed" && (v = value())) {
      seed = std::strtoull(v, nullptr, 10);
    } else if (arg == "--findings" && (v = value())) {
      std::snprintf(g_findings, sizeof g_findings, "%s", v);
    } else if (arg == "--corpus-out" && (v = value())) {
      corpus_out = v;
    } else if (arg == "--dict" && (v = value())) {
      if (!read_dictionary(v, tokens)) {
        std::fprintf(stderr, "fuzz: cannot read dictionary %s\n", v);
        return 2;
      }
    } else if (arg == "--max-len" && (v = value())) {
      max_len = std::strtoull(v, nullptr, 10);
    } else if (arg == "--timeout" && (v = value())) {
      g_timeout = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      collect(argv[i], files);
    }
  }
  if (files.empty()) return usage();

#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_death);
#endif
  ::signal(SIGABRT, on_abort);
  ::signal(SIGALRM, on_alarm);

  std::vector<Bytes> pool;
  size_t largest = 0;
  for (const auto& file : files) {
    Bytes bytes;
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
      return 2;
    }
    largest = std::max(largest, bytes.size());
    pool.push_back(std::move(bytes));
  }
  if (max_len == 0) max_len = std::max<size_t>(4096, 2 * largest);

  Coverage coverage;
  coverage.absorb();  // what static initialisation reached
  for (const auto& input : pool) {
    run_one(input);
    coverage.absorb();
  }
  const size_t seeds = pool.size();

  Mutator mutator(seed, max_len, std::move(tokens));
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  uint64_t done = 0;
  constexpr size_t kPoolCap = 20000;
  for (; seconds > 0 ? elapsed() < seconds : done < runs; ++done) {
    Bytes input = mutator.mutate(pool[mutator.below(pool.size())], pool);
    run_one(input);
    if (coverage.absorb() && pool.size() < kPoolCap) {
      if (!corpus_out.empty()) {
        std::error_code ec;
        fs::create_directories(corpus_out, ec);
        char name[32];
        std::snprintf(name, sizeof name, "cov-%016llx", static_cast<unsigned long long>(fnv1a(input.data(), input.size())));
        std::ofstream(fs::path(corpus_out) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      }
      pool.push_back(std::move(input));
    }
  }
  std::fprintf(stderr, "fuzz %s: %zu inputs replayed, %llu mutations run in %.1f s, %zu coverage points, %zu inputs kept\n",
               g_program, seeds, static_cast<unsigned long long>(done), elapsed(), coverage.points, pool.size() - seeds);
  return 0;
}
