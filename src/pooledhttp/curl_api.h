// The few libcurl functions the transport calls, looked up with dlsym after a dlopen of
// "libcurl.so.4" at the first request. Only libcurl's headers are used at build time.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace pooledhttp::curlapi {

struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens `library` and resolves the table; a failure names the library and the reason. Each call
// opens the library again (the handle is never closed); use `get` for the process-wide table.
base::Result<Api> load(const std::string& library);

// The process-wide table, loaded (and libcurl globally initialised) at the first call; a failure
// is remembered and returned again.
base::Result<const Api*> get();

}  // namespace pooledhttp::curlapi
