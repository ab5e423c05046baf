// The node's name and its certificates: changing the host name (and issuing the certificate of
// the new name), and putting a renewed certificate in force.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "certs/certs.h"
#include "execx/execx.h"
#include "hostname/hostname.h"
#include "state/store.h"
#include "sys/sys.h"
#include "system/system.h"
#include "webserver/webserver.h"

namespace quillmar::system {

namespace {

using namespace std::chrono_literals;

// Present once the mail stack is installed; its servers read the host name's certificate.
constexpr const char* kMailInstalled = "/etc/quillmar/mail/installed";

}  // namespace

base::Result<HostnameChange> Manager::ChangeHostname(const base::Context& ctx,
                                                     std::string_view requested,
                                                     std::string_view ip, bool ssl,
                                                     bool staging) const {
  auto changed = hostname::Change(ctx, env_, requested, ip);
  if (!changed) return std::move(changed).error();
  HostnameChange res{changed->name, changed->previous, "skipped", {}, {}};
  if (!ssl || certs_ == nullptr) return res;
  if (auto r = certs_->IssueOpts(ctx, changed->name, staging, {}, false); !r) {
    res.ssl = "failed";
    res.ssl_error = r.error().message();
    return res;
  }
  res.ssl = "issued";
  if (auto exp = certs_->Expiry(changed->name)) res.ssl_expires = base::format_rfc3339_nano(*exp);
  return res;
}

base::Result<void> Manager::CertRenewed(const base::Context& ctx, std::string_view domain) const {
  if (certs_ == nullptr) return base::Error("no certificate manager");
  QM_CHECK(certs_->Renewed(std::string(domain)));
  struct stat st {};
  if (base::to_lower_ascii(domain) == hostname::Current() && ::stat(kMailInstalled, &st) == 0) {
    for (const char* unit : {"postfix", "dovecot"}) {
      (void)env_.Run.Run(
          ctx, {.Name = "systemctl", .Args = {"reload-or-restart", unit}, .Timeout = 60s});
    }
  }
  auto driver = webserver::Get(env_, store_.Settings().web_server);
  if (!driver) return std::move(driver).error();
  return (*driver)->Reload(ctx);
}

}  // namespace quillmar::system
