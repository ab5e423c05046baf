// Node and web-server jobs.
#include <boost/describe/class.hpp>

#include "jobs/catalogue_internal.h"
#include "metrics/metrics.h"
#include "state/store.h"

namespace quillmar::jobs::internal {

namespace {

struct Pong {
  base::Time pong;
};
BOOST_DESCRIBE_STRUCT(Pong, (), (pong))

struct WebServerCurrent {
  std::string web_server;
  std::vector<std::string> supported;
};
BOOST_DESCRIBE_STRUCT(WebServerCurrent, (), (web_server, supported))

}  // namespace

void registerNode(Registry& reg, const Deps& deps) {
  Registrar r(reg);
  // The time is taken inside the handler, so each ping answers with the moment it ran.
  r("node.ping",
    [](const base::Context&, std::string_view) -> Output { return out(Pong{base::Time::now()}); });
  // The handlers capture the bare pointer rather than deps, which may be gone by the time a job
  // runs; the collector itself must outlive the registry's use.
  metrics::Collector* collector = deps.Metrics;
  r("node.metrics", [collector](const base::Context&, std::string_view) -> Output {
    return out(collector->Collect());
  });
  state::Store* store = deps.Store;
  r("webserver.current", [store](const base::Context&, std::string_view) -> Output {
    // The current server is read from the store on each call, while the supported names are a
    // fixed list.
    return out(WebServerCurrent{store->Settings().web_server,
                                {"nginx", "apache", "litespeed", "openlitespeed", "nginx-apache"}});
  });
}

}  // namespace quillmar::jobs::internal
