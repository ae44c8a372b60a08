#include "core/crash_report.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "build_settings.h"
#include "core/ascii.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/encoding/hex.h"
#include "core/file_read.h"
#include "core/http_client.h"
#include "core/private_write.h"
#include "core/secure_random.h"
#include "core/server_url.h"
#include "core/strict_json.h"
#include "core/threads.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

#if defined(__APPLE__)
constexpr const char* kOsTag = "macos";
#else
constexpr const char* kOsTag = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kArchTag = "aarch64";
#else
constexpr const char* kArchTag = "x86_64";
#endif

constexpr size_t kMaxMessageChars = 1000;
// Events are small; anything larger was not written by this program.
constexpr size_t kCrashFileMaxBytes = 1048576;
constexpr size_t kOlderFilesKept = 4;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// "vrq_" followed by its hexadecimal digits becomes "vrq_…".
std::string mask_listener_keys(std::string word) {
  size_t from = 0;
  for (;;) {
    const size_t at = word.find("vrq_", from);
    if (at == std::string::npos) return word;
    size_t end = at + 4;
    while (end < word.size() && ascii_is_hex_digit(word[end])) ++end;
    if (end > at + 4) word.replace(at + 4, end - at - 4, "\u2026");
    from = at + 4;
  }
}

std::string event_id() {
  if (auto bytes = secure_random_bytes(16)) return to_hex(bytes->data(), bytes->size());
  // No random source: the clock's nanoseconds as a 128-bit number, least
  // significant byte first.
  uint8_t bytes[16] = {};
  const int64_t ns = system_clock().wall_ns();
  uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return to_hex(bytes, 16);
}

}  // namespace

std::string scrub_tokens(std::string_view word) {
  const size_t sep = word.find("://");
  if (sep != std::string_view::npos) {
    const size_t host_start = sep + 3;
    size_t end = word.find_first_of("/?#", host_start);
    std::string_view authority = word.substr(host_start, end == std::string_view::npos ? end : end - host_start);
    // The user name and password never leave the machine.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out(word.substr(0, host_start));
    out += authority;
    if (end != std::string_view::npos) out += "/\u2026";
    return out;
  }
  if (word.find('@') != std::string_view::npos && word.find('.') != std::string_view::npos) return "[email]";
  return mask_listener_keys(std::string(word));
}

std::string scrub_message(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  bool after_bearer = false;
  size_t word_start = 0;
  size_t i = 0;
  const auto flush_word = [&](size_t word_end) {
    const std::string_view word = std::string_view(valid).substr(word_start, word_end - word_start);
    if (word.empty()) return;
    if (after_bearer) {
      out += "[token]";
      after_bearer = false;
    } else {
      after_bearer = equals_ignoring_case(word, "bearer");
      out += scrub_tokens(word);
    }
  };
  while (i < valid.size()) {
    const size_t at = i;
    const char32_t cp = next_code_point(valid, i);
    if (is_unicode_white_space(cp)) {
      flush_word(at);
      out.append(valid, at, i - at);
      word_start = i;
    }
  }
  flush_word(valid.size());
  return truncate_chars(out, kMaxMessageChars);
}

nlohmann::json build_error_event(std::string_view kind, std::string_view message,
                                 const std::optional<std::string>& location, std::string_view surface,
                                 nlohmann::json details) {
  const std::string scrubbed = scrub_message(message);
  const std::string version = build::kVersion;
  nlohmann::json event;
  event["environment"] = "production";
  event["event_id"] = event_id();
  event["exception"] = {{"stacktrace", nlohmann::json::array()},
                        {"type", make_valid_utf8(kind)},
                        {"value", scrubbed}};
  event["extra"] = {{"details", std::move(details)},
                    {"location", location ? nlohmann::json(make_valid_utf8(*location)) : nlohmann::json(nullptr)}};
  event["level"] = kind == "panic" ? "fatal" : "error";
  event["message"] = scrubbed;
  event["platform"] = "native";
  event["release"] = version;
  event["sdk"] = {{"name", "vantrel-desktop"}, {"version", version}};
  event["tags"] = {{"arch", kArchTag}, {"os", kOsTag}, {"surface", make_valid_utf8(surface)}};
  event["timestamp"] = rfc3339_from_ns(std::max<int64_t>(system_clock().wall_ns(), 0));
  return event;
}

bool is_crash_file_name(std::string_view name) {
  return is_valid_utf8(name) && name.size() >= 11 && name.substr(0, 6) == "crash-" &&
         name.substr(name.size() - 5) == ".json";
}

std::vector<fs::path> list_crash_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(data_dir(), ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_crash_file_name(it->path().filename().native())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_crash_file(const nlohmann::json& event) {
  std::vector<fs::path> files = list_crash_files();
  for (size_t i = 0; i + kOlderFilesKept < files.size(); ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
  std::string bytes;
  try {
    bytes = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  const int64_t ns = std::max<int64_t>(system_clock().wall_ns(), 0);
  (void)write_file_privately(data_file("crash-" + std::to_string(ns) + ".json"), bytes);
}

void send_error_events(const std::vector<fs::path>& paths, const std::string& key, const std::string& endpoint) {
  if (!is_header_safe_token(key)) return;
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.https_only_except_loopback = true;  // the key is a secret
  auto client = HttpClient::build(std::move(options));
  if (!client) return;
  for (const fs::path& path : paths) {
    auto bytes = read_whole_file(path, kCrashFileMaxBytes);
    if (!bytes) continue;
    HttpRequest request = HttpRequest::post(endpoint, std::move(*bytes), "application/json");
    request.set_header("Authorization", "Bearer " + key);
    request.body_unused = true;
    HttpResult reply = (*client)->send(request);
    if (!reply) return;
    if (reply->success() || (reply->status >= 400 && reply->status <= 499)) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    return;
  }
}

namespace {
// One sender at a time, so no file is sent twice; a start asked for while it
// runs makes it look for new files once more before it ends.
std::mutex g_sender_mutex;
bool g_sender_running = false;
bool g_sender_again = false;
}  // namespace

bool start_crash_sender(const std::string& key, const std::string& endpoint) {
  if (key.empty()) return false;
  std::vector<fs::path> files;
  {
    std::lock_guard<std::mutex> lock(g_sender_mutex);
    if (g_sender_running) {
      g_sender_again = true;
      return false;
    }
    files = list_crash_files();
    if (files.empty()) return false;
    g_sender_running = true;
  }
  auto started = spawn_thread("crash-sender", kStack2MiB, true, [files = std::move(files), key, endpoint]() mutable {
    for (;;) {
      send_error_events(files, key, endpoint);
      std::lock_guard<std::mutex> lock(g_sender_mutex);
      if (!g_sender_again) {
        g_sender_running = false;
        return;
      }
      g_sender_again = false;
      files = list_crash_files();
    }
  });
  if (!started) fatal("failed to spawn the crash-event sender: " + started.error());
  return true;
}

void start_crash_sender() { start_crash_sender(build::kErrorKey, build::kErrorEndpoint); }

void report_panic(const FailureInfo& failure, std::string_view surface) {
  const std::string message = failure.message ? *failure.message : "panic";
  write_crash_file(
      build_error_event("panic", message, failure.location(), surface, nlohmann::json{{"thread", failure.thread}}));
}

void install_crash_report_hook(std::string surface) {
  set_crash_report_hook([surface = std::move(surface)](const FailureInfo& failure) { report_panic(failure, surface); });
}

}  // namespace vantrel
