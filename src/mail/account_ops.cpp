// The mail operations the jobs of one account or of the panel call: each checks what the job
// may ask for, then does the work.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mail/internal.h"
#include "mail/mail.h"

namespace quillmar::mail {

namespace {

std::vector<std::string> mailDomainsOf(const model::Account& a) {
  std::vector<std::string> out;
  if (a.mail)
    for (const auto& d : a.mail->domains) out.push_back(d.domain);
  return out;
}

// A site's domain, any name below it, or one of its aliases.
bool domainOf(const model::Account& a, const std::string& domain) {
  for (const auto& s : a.sites) {
    if (domain == s.domain || domain.ends_with("." + s.domain)) return true;
    for (const auto& alias : s.aliases)
      if (domain == alias) return true;
  }
  return false;
}

}  // namespace

base::Result<DKIMTxt> Manager::AccountDKIMRecord(const base::Context& ctx,
                                                 const model::Account& acct,
                                                 const std::string& domain) const {
  if (!domainOf(acct, domain)) {
    return base::Error(fmt::format("{} is not a domain of {}", domain, acct.username));
  }
  return DKIMRecord(ctx, domain);
}

base::Result<std::vector<Delivery>> Manager::AccountDeliveries(const base::Context& ctx,
                                                               const model::Account& acct,
                                                               int limit,
                                                               std::string_view search) const {
  if (!Installed()) return std::vector<Delivery>{};
  return Track(ctx, mailDomainsOf(acct), limit, search);
}

std::vector<MailboxUsage> Manager::AccountMailboxes(const base::Context& ctx,
                                                    const model::Account& acct) const {
  if (!Installed()) return {};
  return Usage(ctx, acct);
}

base::Result<void> Manager::SaveSpamLists(const std::vector<std::string>& allow,
                                          const std::vector<std::string>& block) const {
  if (!Installed()) return base::Error(std::string(internal::kNotInstalled));
  return SetLists(allow, block);
}

base::Result<void> Manager::OpenSpamUI(std::string_view token) const {
  if (token.size() < 32 || token.size() > 128) return base::Error("invalid token");
  if (!Installed()) return base::Error(std::string(internal::kNotInstalled));
  return UISession(token);
}

}  // namespace quillmar::mail
