// The whole process under another locale for one test, as the desktop
// program is once GTK has set the locale from the environment. A locale the
// system lacks is made with localedef (Debian's `locales` holds the sources)
// in a folder of its own, found through LOCPATH. The C locale comes back
// afterwards.
#pragma once

#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vantrel::testing {

class ProcessLocale {
 public:
  // `name` as "tr_TR.UTF-8": language_territory.charmap.
  explicit ProcessLocale(const std::string& name);
  ~ProcessLocale();
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;

  bool active() const { return active_; }
  // Why the locale could not be set, for a test to skip with.
  const std::string& why_not() const { return why_not_; }

 private:
  TempDir folder_;
  bool active_ = false;
  std::optional<ScopedEnv> locpath_;
  std::string why_not_;
};

}  // namespace vantrel::testing
