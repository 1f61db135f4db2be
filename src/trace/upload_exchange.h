// One upload exchange with the organisation's service (`Service::request`): the trace session is
// registered, then the frame, event chunk or manifest goes up, and the service's acknowledgement
// must match before the job counts as delivered; and the words for an exchange that failed
// (`Service::http_error`), which on 401 or 403 also pause capture and refuse the device token.
// Every trace request goes through `Client::perform`, which gives it the service's limits.
//
// Called by the two upload workers and the retry thread (the migration's requests included); at
// most two exchanges run at once across them (`Service::in_flight`). No lock is held during HTTP.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// The service's acknowledgements as `Service::request` checks them; pure functions of the answer's
// body. A session registration counts when its "status" is "registered".
Result<void> check_registration_ack(std::string_view body);
// The acknowledgement of a stored job of `operation` whose metadata is `metadata`: a frame's has
// "status" "stored" and the frame's "frameId" and "sha256", a chunk's "stored" and its "sha256", a
// manifest's "complete" or "partial" (a member compared is missing in both or equal in both). The
// error is the text the upload fails with.
Result<void> check_storage_ack(std::string_view operation, std::string_view body, const json::Value& metadata);

}  // namespace ordovane::trace_transport
