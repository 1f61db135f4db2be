// One upload exchange with the organisation's service (`Service::request`): the trace session is
// registered, then the frame, event chunk or manifest goes up, and the service's acknowledgement
// must match before the job counts as delivered; and the words for an exchange that failed
// (`Service::http_error`), which on 401 or 403 also pause capture and refuse the device token.
// Every trace request goes through `Client::perform`, which gives it the service's limits.
//
// Called by the two upload workers and the retry thread (the migration's requests included); at
// most two exchanges run at once across them (`Service::in_flight`). No lock is held during HTTP.
#pragma once

#include "trace/trace_transport.h"
