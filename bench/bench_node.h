// What the benches that stand up a web-server node share: the open-file limit raised to its hard
// limit (a tree of thousands of sites needs it) and one self-signed test certificate.
#pragma once

#include <sys/resource.h>

#include <string>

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

}  // namespace quillmar::bench
