// The contract between a fuzz target and the mutation driver (driver.cpp): each target program
// defines `fuzz_one` over one reader of outside input and links the driver, which feeds it seeds
// and their mutations. A target returns 0; it reports a broken invariant of the reader with
// FUZZ_CHECK, which aborts, and the driver keeps the input that did it. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

int fuzz_one(const uint8_t* data, size_t size);

namespace ordovane::fuzz {

// Prints the broken invariant and aborts; the driver's abort handler writes the input out.
[[noreturn]] void invariant_failed(const char* what, const char* file, int line);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ordovane::fuzz

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::ordovane::fuzz::invariant_failed(#cond, __FILE__, __LINE__); \
  } while (0)
