/*
 * Runs mail background duties: two bridge servers on their own threads and periodic spool learning
 * on the calling thread. Run blocks until the context ends, then joins both threads. Errors are
 * logged and retried later, so one failing duty leaves the others running.
 */
#include "agent/spam_loop.h"

#include <thread>

namespace quillmar::agent {

namespace {

constexpr auto kBridgeRestart = std::chrono::seconds(30);
constexpr auto kLearnEvery = std::chrono::seconds(60);

}  // namespace

base::Result<void> NodeMailDuties::ServeUIBridge(const base::Context& ctx) const {
  return mail::UIBridge{.Controller = mail_.Files.controller}.Serve(ctx);
}

base::Result<void> NodeMailDuties::ServeSendmail(const base::Context& ctx) const {
  mail::SendmailBridge bridge;
  bridge.Domains = &domains_;
  return bridge.Serve(ctx);
}

base::Result<int> NodeMailDuties::LearnSpool(const base::Context& ctx) const {
  return mail_.ProcessLearnSpool(ctx);
}

void SpamLoop::Run(const base::Context& ctx) const {
  using Serve = base::Result<void> (MailDuties::*)(const base::Context&) const;
  auto keep = [&](const char* name, Serve serve) {
    // Copies name and serve because the thread outlives this call to keep.
    return std::jthread([this, ctx, name, serve] {
      // A clean return from serve also leads to a restart after the pause.
      do {
        if (auto r = (duties_.*serve)(ctx); !r) log_.warn(name, {base::err(r.error())});
      } while (!ctx.done() && clock_.sleep(ctx, kBridgeRestart));
    });
  };
  std::jthread ui = keep("rspamd ui bridge", &MailDuties::ServeUIBridge);
  std::jthread sendmail = keep("sendmail bridge", &MailDuties::ServeSendmail);

  auto next = clock_.now() + kLearnEvery;
  while (!ctx.done()) {
    auto now = clock_.now();
    if (now < next && !clock_.sleep(ctx, next - now)) break;
    auto learned = duties_.LearnSpool(ctx);
    if (!learned) {
      log_.warn("spam training", {base::err(learned.error())});
    } else if (*learned > 0) {
      log_.info("spam training", {{"learned", *learned}});
    }
    now = clock_.now();
    next += kLearnEvery;
    // Skips slots missed during a slow pass, keeping the 60-second grid: next 120 and now 250 give
    // 130/60 = 2, plus 1, so next becomes 300.
    if (next <= now) next += ((now - next) / kLearnEvery + 1) * kLearnEvery;
  }
}

}  // namespace quillmar::agent
