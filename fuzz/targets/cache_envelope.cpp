// The image cache's files as start-up and the retry read them back: any bytes on disk are refused
// or decoded, never more; and a job sealed with the cache's key decodes to exactly what went in.
// The first byte chooses: even, the rest is a file's bytes; odd, the rest is "id\0owner\0blob" to
// seal first.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/text.h"
#include "common/time.h"
#include "fuzz.h"
#include "trace/trace_cache.h"

using namespace ordovane;

namespace {

constexpr trace_cache::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct Place {
  std::filesystem::path dir;
  time::ManualClock clock{time::TimePoint{}};
  std::unique_ptr<trace_cache::Cache> cache;

  Place() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ordovane-fuzz-cache-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    auto opened = trace_cache::Cache::with_key(dir / "cache", kKey, clock);
    FUZZ_CHECK(opened.has_value());
    cache = std::make_unique<trace_cache::Cache>(std::move(*opened));
  }
  ~Place() {
    cache.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Place& place() {
  static Place p;
  return p;
}

std::optional<trace_cache::Decoded> decode_bytes(std::string_view bytes) {
  const auto file = place().cache->dir() / "job.enc";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto decoded = place().cache->decode(file);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    auto decoded = decode_bytes(rest);
    if (!decoded) return 0;
    // Nothing decodes without the key, so a decoded file is one this cache sealed.
    FUZZ_CHECK(decoded->id.find('\n') == std::string::npos);
    FUZZ_CHECK(decoded->id.size() + 1 + decoded->owner.size() <= trace_cache::kMaxAssociated);
    FUZZ_CHECK(4 + decoded->id.size() + 1 + decoded->owner.size() + trace_cache::kNonceSize + decoded->blob.size() +
                   trace_cache::kTagSize ==
               rest.size());
    return 0;
  }

  const size_t id_end = rest.find('\0');
  if (id_end == std::string_view::npos) return 0;
  const size_t owner_end = rest.find('\0', id_end + 1);
  if (owner_end == std::string_view::npos) return 0;
  const std::string_view id = rest.substr(0, id_end);
  const std::string_view owner = rest.substr(id_end + 1, owner_end - id_end - 1);
  const std::string_view blob = rest.substr(owner_end + 1);

  auto sealed = trace_cache::seal(kKey, id, owner, blob);
  if (id.size() + 1 + owner.size() > trace_cache::kMaxAssociated) {
    FUZZ_CHECK(!sealed.has_value());
    return 0;
  }
  FUZZ_CHECK(sealed.has_value());
  auto decoded = decode_bytes(*sealed);
  if (!trace_cache::valid_id(id) || !text::is_valid_utf8(owner)) return 0;
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->id == id);
  FUZZ_CHECK(decoded->owner == owner);
  FUZZ_CHECK(decoded->blob == blob);

  // One byte changed anywhere is refused.
  std::string tampered = *sealed;
  tampered[blob.size() % tampered.size()] ^= 0x20;
  FUZZ_CHECK(!decode_bytes(tampered).has_value());
  return 0;
}
