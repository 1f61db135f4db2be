// The permission state file both programs read at every check: a file that reads holds a state
// word or nothing under each of the three keys and writes back to the same states; one that is
// refused names what is wrong; and a request changes nothing but the one permission's
// "undetermined", keeping every other byte's meaning, unknown keys included.
#include "common/permission_state.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json.h"
#include "fuzz.h"

using namespace ordovane;
namespace ps = ordovane::permission_state;

namespace {

constexpr std::array kPermissions = {ps::Permission::screen_recording, ps::Permission::accessibility,
                                     ps::Permission::input_monitoring};

// A folder in memory when there is one, so the file's fsyncs cost nothing.
struct Place {
  std::filesystem::path dir;
  std::filesystem::path file;

  Place() {
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                    : std::filesystem::temp_directory_path();
    std::string pattern = (base / "ordovane-fuzz-permissions-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    file = dir / ps::kFolderName / ps::kFileName;
    std::filesystem::create_directories(file.parent_path());
  }
  ~Place() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Place& place() {
  static Place p;
  return p;
}

std::string read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the file says of one key, read without the module: nothing or `null` is granted.
std::optional<ps::State> expected_state(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return ps::State::granted;
  if (!it->is_string()) return std::nullopt;
  const auto& word = it->get_ref<const std::string&>();
  if (word == ps::kGranted) return ps::State::granted;
  if (word == ps::kDenied) return ps::State::denied;
  if (word == ps::kUndetermined) return ps::State::undetermined;
  return std::nullopt;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto states = ps::parse(text);
  auto value = json::parse(text);

  if (!states) {
    FUZZ_CHECK(!states.error().empty());
    if (value && value->is_object()) {
      // The first key that holds no state word is the one named.
      const auto* bad = std::find_if(kPermissions.begin(), kPermissions.end(),
                                     [&](ps::Permission p) { return !expected_state(*value, ps::key_name(p)); });
      FUZZ_CHECK(bad != kPermissions.end());
      FUZZ_CHECK(states.error().find(fmt::format("for field `{}`", ps::key_name(*bad))) != std::string::npos);
    }
  } else {
    FUZZ_CHECK(value.has_value() && value->is_object());
    for (auto permission : kPermissions) {
      FUZZ_CHECK(expected_state(*value, ps::key_name(permission)) == states->of(permission));
    }
    // What the writer writes reads as the same states, with all three keys spelled out.
    const std::string written = ps::to_json_text(*states);
    auto again = ps::parse(written);
    FUZZ_CHECK(again.has_value() && *again == *states);
    auto object = json::parse(written);
    FUZZ_CHECK(object.has_value() && object->size() == 3);
    for (auto permission : kPermissions) {
      FUZZ_CHECK((*object)[std::string(ps::key_name(permission))] ==
                 std::string(ps::state_name(states->of(permission))));
    }
  }

  // The same text as the file on disk, and the requests of all three permissions in turn.
  const auto& file = place().file;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  auto loaded = ps::load(file);
  FUZZ_CHECK(loaded.has_value() == states.has_value());
  if (loaded) FUZZ_CHECK(*loaded == *states);
  for (auto permission : kPermissions) {
    const std::string before = read_back(file);
    auto was = ps::parse(before);
    auto requested = ps::request(file, permission);
    const std::string after = read_back(file);
    if (!was) {
      // A file that cannot be used is left as it is.
      FUZZ_CHECK(!requested.has_value());
      FUZZ_CHECK(after == before);
      return 0;
    }
    FUZZ_CHECK(requested.has_value());
    if (was->of(permission) != ps::State::undetermined) {
      FUZZ_CHECK(after == before);
      continue;
    }
    auto now = ps::parse(after);
    FUZZ_CHECK(now.has_value());
    ps::States expected = *was;
    switch (permission) {
      case ps::Permission::screen_recording:
        expected.screen_recording = ps::State::granted;
        break;
      case ps::Permission::accessibility:
        expected.accessibility = ps::State::granted;
        break;
      case ps::Permission::input_monitoring:
        expected.input_monitoring = ps::State::granted;
        break;
    }
    FUZZ_CHECK(*now == expected);
    // Every other member stays as it was.
    json::Value old_object = *json::parse(before);
    json::Value new_object = *json::parse(after);
    old_object[std::string(ps::key_name(permission))] = std::string(ps::kGranted);
    FUZZ_CHECK(new_object == old_object);
  }
  return 0;
}
