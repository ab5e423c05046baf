// The mail loop: keeps the sendmail bridge and the Rspamd UI bridge serving, starting each again
// 30 seconds after it returns, and feeds the spam-learning spool to Rspamd once a minute.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "mail/mail.h"
#include "state/store.h"

namespace quillmar::agent {

// What the loop runs; tests hand in their own. A duty left unset is not run.
struct MailDuties {
  std::function<base::Result<void>(const base::Context&)> ServeUIBridge;
  std::function<base::Result<void>(const base::Context&)> ServeSendmail;
  // The number of messages learned.
  std::function<base::Result<int>(const base::Context&)> LearnSpool;
};

// The node's duties: both bridges on their sockets, the sendmail bridge knowing each caller's mail
// domains from the stored accounts, and the mail manager's spool.
MailDuties NodeMailDuties(const mail::Manager& mail, const state::Store& store);

class SpamLoop {
 public:
  SpamLoop(MailDuties duties, const base::Logger& log, const base::Clock& clock)
      : duties_(std::move(duties)), log_(log), clock_(clock) {}
  SpamLoop(const SpamLoop&) = delete;
  SpamLoop& operator=(const SpamLoop&) = delete;

  // Runs until ctx ends; returns once both bridges have returned.
  void Run(const base::Context& ctx) const;

 private:
  MailDuties duties_;
  base::Logger log_;
  const base::Clock& clock_;
};

}  // namespace quillmar::agent
