// Submission and storing: a job goes into memory for the two upload workers (`Service::submit`), or,
// when memory or the channel is full, straight into the encrypted cache on the caller's thread; a
// worker sends each job it takes (`Service::deliver`) and stores what could not be sent; the store
// loop (`Service::store`, `Service::persist`) tries until the cache has it.
//
// Threads: submit runs on the capture stream's reader (with the intake's `sessions` held, so
// `sessions` comes before the cache's mutex); deliver on the two workers, which share the channel's
// receiving end behind its mutex. The counters are atomics; the cache's mutex is held only for one
// write.
#pragma once

#include "trace/locked_value.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// An upload worker's body: takes jobs from `receiver` (holding its mutex while it waits, so each job
// reaches one worker) and delivers them, until the channel is closed, which does not happen while
// the service exists. No failure ends it.
void run_worker(Service& service, LockedValue<JobReceiver>& receiver);

}  // namespace ordovane::trace_transport
