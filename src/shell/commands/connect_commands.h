// The page command that begins a sign-in in the browser: a one-time code,
// the connect worker that registers it with the service and then polls on
// its own, and the service's device-connection page for that code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/connect.h"
#include "core/result.h"
#include "core/strict_json.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace vantrel {

inline constexpr size_t kConnectCodeBytes = 16;
inline constexpr const char* kConnectThreadEnded = "connect thread ended";

struct StartConnectOptions {
  // The secure random source; none: the system's.
  std::function<Result<std::vector<uint8_t>>(size_t count)> random_bytes;
  // Handed to the connect worker (its poll interval, for tests).
  ConnectOptions worker;
};

// Page command "start_connect"; the page passes no arguments.
//
// Blocks until the service has accepted the new code (or refused it), so the
// dispatcher runs it off the main thread as one call. Resolves with null
// once the browser was asked to open "{web base}/connect-device?code=…", or
// with {"opened": false, "url": that address} when no browser could be
// opened (the sign-in goes on: the address can be opened elsewhere);
// rejects with the random source's error text, the worker's failure text or
// "connect thread ended". The worker goes on polling after it returns and
// keeps `app` alive until it ends.
Result<ojson> start_connect(const AppState& state, const AppHandlePtr& app, const StartConnectOptions& options = {});

}  // namespace vantrel
