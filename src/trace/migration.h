// The migration of old on-disk trace episodes: folders of "OrdovaneTrace" (one per recorded episode,
// named by its episode identifier) holding the episode record, its action and focus lines and its
// screenshots. Each call of `migrate_legacy` does one bounded slice: it asks the service whether the
// episode belongs to the connected device, uploads up to ten screenshots as frames (re-encoded as
// JPEG, each deleted once its receipt is kept), then, when no frame is left, the lines as chunks and
// the manifest, and marks the folder done.
//
// Runs only on the upload service's retry thread, so two migrations never overlap. Holds the cache's
// mutex only for one receipt write or query, and no lock during a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sync.h"
#include "common/json.h"
#include "common/result.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// The folder of old episodes, inside the folder the platform names for it (`Places::legacy_home`).
inline constexpr std::string_view kLegacyFolder = "OrdovaneTrace";
// Written into an episode folder once its manifest has been accepted.
inline constexpr std::string_view kMigratedMarker = ".migrated-v2";
inline constexpr size_t kLegacyFramesPerCall = 10;
// For a frame file and for its re-encoded JPEG.
inline constexpr uint64_t kLegacyImageLimit = 8'388'608;
inline constexpr int kLegacyJpegQuality = 75;
inline constexpr std::string_view kLegacyImageMissing = "legacy_image_missing";

// The readers of an episode's files and of the service's answer about it, which the migration
// below uses; pure functions of their text.

// The episode record ("episode.json"): the end ("endedAtMs") of a completed episode; none for an
// episode that is not "completed" or whose end is no integer, which the migration passes over; the
// migration's text for a broken record when it is not JSON.
Result<std::optional<int64_t>> read_episode_record(std::string_view text);

// The event lines ("events.jsonl", JSON Lines: a line feed ends a line, a carriage return before it
// goes with it), or none when one line, an empty one included, is not JSON.
std::optional<std::vector<json::Value>> read_event_lines(std::string_view text);

// The frame file names the lines point to: the last path component of each "screenshotFull" and
// "screenshotCrop".
std::set<std::string> frames_named_by(const std::vector<json::Value>& lines);

// A frame file's name ("12-full.png", "12-crop.png") read: the sequence number is the decimal
// digits before the first "-" of the name without its extension; the kind is "crop" when that
// ends in "crop", "after" when one of `events` is a "result" of the same "seq", else "before".
// A name without a sequence number is refused with the migration's text for it.
struct LegacyFrame {
  int64_t seq = 0;
  std::string kind;
};
Result<LegacyFrame> read_frame_name(std::string_view file_name, const std::vector<json::Value>& events);

// The service's answer whether the episode `session` belongs to the connected device: owned only
// for an object with "owned" true and "sessionId" equal to `session`, then from its integer
// "startedAtMs" (refused without one); any other JSON is "not ours"; text that is not JSON is
// refused.
struct LegacyOwnership {
  bool owned = false;
  int64_t started = 0;
};
Result<LegacyOwnership> read_ownership_answer(std::string_view body, std::string_view session);

// `legacy_home` / kLegacyFolder; none without a home for it.
std::optional<std::filesystem::path> legacy_folder_in(const std::optional<std::filesystem::path>& legacy_home);

// Whether `root` holds a sub-folder (judged by its own type: a link is none) without the marker,
// whatever its name. False when `root` is unknown or cannot be listed.
bool legacy_exists(const std::optional<std::filesystem::path>& root);

// One slice of the migration of the episodes in `root` for `target`: true when work was done (call
// again soon), false when there is nothing to migrate now, or the text that stopped it. Nothing is
// migrated outside the policy's active hours, where shaping would keep no line and the episode would
// be finalised empty.
Result<bool> migrate_legacy(Service& service, const std::optional<std::filesystem::path>& root,
                            const sync::SyncTarget& target);

}  // namespace ordovane::trace_transport
