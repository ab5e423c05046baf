// The mail loop: keeps the sendmail bridge and the Rspamd UI bridge serving, starting each again
// 30 seconds after it returns, and feeds the spam-learning spool to Rspamd once a minute.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "mail/bridge.h"
#include "mail/mail.h"
#include "state/store.h"

namespace quillmar::agent {

// What the loop runs.
class MailDuties {
 public:
  virtual ~MailDuties() = default;
  // Each bridge serves until ctx ends or it fails.
  virtual base::Result<void> ServeUIBridge(const base::Context& ctx) const = 0;
  virtual base::Result<void> ServeSendmail(const base::Context& ctx) const = 0;
  // The number of messages learned.
  virtual base::Result<int> LearnSpool(const base::Context& ctx) const = 0;
};

// The node's duties: both bridges on their sockets, the sendmail bridge knowing each caller's mail
// domains from the stored accounts, and the mail manager's spool.
class NodeMailDuties final : public MailDuties {
 public:
  NodeMailDuties(const mail::Manager& mail, const state::Store& store)
      : mail_(mail), domains_(store) {}
  base::Result<void> ServeUIBridge(const base::Context& ctx) const override;
  base::Result<void> ServeSendmail(const base::Context& ctx) const override;
  base::Result<int> LearnSpool(const base::Context& ctx) const override;

 private:
  const mail::Manager& mail_;
  mail::StoredAccountDomains domains_;
};

class SpamLoop {
 public:
  SpamLoop(const MailDuties& duties, const base::Logger& log, const base::Clock& clock)
      : duties_(duties), log_(log), clock_(clock) {}
  SpamLoop(const SpamLoop&) = delete;
  SpamLoop& operator=(const SpamLoop&) = delete;

  // Runs until ctx ends; returns once both bridges have returned.
  void Run(const base::Context& ctx) const;

 private:
  const MailDuties& duties_;
  base::Logger log_;
  const base::Clock& clock_;
};

}  // namespace quillmar::agent
