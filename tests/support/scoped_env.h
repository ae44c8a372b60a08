// Environment variables set for one scope and put back as they were after it.
#pragma once

#include <optional>
#include <string>

namespace vantrel::testing {

// Sets `name` to `value` (nullopt: unsets it); the destructor restores the
// old value, or unsets it again when there was none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the process's local time zone (TZ) at `zone` for one scope; tzset()
// runs on both ends so the C library sees each change.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace vantrel::testing
