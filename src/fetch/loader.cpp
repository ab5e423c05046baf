/*
 * Opens libcurl with dlopen at run time and fills a table of its functions by name. Load does this
 * for a given library; Lib wraps it so that loading and libcurl's global initialisation happen
 * once per process, whichever thread comes first, and the outcome, good or bad, is kept for later
 * calls.
 */
#include "fetch/loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillmar::fetch::internal {

namespace {

base::Error unavailable(const std::string& reason) {
  return base::Error("libcurl is not available: " + reason);
}

const char* last_dlerror() {
  const char* s = ::dlerror();
  return s != nullptr ? s : "unknown error";
}

}  // namespace

base::Result<Api> Load(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return unavailable(last_dlerror());
  Api api;
// The error is built before dlclose, which could replace the text that dlerror holds.
#define QM_LIBCURL_RESOLVE(name)                                                \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, "curl_" #name)); \
  if (api.name == nullptr) {                                                    \
    base::Error err = unavailable(last_dlerror());                              \
    ::dlclose(lib);                                                             \
    return err;                                                                 \
  }
  QM_LIBCURL_FUNCTIONS(QM_LIBCURL_RESOLVE)
#undef QM_LIBCURL_RESOLVE
  return api;
}

base::Result<const Api*> Lib() {
  static std::once_flag once;
  // Never destroyed: kept-alive handles may be freed during exit, after function statics are.
  static const base::Result<Api>* loaded = nullptr;
  std::call_once(once, [] {
    base::Result<Api> api = Load(kSoname);
    // A failed initialisation replaces the table by an error, so callers get no functions of a
    // library that is not set up.
    if (api && api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      api = unavailable("curl_global_init failed");
    }
    loaded = new base::Result<Api>(std::move(api));
  });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace quillmar::fetch::internal
