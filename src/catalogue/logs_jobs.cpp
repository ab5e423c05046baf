// Log jobs: a site's recent visitors from its access log.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "accesslog/accesslog.h"
#include "catalogue/catalogue_internal.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

namespace {

inline constexpr std::string_view kDomLogs = "/var/log/quillmar/domlogs/";

struct VisitorsPayload {
  std::string owner;
  std::string domain;
  std::int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(VisitorsPayload, (), (owner, domain, limit))

struct Visitors {
  std::string domain;
  std::vector<accesslog::Entry> entries;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(Visitors, (), (domain, entries, count))
constexpr auto json_options(const Visitors*) {
  return std::array{json::Opt{"entries", json::nullempty}};
}

}  // namespace

void registerLogs(Registry& reg, const Deps& deps) {
  const state::Store* store = &deps.Store;
  reg.Register(
      "site.visitors",
      typed<VisitorsPayload>([store](const base::Context&, const VisitorsPayload& p) -> Output {
        if (auto v = validate::Username(p.owner); !v) return Output(std::move(v).error());
        auto acct = store->Account(p.owner);
        if (!acct) return Output(base::Error("account " + p.owner + " is not on this node"));
        if (auto v = validate::SiteHost(p.domain); !v) return Output(std::move(v).error());
        bool owned = false;
        for (const model::Site& s : acct->sites) owned = owned || s.domain == p.domain;
        if (!owned) {
          return Output(base::Error("domain " + p.domain + " does not belong to this account"));
        }
        // The limit is handed on as given; the reader takes 1000 for one outside 1 to 5000.
        const int limit = p.limit >= 1 && p.limit <= 5000 ? static_cast<int>(p.limit) : 1000;
        auto entries = accesslog::Tail(std::string(kDomLogs) + p.domain + ".log", limit);
        if (!entries) return Output(std::move(entries).error());
        const auto n = static_cast<std::int64_t>(entries->size());
        return out(Visitors{p.domain, std::move(*entries), n});
      }),
      Policy{});
}

}  // namespace quillmar::catalogue::internal
