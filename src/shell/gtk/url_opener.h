// Opens web pages in the user's browser through GIO's default handler; no
// shell ever sees the URL.
#pragma once

#include <string>

#include "core/result.h"

namespace vantrel::gtk {

// Only http and https URLs with a host; anything else is refused.
Status check_openable_url(const std::string& url);
Status open_url_in_browser(const std::string& url);

}  // namespace vantrel::gtk
