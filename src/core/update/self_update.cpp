#include "core/update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <curl/curl.h>

#include "build_settings.h"
#include "core/ascii.h"
#include "core/curl_library.h"
#include "core/http_client.h"
#include "core/minisign.h"
#include "core/reply_worker.h"
#include "core/secure_random.h"
#include "core/server_url.h"
#include "core/strict_json.h"
#include "core/threads.h"
#include "core/unique_fd.h"
#include "core/encoding/base64.h"
#include "core/update/install_lock.h"
#include "core/utf8.h"
#include "platform/linux/full_flush.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string system_error_text(int error) { return std::strerror(error); }

// Manifest and download addresses come from outside: https only (http only
// to this machine), no client header and no token. Redirects are fetch's to
// follow, so that each address meets that rule.
Result<std::shared_ptr<HttpClient>> update_client(std::chrono::seconds timeout, std::optional<size_t> cap) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = timeout;
  options.https_only_except_loopback = true;
  options.max_response_bytes = cap;
  return HttpClient::build(std::move(options));
}

// The file a download is written to as it arrives; each reply starts it
// anew, so a redirect's body never stays in front of the build.
struct DownloadFile {
  int fd = -1;
  off_t size = 0;
  int error = 0;  // the errno of a failed write

  Status restart() {
    size = 0;
    if (::ftruncate(fd, 0) != 0) return fail(std::strerror(errno));
    return {};
  }
  bool append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), size);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
      }
      size += wrote;
      bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
  }
};

// The body of a 2xx reply (or, with `file`, nothing: the body is in the
// file); any other status is a failure like a failed transfer. A download
// host may redirect: a few redirects are followed, each new address under
// the client's rule (https, http only to this machine).
Result<std::string> fetch(const HttpClient& client, const std::string& url, DownloadFile* file = nullptr) {
  constexpr int kMaxRedirects = 5;
  // The Location value, relative or absolute, against the address it came from.
  const auto resolve = [](const std::string& base, const std::string& location) -> std::optional<std::string> {
    Result<const CurlLibrary*> lib = curl_library();
    if (!lib) return std::nullopt;
    const CurlLibrary& curl = **lib;
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl.url(), curl.url_cleanup);
    if (!handle || curl.url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl.url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
      return std::nullopt;
    char* text = nullptr;
    if (curl.url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl.free(text);
    return out;
  };
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    HttpRequest request = HttpRequest::get(current);
    if (file != nullptr) {
      if (Status fresh = file->restart(); !fresh) return fail(fresh.error());
      request.body_sink = [file](std::string_view piece) { return file->append(piece); };
    }
    HttpResult reply = client.send(request);
    if (!reply) return fail(reply.error().message);
    const std::string status_text =
        "HTTP status " + status_with_reason(reply->status) + " for url (" + url_without_credentials(current) + ")";
    const long s = reply->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      const std::optional<std::string> location = reply->header("location");
      if (!location || location->empty()) return fail(status_text + " without a location");
      if (redirects == kMaxRedirects)
        return fail("more than " + std::to_string(kMaxRedirects) + " redirects from url (" +
                    url_without_credentials(url) + ")");
      std::optional<std::string> next = resolve(current, *location);
      if (!next) return fail(status_text + " with an unusable location");
      current = std::move(*next);
      continue;
    }
    if (s < 200 || s > 299) return fail(status_text);
    return std::move(reply->body);
  }
}

Result<PlatformEntry> read_platform_entry(const ojson& value) {
  FieldReader entry;
  VANTREL_TRY_ASSIGN(entry, FieldReader::open(value, {"url", "signature"}, "struct PlatformEntry"));
  PlatformEntry out;
  VANTREL_TRY_ASSIGN(out.url, entry.string("url"));
  VANTREL_TRY_ASSIGN(out.signature, entry.string("signature"));
  return out;
}

// The temporary names of installations over `name`: ".{name}.update" of
// earlier builds and ".{name}.update-{16 hex digits}", one per installation.
bool is_update_file_of(const std::string& file, const std::string& name) {
  const std::string stem = "." + name + ".update";
  if (file == stem) return true;
  if (file.size() != stem.size() + 17 || file.compare(0, stem.size(), stem) != 0 || file[stem.size()] != '-')
    return false;
  for (size_t i = stem.size() + 1; i < file.size(); ++i) {
    // Written in lower case only: another name is not one of ours.
    if (!ascii_is_hex_digit(file[i]) || ascii_is_upper(file[i])) return false;
  }
  return true;
}

// What installations that ended before their rename (a crash, a cut
// download) left beside the executable. Only called under the installation
// lock, so none of them is still being written.
void remove_leftover_update_files(const fs::path& directory, const std::string& name) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (is_update_file_of(file, name)) ::unlink(it->path().c_str());
  }
}

// A fresh private file of this installation alone beside the executable,
// never a link and never a name another writer uses.
Result<int> create_update_file(const fs::path& directory, const std::string& name, fs::path& temp) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = secure_random_hex(8);
    if (!suffix) return fail("write " + (directory / ("." + name + ".update")).string() + ": " + suffix.error());
    temp = directory / ("." + name + ".update-" + *suffix);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == 3) return fail("write " + temp.string() + ": " + system_error_text(errno));
  }
}

// "{name}.prev" beside the executable: a hard link, else a copy. Best effort.
void keep_backup(const fs::path& executable, const fs::path& backup) {
  std::error_code ignored;
  if (!fs::exists(executable, ignored)) return;
  fs::remove(backup, ignored);
  if (::link(executable.c_str(), backup.c_str()) == 0) return;
  fs::copy_file(executable, backup, fs::copy_options::overwrite_existing, ignored);
}

void flush_directory(const fs::path& directory) {
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) platform::full_flush(dir.get());
}

struct UpdaterKeys {
  MinisignPublicKey key;
  MinisignSignature signature;
};

Result<UpdaterKeys> decode_keys(std::string_view updater_key, std::string_view signature_text) {
  auto key_file = decode_base64(trim_unicode_ws(updater_key));
  if (!key_file) return fail("base64: " + key_file.error());
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return fail("public key: " + key.error());

  auto signature_file = decode_base64(trim_unicode_ws(signature_text));
  if (!signature_file) return fail("base64: " + signature_file.error());
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return fail("signature: " + signature.error());
  return UpdaterKeys{*key, *signature};
}

// The verified download, still open, under its temporary name.
struct VerifiedFile {
  UniqueFd file;
  fs::path temp;

  // Whether the temporary name still names the file that was verified.
  bool still_named() const {
    struct stat named{}, held{};
    return ::lstat(temp.c_str(), &named) == 0 && ::fstat(file.get(), &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
  }
};

// Downloads the offer into a fresh file of its own beside the executable,
// checks the signature over the file's bytes and flushes it; the file is
// then ready to be renamed into place (mode 0755). On failure the file is
// removed.
Status download_verified(const HttpClient& client, const std::string& url, const UpdaterKeys& keys,
                         const fs::path& directory, const std::string& name, VerifiedFile& out) {
  {
    auto created = create_update_file(directory, name, out.temp);
    if (!created) return fail(created.error());
    out.file.reset(*created);
  }
  const std::string path = out.temp.string();
  const auto failed = [&](std::string text) {
    ::unlink(out.temp.c_str());
    return fail(std::move(text));
  };
  DownloadFile download{out.file.get()};
  if (auto fetched = fetch(client, url, &download); !fetched) {
    if (download.error != 0) return failed("write " + path + ": " + system_error_text(download.error));
    return failed("download: " + fetched.error());
  }
  // What is verified is the file that will be renamed into place; only a
  // build that holds is flushed to stable storage.
  if (auto verified = verify_minisign_file(keys.key, keys.signature, out.file.get()); !verified)
    return failed("signature check failed: " + verified.error());
  if (const int error = platform::full_flush(out.file.get()); error != 0)
    return failed("sync " + path + ": " + system_error_text(error));
  if (::fchmod(out.file.get(), 0755) != 0) return failed("chmod: " + system_error_text(errno));
  return {};
}

}  // namespace

std::string update_platform_key() {
#if defined(__APPLE__)
  const char* os = "macos";
#else
  const char* os = "linux";
#endif
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return std::string(os) + "-" + arch;
}

std::string update_manifest_url() {
  const char* value = std::getenv("VANTREL_UPDATE_URL");
  if (value != nullptr && value[0] != '\0' && is_valid_utf8(value)) return value;
  return build::kAgentUpdateUrl;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  std::string trimmed = trim_unicode_ws(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  uint64_t parts[3];
  size_t count = 0;
  for (;;) {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (count == 3) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

Result<Manifest> parse_manifest(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  FieldReader reader;
  VANTREL_TRY_ASSIGN(reader, FieldReader::open(value, {"version", "platforms"}, "struct Manifest"));
  Manifest manifest;
  VANTREL_TRY_ASSIGN(manifest.version, reader.string("version"));
  const ojson* platforms = reader.get("platforms");
  if (platforms == nullptr) return fail("missing field `platforms`");
  if (!platforms->is_object()) return fail("invalid type: " + json_type_phrase(*platforms) + ", expected a map");
  for (const auto& [key, entry_value] : platforms->items()) {
    PlatformEntry entry;
    VANTREL_TRY_ASSIGN(entry, read_platform_entry(entry_value));
    manifest.platforms[key] = std::move(entry);
  }
  return manifest;
}

Result<std::optional<UpdateOffer>> offer_from_manifest(const Manifest& manifest, std::string_view running_version,
                                                       std::string_view platform) {
  const auto offered = parse_version(manifest.version);
  const auto running = parse_version(running_version);
  if (!offered || !running || !(*offered > *running)) return std::optional<UpdateOffer>();
  const auto entry = manifest.platforms.find(std::string(platform));
  if (entry == manifest.platforms.end()) return fail(manifest.version + " has no " + std::string(platform) + " build");
  return std::optional<UpdateOffer>(UpdateOffer{manifest.version, entry->second.url, entry->second.signature});
}

Result<std::optional<UpdateOffer>> check_for_update() {
  return check_for_update_at(update_manifest_url(), build::kVersion, update_platform_key());
}

Result<std::optional<UpdateOffer>> check_for_update_at(const std::string& manifest_url,
                                                       std::string_view running_version, std::string_view platform) {
  auto client = update_client(std::chrono::seconds(30), kMaxManifestBytes);
  if (!client) return fail(client.error());
  auto body = fetch(**client, manifest_url);
  if (!body) return fail(body.error());
  auto manifest = parse_manifest(*body);
  if (!manifest) return fail("bad manifest: " + manifest.error());
  return offer_from_manifest(*manifest, running_version, platform);
}

Result<std::string> usable_executable_path(std::string reported) {
  // Once the file has been replaced, the kernel names the old image so; a
  // new file must not be made under that name.
  if (reported.size() >= kDeletedSuffix.size() &&
      reported.compare(reported.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0)
    return fail("the running executable " + reported +
                " was replaced or removed since it started — restart the program and try again");
  return reported;
}

Result<std::string> running_executable_path() {
  std::error_code error;
  const fs::path reported = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return usable_executable_path(reported.string());
}

Status install_agent_update(const UpdateOffer& offer) {
  if (trim_unicode_ws(build::kUpdatePubkey).empty()) return fail(kNoUpdaterKey);
  auto executable = running_executable_path();
  if (!executable) return fail(executable.error());
  return install_update_over(offer, *executable, build::kUpdatePubkey);
}

Status install_update_over(const UpdateOffer& offer, const std::string& executable, std::string_view updater_key) {
  if (trim_unicode_ws(updater_key).empty()) return fail(kNoUpdaterKey);

  std::error_code error;
  fs::path target = fs::canonical(executable, error);
  if (error) target = executable;

  UpdaterKeys keys;
  VANTREL_TRY_ASSIGN(keys, decode_keys(updater_key, offer.signature));

  if (!target.has_parent_path() || target.parent_path() == target)
    return fail("binary has no parent directory");
  const fs::path directory = target.parent_path();
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "vantrel-agent";
  const fs::path backup = directory / (name + ".prev");

  // Held until the new build is in place: a second installation says that
  // this one is running.
  auto lock = InstallLock::take(target, directory);
  if (!lock) return fail(lock.error());
  remove_leftover_update_files(directory, name);

  auto client = update_client(std::chrono::seconds(600), kMaxUpdateBytes);
  if (!client) return fail(client.error());
  VerifiedFile verified;
  if (auto ready = download_verified(**client, offer.url, keys, directory, name, verified); !ready) return ready;
  // The rename moves a name: it must still name the verified file, and the
  // program must still be the file locked above (an older build's updater
  // takes no lock).
  if (!verified.still_named() || !lock->target_unchanged()) {
    if (verified.still_named()) ::unlink(verified.temp.c_str());
    return fail("replace " + target.string() + ": the file changed during the installation");
  }
  // Closed before it takes the program's name: a launch of the new build
  // meanwhile would find it still open for writing (ETXTBSY).
  if (const int error = verified.file.close(); error != 0) {
    ::unlink(verified.temp.c_str());
    return fail("close " + verified.temp.string() + ": " + system_error_text(error));
  }
  keep_backup(target, backup);
  if (::rename(verified.temp.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(verified.temp.c_str());
    return fail("replace " + target.string() + ": " + system_error_text(rename_error));
  }
  flush_directory(directory);
  return {};
}

UpdateReply update_answer(bool install_by_itself) {
  auto checked = check_for_update();
  if (!checked) return {UpdateReply::Kind::failed, checked.error()};
  if (!*checked) return {UpdateReply::Kind::up_to_date, ""};
  if (!install_by_itself) return {UpdateReply::Kind::available, (*checked)->version};
  auto installed = install_agent_update(**checked);
  if (!installed) return {UpdateReply::Kind::failed, installed.error()};
  return {UpdateReply::Kind::installed, (*checked)->version};
}

void update_worker(bool install_by_itself, std::shared_ptr<UpdateReplyChannel> reply) {
  answer_once<UpdateReply>(reply, [install_by_itself] { return update_answer(install_by_itself); });
}

std::shared_ptr<UpdateReplyChannel> start_update_worker(bool install_by_itself) {
  return start_reply_worker<UpdateReply>("update", [install_by_itself] { return update_answer(install_by_itself); });
}

}  // namespace vantrel
