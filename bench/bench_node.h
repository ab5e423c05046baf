// What the benches that stand up a web-server node share: the open-file limit raised to its hard
// limit (a tree of thousands of sites needs it) and one self-signed test certificate.
#pragma once

#include <sys/resource.h>

#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "execx/execx.h"

namespace quillmar::bench {

inline void RaiseOpenFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// DIR/privkey.pem and DIR/fullchain.pem for CN=bench.test; an empty text when made, else why not.
inline std::string MakeTestCertificate(const std::string& dir) {
  execx::OS os;
  auto made =
      os.Run(base::Context::background(),
             {.Name = "openssl",
              .Args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-days", "2", "-subj", "/CN=bench.test", "-keyout",
                       dir + "/privkey.pem", "-out", dir + "/fullchain.pem"}});
  return made.ok() ? std::string() : made.error->message();
}

// Enters the node once per program (Enter fills its error and answers whether it worked); every
// benchmark that asks afterwards is skipped with that error when it did not.
template <bool (*Enter)(std::string&)>
bool OnceNode(benchmark::State& state) {
  static std::once_flag once;
  static std::string error;
  static bool ok = false;
  std::call_once(once, [] { ok = Enter(error); });
  if (!ok) state.SkipWithError(error.c_str());
  return ok;
}

}  // namespace quillmar::bench
