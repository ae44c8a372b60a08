// libcurl, loaded when the first request or URL needs it rather than when
// the program starts: its dependency tree (TLS stacks, name services,
// directory and Kerberos libraries) costs more to load and relocate than
// most commands spend on their own work, and commands that send nothing
// never load it. The types come from libcurl's header; every function is
// called through this table.
#pragma once

#include <curl/curl.h>

#include "core/result.h"

namespace vantrel {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** text, unsigned int flags);
  void (*free)(void* pointer);
};

// The library, loaded and globally initialised once per process (any
// thread may be first), or why it could not be: the same answer every time.
Result<const CurlLibrary*> curl_library();

// The same for code that can't give a sound answer without libcurl (the
// server-URL rule: a stored URL that "does not parse" would sign the user
// out). Without it the process ends with a message and code 127, as one
// whose linked libraries are missing does.
const CurlLibrary& curl_library_or_exit();

}  // namespace vantrel
