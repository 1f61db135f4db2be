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
#include <string>
#include <string_view>

#include "agent/sync.h"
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
