// phpMyAdmin and webmail jobs: installation, status and one-time sign-on.
#include <memory>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "certs/certs.h"
#include "pma/pma.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

namespace {

// Connects the phpMyAdmin and webmail job types to one pma::Manager taken from the node's
// dependencies. Most payloads are decoded into the described structs by typed before the handler
// runs, while pma.session gets the raw text and parses it itself. Handlers pass their arguments to
// the manager and turn its Result into an Output, carrying either the error or the value. The
// certificate issuer is set on the manager before the handlers are registered. The two installs
// share one exclusive policy and the other jobs are lock-free.
struct InstallPayload {
  std::string host;
  std::string panel_url;
  std::string version;
  bool ssl = false;
  // The release archive's address and digest, when the caller names them.
  std::string url;
  std::string sha256;
};
// Boost.Describe sees just the members listed here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(InstallPayload, (), (host, panel_url, version, ssl, url, sha256))

struct EndPayload {
  std::string owner;
  // Leaving this empty ends the sessions of the owner as a whole; otherwise only the listed users
  // are ended.
  std::vector<std::string> users;
};
BOOST_DESCRIBE_STRUCT(EndPayload, (), (owner, users))

struct WebmailInstallPayload {
  std::string version;
  std::string url;
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(WebmailInstallPayload, (), (version, url, sha256))

struct WebmailSessionPayload {
  std::string owner;
  std::string address;
};
BOOST_DESCRIBE_STRUCT(WebmailSessionPayload, (), (owner, address))

// The certificate of the phpMyAdmin host: the IP certificate for an address, else a site
// certificate for the name.
class CertHook final : public pma::CertIssuer {
 public:
  // The pointer is borrowed and may be null; the manager behind it has to outlive the hook.
  explicit CertHook(const certs::Manager* ssl) : ssl_(ssl) {}
  base::Result<void> Issue(const base::Context& ctx, const std::string& host) override {
    // Null is reported when a certificate is asked for, not at registration, so the jobs exist on
    // a node without certificate management too.
    if (ssl_ == nullptr) return base::Error("certificates are not managed on this node");
    if (validate::IsIP(host)) return ssl_->IssueIP(ctx, host);
    return ssl_->IssueOpts(ctx, host, false, {}, false);
  }

 private:
  const certs::Manager* ssl_;
};

// The Result is taken by value so that its error can be moved into the Output.
template <class T>
Output answer(base::Result<T> r) {
  if (!r) return Output(std::move(r).error());
  return out(*r);
}

}  // namespace

// Without a manager none of these types is registered.
void registerPMA(Registry& reg, const Deps& deps) {
  if (deps.PMA == nullptr) return;
  pma::Manager* m = deps.PMA;
  // The hook lives as long as the handlers that may use it.
  auto hook = std::make_shared<CertHook>(deps.SSL);
  m->SetIssuer(hook.get());
  const Policy install{
      .group = "packages", .node = NodeLock::Exclusive, .time_limit = std::chrono::hours(1)};

  // The handler holds a copy of the shared pointer although its body does not use it. The manager
  // has only the raw pointer, so dropping this capture would destroy the hook when registerPMA
  // returns.
  reg.Register("pma.install",
               typed<InstallPayload>([m, hook](const base::Context& ctx, const InstallPayload& p) {
                 // The host is lower-cased first, so PMA.example.com and pma.example.com are the
                 // same installation.
                 return answer(m->Install(ctx, base::to_lower_ascii(p.host), p.panel_url, p.version,
                                          p.ssl, {p.url, p.sha256}));
               }),
               install);
  reg.Register(
      "pma.status", [m](const base::Context&, std::string_view) { return answer(m->GetStatus()); },
      Policy::LockFree());
  reg.Register(
      "pma.session",
      [m](const base::Context& ctx, std::string_view payload) -> Output {
        auto req = pma::ParseSessionRequest(payload);
        if (!req) return Output(std::move(req).error());
        return answer(m->Session(ctx, req->owner, req->global, req->db));
      },
      Policy::LockFree());
  reg.Register("pma.end",
               typed<EndPayload>([m](const base::Context& ctx, const EndPayload& p) -> Output {
                 if (!p.users.empty()) {
                   // Listed users are ended only for the owner named beside them (none: the
                   // global sessions').
                   if (!p.owner.empty()) {
                     // An empty owner skips this check, since it stands for the global sessions.
                     if (auto v = validate::Username(p.owner); !v) {
                       return Output(std::move(v).error());
                     }
                   }
                   if (auto r = m->EndUsers(ctx, p.owner, p.users); !r) {
                     return Output(std::move(r).error());
                   }
                   return Output();
                 }
                 // With no users listed the owner is required, so the check has no exception for
                 // an empty name.
                 if (auto v = validate::Username(p.owner); !v) return Output(std::move(v).error());
                 if (auto r = m->EndOwner(ctx, p.owner); !r) return Output(std::move(r).error());
                 return Output();
               }),
               Policy::LockFree());
  reg.Register(
      "webmail.install",
      typed<WebmailInstallPayload>([m](const base::Context& ctx, const WebmailInstallPayload& p) {
        return answer(m->InstallWebmail(ctx, p.version, {p.url, p.sha256}));
      }),
      install);
  reg.Register(
      "webmail.status",
      [m](const base::Context&, std::string_view) { return out(m->GetWebmailStatus()); },
      Policy::LockFree());
  reg.Register(
      "webmail.session",
      typed<WebmailSessionPayload>([m](const base::Context& ctx, const WebmailSessionPayload& p) {
        return answer(m->WebmailSession(ctx, p.owner, p.address));
      }),
      Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
