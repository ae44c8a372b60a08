#include "core/spill_claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/secure_random.h"
#include "core/spill_foreign.h"
#include "core/strict_json.h"

namespace vantrel {
namespace {

// Ids of at most the capped buffers: far below this.
constexpr size_t kClaimsMaxBytes = size_t{64} << 20;

// This process's claim file, open and locked while it has claimed anything.
struct OwnClaims {
  int fd = -1;
  std::string path;
};

// What names this process's claim file: random, as a pid is only unique
// within one pid namespace (a sandboxed program and a host one may have
// the same). A forked child is another process and gets a name of its own.
struct ClaimsName {
  pid_t pid = -1;
  std::string token;
};

OwnClaims& own_claims() {
  static OwnClaims claims;
  return claims;
}

const std::string& claims_token() {
  static ClaimsName name;
  if (name.pid != ::getpid()) {
    OwnClaims& inherited = own_claims();
    // The parent's lock stays the parent's: closing this copy leaves it held.
    if (inherited.fd >= 0) ::close(inherited.fd);
    inherited = {};
    name.pid = ::getpid();
    auto token = secure_random_hex(8);
    name.token = token ? *token
                       : std::to_string(name.pid) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return name.token;
}

std::string own_claims_path() { return data_file(kSpillClaimsPrefix + claims_token()).string(); }

bool write_all_at_start(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  off_t at = 0;
  while (!text.empty()) {
    const ssize_t wrote = ::pwrite(fd, text.data(), text.size(), at);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += wrote;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// [[tool, external id, program], ...] of a live claim file; a file that
// doesn't read claims nothing. A running earlier build writes pairs, the
// program at the end of the id, as its spill records have it.
void read_claims(const std::filesystem::path& path, std::set<SpillSessionKey>& into) {
  auto text = read_whole_file(path, kClaimsMaxBytes);
  if (!text) return;
  auto value = parse_json_strict(*text);
  if (!value || !value->is_array()) return;
  for (const auto& claim : *value) {
    if (!claim.is_array() || claim.size() < 2 || claim.size() > 3) continue;
    if (!std::all_of(claim.begin(), claim.end(), [](const ojson& v) { return v.is_string(); })) continue;
    if (claim.size() == 3) {
      into.insert({claim[0].get<std::string>(), claim[1].get<std::string>(), claim[2].get<std::string>()});
      continue;
    }
    AiSessionOut record;
    record.tool = claim[0].get<std::string>();
    record.external_id = claim[1].get<std::string>();
    std::string program = split_legacy_program(record.external_id);
    into.insert(spill_session_key(record, program));
  }
}

}  // namespace

void publish_spill_claims(const std::set<SpillSessionKey>& owned) {
  const std::string path = own_claims_path();
  OwnClaims& own = own_claims();
  if (own.fd >= 0 && own.path != path) {
    // Another data folder (another HOME): the old claims mean nothing here.
    ::close(own.fd);
    own = {};
  }
  if (own.fd < 0) {
    if (owned.empty()) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return;
    }
    own = {fd, path};
  }
  ojson list = ojson::array();
  for (const auto& key : owned) list.push_back(ojson::array({key.tool, key.external_id, key.program}));
  // A failed write leaves older claims: at worst a record waits for this
  // process's next save or its end.
  write_all_at_start(own.fd, dump_json(list));
}

std::set<SpillSessionKey> claims_of_other_processes() {
  std::set<SpillSessionKey> out;
  const std::string own = own_claims_path();
  const std::string prefix = kSpillClaimsPrefix;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir(), ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (path.filename().string().rfind(prefix, 0) != 0 || path.string() == own) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // Another user's, left by a run that has ended: it would stand here
      // unopened for good. One that is held claims what it can't be asked.
      if (errno == EACCES || errno == EPERM) (void)move_foreign_file_aside(path, "claims");
      continue;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // Its process has ended.
      ::unlink(path.c_str());
    } else if (errno == EWOULDBLOCK) {
      read_claims(path, out);
    }
    ::close(fd);
  }
  return out;
}

}  // namespace vantrel
