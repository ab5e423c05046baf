#include "archive/loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillmar::archive::internal {

namespace {

base::Error unavailable(const char* reason) {
  return base::Error(std::string("libarchive is not available: ") +
                     (reason != nullptr ? reason : "unknown error"));
}

}  // namespace

base::Result<Api> Load(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return unavailable(::dlerror());
  Api api;
#define QM_LIBARCHIVE_RESOLVE(name)                                     \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name)); \
  if (api.name == nullptr) {                                            \
    base::Error err = unavailable(::dlerror());                         \
    ::dlclose(lib);                                                     \
    return err;                                                         \
  }
  QM_LIBARCHIVE_FUNCTIONS(QM_LIBARCHIVE_RESOLVE)
#undef QM_LIBARCHIVE_RESOLVE
  return api;
}

base::Result<const Api*> Lib() {
  static std::once_flag once;
  // Never destroyed: writers and readers may be freed during exit, after function statics are.
  static const base::Result<Api>* loaded = nullptr;
  std::call_once(once, [] { loaded = new base::Result<Api>(Load(kSoname)); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace quillmar::archive::internal
