// Page commands of the widget's session pages that pass a request on to the
// service: the session summary, a correction of tracked activity and the
// answer to the service's question whether to track a folder as a project.
// Each rejects with an outcome code ("unpaired", "offline", "signed_out",
// "server") and logs nothing; none reads or sets `auth_failed`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api_client.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"
#include "core/strict_json.h"
#include "shell/app_state.h"

namespace vantrel {

// What the session commands use besides the shared state.
struct ServiceCallEnv {
  const Clock* clock = &system_clock();
  // The client of service calls; one that returns null counts as a client
  // that could not be built.
  const HttpClient* (*client)() = api_client;
};

// Page command "session_detail" {sinceMs, haveIcons}:
//   sinceMs   — integer epoch milliseconds, or null/absent → `since_ms` none
//   haveIcons — array of texts, or null/absent → empty `have_icons`
// Blocking (one network call). Resolves with the service's summary as it
// came. Without `sinceMs` the summary starts at the current streak, else one
// hour ago. When `sinceMs` is today's local midnight, the reply's
// "trackedSec" becomes today's tracked seconds.
Result<ojson> session_detail(const AppState& state, std::optional<int64_t> since_ms,
                             const std::vector<std::string>& have_icons, const ServiceCallEnv& env = {});

// Page command "correct_activity" {body}:
//   body — any JSON value, required; sent as it is
// Blocking. Resolves with null once the service accepted it (any 2xx).
Result<ojson> correct_activity(const AppState& state, const ojson& body, const ServiceCallEnv& env = {});

// Page command "answer_project_prompt" {id, accept}:
//   id     — text, required
//   accept — boolean, required
// Blocking. Resolves with the answer's status text ("accepted", "taken", or
// what the service calls it). Any result but "taken" forgets the pending
// question with that very id.
Result<ojson> answer_project_prompt(const AppState& state, const std::string& id, bool accept,
                                    const ServiceCallEnv& env = {});

}  // namespace vantrel
