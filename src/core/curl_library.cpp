#include "core/curl_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vantrel {
namespace {

// The soname of the libcurl the build was compiled against.
constexpr const char* kSoname = "libcurl.so.4";

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Result<const CurlLibrary*> load() {
  // RTLD_LAZY: the library's own dependencies bind at once anyway; this
  // leaves the functions of libcurl we never call unresolved.
  void* handle = ::dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("libcurl could not be loaded (") + (why ? why : kSoname) + ")");
  }
  static CurlLibrary lib;
  std::string missing;
  bind(handle, "curl_global_init", lib.global_init, missing);
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_reset", lib.easy_reset, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  bind(handle, "curl_slist_append", lib.slist_append, missing);
  bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  bind(handle, "curl_url", lib.url, missing);
  bind(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  bind(handle, "curl_url_set", lib.url_set, missing);
  bind(handle, "curl_url_get", lib.url_get, missing);
  bind(handle, "curl_free", lib.free, missing);
  // The handle stays open for the life of the process.
  if (!missing.empty()) return fail("libcurl could not be loaded (" + std::string(kSoname) + " lacks " + missing + ")");
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static Result<const CurlLibrary*> loaded = fail("libcurl could not be loaded");
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace vantrel

namespace vantrel {

const CurlLibrary& curl_library_or_exit() {
  const auto lib = curl_library();
  if (!lib) {
    const std::string line = "error: " + lib.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::_Exit(127);
  }
  return **lib;
}

}  // namespace vantrel
