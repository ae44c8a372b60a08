#include "support/process_locale.h"

#include <clocale>
#include <cstdlib>

namespace vantrel::testing {

ProcessLocale::ProcessLocale(const std::string& name) {
  if (std::setlocale(LC_ALL, name.c_str())) {
    active_ = true;
    return;
  }
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    why_not_ = "no charmap in " + name;
    return;
  }
  const std::string made = (folder_.path() / name).string();
  const int status = std::system(("localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " '" + made +
                                  "' >/dev/null 2>&1")
                                     .c_str());
  if (status != 0) {
    why_not_ = "localedef could not make " + name + " (Debian's `locales` package holds its sources)";
    return;
  }
  locpath_.emplace("LOCPATH", folder_.path().string());
  if (std::setlocale(LC_ALL, name.c_str())) {
    active_ = true;
  } else {
    why_not_ = "the locale " + name + " made by localedef could not be set";
  }
}

ProcessLocale::~ProcessLocale() {
  std::setlocale(LC_ALL, "C");
}

}  // namespace vantrel::testing
