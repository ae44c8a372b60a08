// Crash reporting: internal failures and the web interface's errors become
// error events, stored first as crash-event files in the data directory and
// sent later to the error-ingestion service by a background thread. With no
// ingestion key in the build, files are written and nothing is sent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure_hooks.h"

namespace vantrel {

// One error event; keys sorted at every level. The message is scrubbed
// here. `details` is a JSON object.
nlohmann::json build_error_event(std::string_view kind, std::string_view message,
                                 const std::optional<std::string>& location, std::string_view surface,
                                 nlohmann::json details);

// Cuts URLs after their host (dropping user name and password), replaces
// e-mail-like words by "[email]", masks listener keys and bearer tokens, and
// keeps at most 1000 characters; white space stays where it was.
std::string scrub_message(std::string_view text);
// The per-word part of scrub_message.
std::string scrub_tokens(std::string_view word);

// Stores the event as "crash-{ns}.json", deleting the oldest files first so
// that at most 4 older ones remain. Never fails visibly.
void write_crash_file(const nlohmann::json& event);
// The crash-event files of the data directory, oldest (smallest name) first.
std::vector<std::filesystem::path> list_crash_files();
// Valid UTF-8, begins with "crash-" and ends with ".json".
bool is_crash_file_name(std::string_view name);

// When crash-event files wait, starts one detached thread that sends them;
// otherwise, or without an ingestion key, does nothing. While a sender runs
// no second one starts: the running one looks for new files before it ends.
// Uses the build's ingestion key and endpoint; the second form takes them as
// given and says whether a sender was started.
void start_crash_sender();
bool start_crash_sender(const std::string& key, const std::string& endpoint);

// The sender's body: posts each file as it is; a 2xx or 4xx reply deletes
// it; a transport failure or any other status stops, keeping the rest.
void send_error_events(const std::vector<std::filesystem::path>& paths, const std::string& key,
                       const std::string& endpoint);

// The crash-report hook: writes a crash-event file of kind "panic".
void report_panic(const FailureInfo& failure, std::string_view surface);
// Puts report_panic with `surface` ("desktop" or "agent") into the chain.
void install_crash_report_hook(std::string surface);

}  // namespace vantrel
