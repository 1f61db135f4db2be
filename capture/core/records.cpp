#include "capture/core/records.h"

#include <cmath>

namespace vistrel {
namespace {

using ordovane::fail;
using ordovane::Result;
using ordovane::json::Ordered;

// Numbers that JSON cannot carry make the whole record unwritable; nlohmann would quietly write them
// as null, which the record's readers would take for an absent value.
template <size_t N>
bool finite(const std::array<double, N>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

template <class T>
void put(Ordered& o, const char* key, const std::optional<T>& value) {
  if (value) o[key] = *value;
}

}  // namespace

Result<Ordered> to_ordered(const AXTarget& t) {
  if (t.frame && !finite(*t.frame)) return fail("frame is not a finite number");
  Ordered o = Ordered::object();
  put(o, "role", t.role);
  put(o, "subrole", t.subrole);
  put(o, "label", t.label);
  put(o, "identifier", t.identifier);
  put(o, "roleDescription", t.role_description);
  put(o, "help", t.help);
  o["path"] = t.path;
  put(o, "frame", t.frame);
  put(o, "windowTitle", t.window_title);
  o["nearbyText"] = t.nearby_text;
  o["secure"] = t.secure;
  return o;
}

Result<Ordered> to_ordered(const ActionRecord& r) {
  if (r.cursor && !finite(*r.cursor)) return fail("cursor is not a finite number");
  Ordered o = Ordered::object();
  o["schema"] = r.schema;
  o["episodeId"] = r.episode_id;
  o["seq"] = r.seq;
  put(o, "refSeq", r.ref_seq);
  o["timestampMs"] = r.timestamp_ms;
  o["dtMsFromPrev"] = r.dt_ms_from_prev;
  o["kind"] = r.kind;
  put(o, "app", r.app);
  put(o, "bundleId", r.bundle_id);
  put(o, "url", r.url);
  put(o, "cursor", r.cursor);
  if (r.target) {
    auto target = to_ordered(*r.target);
    if (!target) return fail("target: " + target.error());
    o["target"] = std::move(*target);
  }
  put(o, "inputCharCount", r.input_char_count);
  put(o, "inputKind", r.input_kind);
  put(o, "text", r.text);
  put(o, "key", r.key);
  put(o, "clipboardFromApp", r.clipboard_from_app);
  put(o, "clipboardCharCount", r.clipboard_char_count);
  put(o, "screenshotFull", r.screenshot_full);
  put(o, "screenshotCrop", r.screenshot_crop);
  put(o, "screenText", r.screen_text);
  put(o, "targetOcrText", r.target_ocr_text);
  return o;
}

Result<Ordered> to_ordered(const FocusRecord& r) {
  Ordered o = Ordered::object();
  o["schema"] = r.schema;
  o["episodeId"] = r.episode_id;
  put(o, "app", r.app);
  put(o, "bundleId", r.bundle_id);
  put(o, "windowTitle", r.window_title);
  put(o, "url", r.url);
  o["enterAtMs"] = r.enter_at_ms;
  o["exitAtMs"] = r.exit_at_ms;
  o["durationMs"] = r.duration_ms;
  return o;
}

Result<Ordered> to_ordered(const EpisodeMeta& m) {
  Ordered o = Ordered::object();
  o["schema"] = m.schema;
  o["id"] = m.id;
  put(o, "label", m.label);
  o["startedAtMs"] = m.started_at_ms;
  put(o, "endedAtMs", m.ended_at_ms);
  o["status"] = m.status;
  o["actionCount"] = m.action_count;
  o["frameCount"] = m.frame_count;
  return o;
}

}  // namespace vistrel
