#include "shell/gtk/url_opener.h"

#include <gio/gio.h>

namespace vantrel::gtk {

Status check_openable_url(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return fail("not a URL: " + url);
  }
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok = (scheme == "https" || scheme == "http") && host && *host;
  g_uri_unref(uri);
  if (!ok) return fail("only http and https pages can be opened");
  return {};
}

Status open_url_in_browser(const std::string& url) {
  if (Status ok = check_openable_url(url); !ok) return ok;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no browser";
    g_clear_error(&error);
    return fail("can't open the page: " + text);
  }
  return {};
}

}  // namespace vantrel::gtk
