// libcurl, loaded when the first transfer starts.
//
// The agent is not linked against libcurl: a standalone agent never sends a request, and should
// not carry libcurl and the libraries it pulls in (GnuTLS through librtmp, Kerberos, LDAP, …).
// Every call into libcurl goes through the table that Lib() resolves from the shared library on
// first use. The headers still give the types and constants.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace quillmar::fetch::internal {

// The exact library name of Debian's libcurl4 package.
inline constexpr const char* kSoname = "libcurl.so.4";

// Every libcurl function the package calls, without its "curl_" prefix (curl.h defines some of
// the full names as macros).
#define QM_LIBCURL_FUNCTIONS(X) \
  X(global_init)                \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_reset)                 \
  X(easy_setopt)                \
  X(easy_getinfo)               \
  X(easy_strerror)              \
  X(multi_init)                 \
  X(multi_cleanup)              \
  X(multi_setopt)               \
  X(multi_add_handle)           \
  X(multi_remove_handle)        \
  X(multi_perform)              \
  X(multi_poll)                 \
  X(multi_wakeup)               \
  X(multi_info_read)            \
  X(multi_strerror)             \
  X(slist_append)               \
  X(slist_free_all)

// The functions: api.easy_init() calls curl_easy_init().
struct Api {
#define QM_LIBCURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  QM_LIBCURL_FUNCTIONS(QM_LIBCURL_FIELD)
#undef QM_LIBCURL_FIELD
};

// libcurl, loaded and globally initialised by the first call; every call returns the same table,
// or the same error "libcurl is not available: <reason>" when it could not be loaded.
base::Result<const Api*> Lib();

// Loads the library named soname and resolves the table from it, each call anew (Lib() does this
// once with kSoname). The library stays loaded for the life of the process.
base::Result<Api> Load(const char* soname);

}  // namespace quillmar::fetch::internal
