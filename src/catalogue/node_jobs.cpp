// Node and web-server jobs.
#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "metrics/metrics.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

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
  reg.Register(
      "node.ping",
      [](const base::Context&, std::string_view) -> Output { return out(Pong{base::Time::now()}); },
      Policy::LockFree());
  metrics::Collector* collector = deps.Metrics;
  reg.Register(
      "node.metrics",
      [collector](const base::Context&, std::string_view) -> Output {
        return out(collector->Collect());
      },
      Policy::LockFree());
  state::Store* store = deps.Store;
  reg.Register(
      "webserver.current",
      [store](const base::Context&, std::string_view) -> Output {
        return out(
            WebServerCurrent{store->Settings().web_server,
                             {"nginx", "apache", "litespeed", "openlitespeed", "nginx-apache"}});
      },
      Policy::LockFree());
}
QM_CATALOGUE_DOMAIN(kOrderNode, registerNode);

}  // namespace quillmar::catalogue::internal
