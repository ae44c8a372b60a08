// "pair": connects this machine to an account by a one-time code that the
// user approves in a browser elsewhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vantrel {

struct PairOptions {
  std::chrono::milliseconds poll_interval{2000};  // before every poll
  int max_polls = 450;
  std::chrono::milliseconds request_timeout{10000};
  // Sleeps between polls; the default sleeps the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Pairs with the server URL argument (or the stored one); prints on `out`
// and `err`; returns the exit status.
int pair_device(const std::optional<std::string>& server_url_arg, std::ostream& out, std::ostream& err,
                const PairOptions& options = {});

// The name this machine gives the service: HOSTNAME, else the hostname
// file, else "This server".
std::string machine_name();
std::string machine_name_from(const std::optional<std::string>& hostname_env,
                              const std::filesystem::path& hostname_file);

// The token of a poll reply that completes the pairing: "status" "ready"
// with a token that can go into a header; none otherwise.
std::optional<std::string> approved_token(std::string_view reply_body);

}  // namespace vantrel
