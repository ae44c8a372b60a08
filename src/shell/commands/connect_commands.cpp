#include "shell/commands/connect_commands.h"

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/agent_log.h"
#include "core/api_client.h"
#include "core/encoding/hex.h"
#include "core/failure_hooks.h"
#include "core/secure_random.h"
#include "core/server_url.h"
#include "core/threads.h"

namespace vantrel {

Result<ojson> start_connect(const AppState& state, const AppHandlePtr& app, const StartConnectOptions& options) {
  std::string server_url;
  {
    auto config = state.config->lock();
    server_url = config->server_url;
  }
  // A server on this machine stands for the built-in service.
  const std::string base = web_base_url(service_url(server_url, ""));

  // Nothing has happened yet when the random source fails: no attempt is
  // counted and no worker runs.
  Result<std::vector<uint8_t>> bytes =
      options.random_bytes ? options.random_bytes(kConnectCodeBytes) : secure_random_bytes(kConnectCodeBytes);
  if (!bytes) return fail(bytes.error());
  const std::string code = to_hex(bytes->data(), bytes->size());

  // What "waiting" may replace: by the time the service has accepted the
  // code, this attempt's own worker, a newer attempt or a sign-out may
  // already have written a later state.
  const std::string state_before = *state.connect_state->lock();
  const uint64_t attempt = state.connect_attempt->fetch_add(1) + 1;

  std::promise<Status> reply;
  std::future<Status> first = reply.get_future();
  std::shared_ptr<ConnectApp> connect_app;
  if (app) connect_app = std::make_shared<ConnectAppOf<AppHandle>>(app);
  // The promise can't be copied into a thread body; the body owns the inputs
  // through a shared pointer instead.
  auto inputs = std::make_shared<ConnectInputs>(ConnectInputs{std::move(reply), std::move(connect_app), base, code,
                                                              state.connect_attempt, state.connect_state,
                                                              state.config, state.auth_failed, attempt});
  auto started = spawn_thread("", 0, /*detached=*/true,
                              [inputs, worker = options.worker] { run_connect_claim(std::move(*inputs), worker); });
  if (!started) fatal("connect: couldn't start the sign-in thread (" + started.error() + ")");

  Status outcome;
  try {
    outcome = first.get();
  } catch (const std::future_error&) {
    // The worker ended without a word.
    outcome = fail(kConnectThreadEnded);
  }
  if (!outcome) {
    agent_log("connect: couldn't open a sign-in request (" + outcome.error() + ")");
    return fail(outcome.error());
  }

  {
    auto current = state.connect_state->lock();
    if (state.connect_attempt->load() == attempt && *current == state_before) *current = "waiting";
  }
  // The page learns the outcome from the status, not from the browser. A
  // browser that can't be started (none installed, or no handler for web
  // pages) leaves the sign-in under way: the page shows its address, to be
  // opened in a browser elsewhere.
  if (app) {
    const std::string page = base + "/connect-device?code=" + code;
    if (Status opened = app->open_url(page); !opened) {
      agent_log("connect: couldn't open the sign-in page (" + opened.error() + ")");
      ojson answer = ojson::object();
      answer["opened"] = false;
      answer["url"] = page;
      return answer;
    }
  }
  return ojson(nullptr);
}

}  // namespace vantrel
