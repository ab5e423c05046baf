// The front as a process of its own, for the tests that restart it: Run with the listen address,
// the backend, the certificate pair and the fallback directory from the command line, until the
// test kills it. A socket passed as descriptor 3 with LISTEN_FDS is this process's, as the service
// manager hands it over.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "panelproxy/proxy.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  if (argc != 6) return 2;
  if (std::getenv("LISTEN_FDS") != nullptr)
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  panelproxy::Config cfg;
  cfg.Listen = argv[1];
  cfg.Backend = argv[2];
  cfg.Role = "both";
  cfg.IP = "127.0.0.1";
  cfg.CertFile = argv[3];
  cfg.KeyFile = argv[4];
  cfg.FallbackDir = argv[5];
  const base::Logger log;
  return panelproxy::Run(base::Context::background(), log, cfg) ? 0 : 1;
}
