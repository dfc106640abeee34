#include "pooledhttp/curl_api.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace pooledhttp::curlapi {
namespace {

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  // POSIX guarantees that a data pointer from dlsym can hold a function's address.
  std::memcpy(&out, &sym, sizeof out);
  return true;
}

}  // namespace

base::Result<Api> load(const std::string& library) {
  // Lazy, as for a program linked with libcurl: functions of its thirty-odd libraries that were
  // not built for binding at load get bound when first called instead of all here, which is
  // about a sixth of what the first request waits for to load them.
  void* lib = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return base::Error("cannot load " + library + ": " + (why != nullptr ? why : "unknown"));
  }
  Api api;
  std::string missing;
  const bool ok = resolve(lib, "curl_global_init", api.global_init, missing) &&
                  resolve(lib, "curl_easy_init", api.easy_init, missing) &&
                  resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
                  resolve(lib, "curl_easy_reset", api.easy_reset, missing) &&
                  resolve(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
                  resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
                  resolve(lib, "curl_easy_perform", api.easy_perform, missing) &&
                  resolve(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
                  resolve(lib, "curl_multi_init", api.multi_init, missing) &&
                  resolve(lib, "curl_multi_cleanup", api.multi_cleanup, missing) &&
                  resolve(lib, "curl_multi_setopt", api.multi_setopt, missing) &&
                  resolve(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
                  resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
                  resolve(lib, "curl_multi_perform", api.multi_perform, missing) &&
                  resolve(lib, "curl_multi_poll", api.multi_poll, missing) &&
                  resolve(lib, "curl_multi_wakeup", api.multi_wakeup, missing) &&
                  resolve(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
                  resolve(lib, "curl_slist_append", api.slist_append, missing) &&
                  resolve(lib, "curl_slist_free_all", api.slist_free_all, missing);
  if (!ok) {
    // Kept open: a partly usable library is not worth the risk of unloading it.
    return base::Error("cannot load " + library + ": missing symbol " + missing);
  }
  return api;
}

base::Result<const Api*> get() {
  static std::once_flag once;
  static std::optional<Api> api;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    base::Result<Api> loaded = load("libcurl.so.4");
    if (!loaded) {
      failure = loaded.error();
      return;
    }
    const CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      failure = base::Error(std::string("cannot initialise libcurl: ") + loaded->easy_strerror(rc),
                            base::ErrorKind::kNone, static_cast<int>(rc));
      return;
    }
    api = *loaded;
  });
  if (failure) return *failure;
  return &*api;
}

}  // namespace pooledhttp::curlapi
