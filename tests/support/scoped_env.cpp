#include "support/scoped_env.h"

#include <stdlib.h>
#include <time.h>

#include <utility>

namespace vantrel::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTz::ScopedTz(const char* zone) {
  tz_.emplace("TZ", zone);
  tzset();
}

ScopedTz::~ScopedTz() {
  tz_.reset();
  tzset();
}

}  // namespace vantrel::testing
