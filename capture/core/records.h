// The capture records: one user action (ActionRecord), one span of focus (FocusRecord), the element
// under the pointer (AXTarget, part of an action) and the summary of one recording run
// (EpisodeMeta). Plain values made on the main thread; the capture stream writes them.
//
// Their JSON keeps the declaration order, leaves absent optional fields out (never `null`), and
// refuses a floating-point value that is not finite: such a record cannot be written and is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vistrel {

inline constexpr std::string_view kActionSchema = "ordovane.trace.v0";
inline constexpr std::string_view kFocusSchema = "ordovane.focus.v0";
inline constexpr std::string_view kEpisodeSchema = "ordovane.episode.v0";

struct AXTarget {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> label;            // absent for a secure text field
  std::optional<std::string> identifier;
  std::optional<std::string> role_description;
  std::optional<std::string> help;
  std::vector<std::string> path;               // roles from the outermost ancestor reached down to the element
  std::optional<std::array<double, 4>> frame;  // x, y, width, height in global points
  std::optional<std::string> window_title;
  std::vector<std::string> nearby_text;
  bool secure = false;

  bool operator==(const AXTarget&) const = default;
};

struct ActionRecord {
  std::string schema{kActionSchema};
  std::string episode_id;
  int64_t seq = 0;
  std::optional<int64_t> ref_seq;              // "result" records: the action they show the result of
  int64_t timestamp_ms = 0;
  int64_t dt_ms_from_prev = 0;
  std::string kind;                            // click, doubleclick, rightclick, type, paste, shortcut, navigate, result
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> url;
  std::optional<std::array<double, 2>> cursor; // global points, origin top left
  std::optional<AXTarget> target;
  std::optional<int64_t> input_char_count;
  std::optional<std::string> input_kind;       // number, mixed, text
  std::optional<std::string> text;             // never set by this program
  std::optional<std::string> key;
  std::optional<std::string> clipboard_from_app;
  std::optional<int64_t> clipboard_char_count;
  std::optional<std::string> screenshot_full;  // "frames/{seq}-full.jpg"
  std::optional<std::string> screenshot_crop;  // never set by this program
  std::optional<std::vector<std::string>> screen_text;  // never set by this program
  std::optional<std::string> target_ocr_text;  // never set by this program

  bool operator==(const ActionRecord&) const = default;
};

struct FocusRecord {
  std::string schema{kFocusSchema};
  std::string episode_id;
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  int64_t enter_at_ms = 0;
  int64_t exit_at_ms = 0;
  int64_t duration_ms = 0;                     // exit_at_ms - enter_at_ms

  bool operator==(const FocusRecord&) const = default;
};

struct EpisodeMeta {
  std::string schema{kEpisodeSchema};
  std::string id;
  std::optional<std::string> label;
  int64_t started_at_ms = 0;
  std::optional<int64_t> ended_at_ms;
  std::string status;                          // "recording", then the status the run ended with
  int64_t action_count = 0;
  int64_t frame_count = 0;

  bool operator==(const EpisodeMeta&) const = default;
};

// The record as JSON in declaration order; an error text when a floating-point value is not finite.
ordovane::Result<ordovane::json::Ordered> to_ordered(const AXTarget& target);
ordovane::Result<ordovane::json::Ordered> to_ordered(const ActionRecord& record);
ordovane::Result<ordovane::json::Ordered> to_ordered(const FocusRecord& record);
ordovane::Result<ordovane::json::Ordered> to_ordered(const EpisodeMeta& meta);

}  // namespace vistrel
