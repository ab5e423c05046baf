// The state of a full node for the benchmarks: accounts with 3 sites (one with an alias) and 10
// mailboxes each, as a node's controller sends them.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.h"

namespace quillmar::bench {

// Builds a full account from its number alone, so the same n gives the same account again. The
// sites are filled first, because the single mail domain takes its name from the first one, and
// the finished mail settings are moved in last.
inline model::Account NodeAccount(int n) {
  constexpr int kSites = 3;
  constexpr int kMailboxes = 10;
  // Fits every 32-bit n: "user", at most 11 characters for the lowest value, and the terminating
  // NUL make 16.
  char name[16];
  std::snprintf(name, sizeof name, "user%05d", n);
  model::Account a;
  a.username = name;
  a.uid = 2000 + n;
  a.home = std::string("/home/") + name;
  a.php_version = "8.2";
  a.package = "standard";
  a.limits = {.disk_mb = 10240,
              .inodes = 500000,
              .cpu_percent = 100,
              .memory_mb = 1024,
              .tasks = 200,
              .php_workers = 10,
              .entry_procs = 20};
  a.password_hash = "$6$" + std::string(16, 'S') + "$" + std::string(86, 'H');
  model::Mail mail;
  mail.spam = {.enabled = true, .score = 5, .move_to_junk = true};
  for (int s = 0; s < kSites; ++s) {
    std::string domain = "site" + std::to_string(s) + "." + name + ".example";
    // Every site has a shop alias; for n = 7, site 1 gets docroot "sites/site1.user00007.example",
    // while site 0 leaves it empty and alone forces HTTPS.
    a.sites.push_back(model::Site{.domain = domain,
                                  .aliases = {"shop." + domain},
                                  .docroot = s == 0 ? "" : "sites/" + domain,
                                  .ssl = true,
                                  .force_https = s == 0});
  }
  model::MailDomain md{.domain = a.sites[0].domain, .routing = "local", .dkim = true};
  for (int m = 0; m < kMailboxes; ++m) {
    md.mailboxes.push_back(
        model::Mailbox{.user = "box" + std::to_string(m),
                       .password_hash = "$6$" + std::string(16, 's') + "$" + std::string(86, 'h'),
                       .quota_mb = 1024});
  }
  // The mailboxes must be complete by here, since md is moved from.
  mail.domains.push_back(std::move(md));
  a.mail = std::move(mail);
  return a;
}

}  // namespace quillmar::bench
