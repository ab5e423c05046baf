#include "agent/spam_loop.h"

#include <thread>

#include "mail/bridge.h"

namespace quillmar::agent {

namespace {

constexpr auto kBridgeRestart = std::chrono::seconds(30);
constexpr auto kLearnEvery = std::chrono::seconds(60);

}  // namespace

MailDuties NodeMailDuties(const mail::Manager& mail, const state::Store& store) {
  MailDuties d;
  d.ServeUIBridge = [controller = mail.Files.controller](const base::Context& ctx) {
    return mail::UIBridge{.Controller = controller}.Serve(ctx);
  };
  d.ServeSendmail = [&store](const base::Context& ctx) {
    mail::SendmailBridge bridge;
    bridge.AccountDomains = [&store](uid_t uid) -> std::optional<std::vector<std::string>> {
      for (const auto& a : store.Accounts()) {
        if (a.uid != static_cast<int64_t>(uid)) continue;
        std::vector<std::string> domains;
        if (a.mail) {
          for (const auto& d : a.mail->domains) domains.push_back(d.domain);
        }
        return domains;
      }
      return std::nullopt;
    };
    return bridge.Serve(ctx);
  };
  d.LearnSpool = [&mail](const base::Context& ctx) { return mail.ProcessLearnSpool(ctx); };
  return d;
}

void SpamLoop::Run(const base::Context& ctx) const {
  auto keep = [&](const char* name,
                  const std::function<base::Result<void>(const base::Context&)>& serve) {
    if (!serve) return std::jthread();
    return std::jthread([this, ctx, name, &serve] {
      do {
        if (auto r = serve(ctx); !r) log_.warn(name, {base::err(r.error())});
      } while (!ctx.done() && clock_.sleep(ctx, kBridgeRestart));
    });
  };
  std::jthread ui = keep("rspamd ui bridge", duties_.ServeUIBridge);
  std::jthread sendmail = keep("sendmail bridge", duties_.ServeSendmail);

  auto next = clock_.now() + kLearnEvery;
  while (!ctx.done()) {
    auto now = clock_.now();
    if (now < next && !clock_.sleep(ctx, next - now)) break;
    auto learned = duties_.LearnSpool ? duties_.LearnSpool(ctx) : base::Result<int>(0);
    if (!learned) {
      log_.warn("spam training", {base::err(learned.error())});
    } else if (*learned > 0) {
      log_.info("spam training", {{"learned", *learned}});
    }
    now = clock_.now();
    next += kLearnEvery;
    if (next <= now) next += ((now - next) / kLearnEvery + 1) * kLearnEvery;
  }
}

}  // namespace quillmar::agent
