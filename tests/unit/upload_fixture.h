// What the tests of the upload service share (upload_exchange_test, upload_service_test): the device
// they connect, an agent that allows image capture for it, and one job of each kind. Header-only.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/queue.h"
#include "common/time.h"
#include "trace/trace_transport.h"
#include "trace_fixture.h"

namespace ordovane::upload_test {

using testing::change_agent;
using testing::kOwner;
using trace_transport::Job;

inline constexpr const char* kToken = testing::kDeviceToken;

inline config::DeviceCredentials device(const std::string& token = kToken, const std::string& org = "org-1") {
  return {.device_token = token, .organization_id = org, .user_id = "user-2", .device_id = "dev-3"};
}

// An agent that allows image capture for `device()` around the clock.
using testing::image_agent;

inline Job frame_job(std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  Job job;
  job.id = id;
  job.owner = kOwner;
  job.session = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";
  job.started = 1740820000123;
  job.operation = "frame";
  job.payload = std::string("\xff\xd8\xff\xe0 jpeg \x00 bytes \xff\xd9", 20);
  job.metadata = {{"frameId", id},
                  {"sha256", trace_transport::hash(job.payload)},
                  {"contentType", "image/jpeg"},
                  {"protocolVersion", 2},
                  {"app", "日本語エディタ"},
                  {"type", nullptr},
                  {"capturedAtMs", 1740820001000}};
  return job;
}

inline Job chunk_job() {
  Job job = frame_job("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  job.operation = "chunk";
  job.payload = "{\"kind\":\"click\"}\n{\"kind\":\"key\"}\n";
  job.metadata = {{"name", "events"}, {"index", 3}, {"sha256", trace_transport::hash(job.payload)}};
  return job;
}

inline Job manifest_job() {
  Job job = frame_job("16fd2706-8baf-433b-82eb-8c7fada847da");
  job.operation = "manifest";
  job.payload.clear();
  job.metadata = json::parse(R"({"sessionId":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF","protocolVersion":2,)"
                             R"("endedAtMs":1740820900000,"frames":[{"frameId":"a","sha256":"b"}],)"
                             R"("chunks":[],"losses":[{"reason":"capture_failed","count":1}]})")
                     .value();
  return job;
}

}  // namespace ordovane::upload_test
