// Mail jobs: installation and configuration of the mail stack, DKIM records, delivery tracking,
// the mail queue and the Rspamd spam filter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include "base/encoding.h"
#include "catalogue/catalogue_internal.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct DKIMPayload {
  std::string owner;
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(DKIMPayload, (), (owner, domain))

struct DKIMAnswer {
  std::string name;
  std::string value;
  std::string selector;
};
BOOST_DESCRIBE_STRUCT(DKIMAnswer, (), (name, value, selector))

struct TrackPayload {
  std::string owner;
  std::string query;
  int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(TrackPayload, (), (owner, query, limit))

struct Deliveries {
  std::vector<mail::Delivery> deliveries;
};
BOOST_DESCRIBE_STRUCT(Deliveries, (), (deliveries))

struct Mailboxes {
  std::vector<mail::MailboxUsage> mailboxes;
};
BOOST_DESCRIBE_STRUCT(Mailboxes, (), (mailboxes))

struct QueuePayload {
  int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(QueuePayload, (), (limit))

struct Messages {
  std::vector<mail::QueueItem> messages;
};
BOOST_DESCRIBE_STRUCT(Messages, (), (messages))

struct QueueActionPayload {
  std::string action;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(QueueActionPayload, (), (action, id))

struct StatsPayload {
  std::string period;
};
BOOST_DESCRIBE_STRUCT(StatsPayload, (), (period))

struct HistoryPayload {
  std::string query;
  std::string action;
  int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryPayload, (), (query, action, limit))

struct Rows {
  std::vector<mail::HistoryRow> rows;
};
BOOST_DESCRIBE_STRUCT(Rows, (), (rows))

struct LearnPayload {
  std::string kind;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(LearnPayload, (), (kind, message))

struct TokenPayload {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(TokenPayload, (), (token))

struct UIPath {
  std::string path = "/rspamd/";
};
BOOST_DESCRIBE_STRUCT(UIPath, (), (path))

struct Done {
  bool done = true;
};
BOOST_DESCRIBE_STRUCT(Done, (), (done))
struct Saved {
  bool saved = true;
};
BOOST_DESCRIBE_STRUCT(Saved, (), (saved))
struct Learned {
  bool learned = true;
};
BOOST_DESCRIBE_STRUCT(Learned, (), (learned))

struct MailSettingsPayload {
  model::MailSettings settings;
};
BOOST_DESCRIBE_STRUCT(MailSettingsPayload, (), (settings))

// An installation takes the built-in value of every setting it is not sent ({} installs with the
// defaults).
struct InstallPayload {
  model::MailSettings settings = mail::DefaultSettings();
};
BOOST_DESCRIBE_STRUCT(InstallPayload, (), (settings))

// The answer of a failed installation: what the installer printed.
struct InstallOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(InstallOutput, (), (output))

struct Installed {
  std::string output;
  json::Raw status;
};
BOOST_DESCRIBE_STRUCT(Installed, (), (output, status))

int clampInt(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int(v);
}

}  // namespace

void registerMail(Registry& reg, const Deps& deps) {
  if (deps.Mail == nullptr) return;
  const mail::Manager* m = deps.Mail;
  state::Store* store = &deps.Store;

  reg.Register(
      "mail.install",
      typed<InstallPayload>(
          [m, store](const base::Context& ctx, const InstallPayload& p) -> Output {
            auto [run, r] = m->InstallNode(ctx, *store, p.settings);
            if (!run) return Output(std::move(*r));
            // A failure after the installer started answers what it printed beside the error.
            if (r) return Output(out(InstallOutput{run->output}), std::move(*r));
            return out(Installed{run->output, json::Raw{boost::json::serialize(run->status)}});
          }),
      Policy{
          .group = "packages", .node = NodeLock::Exclusive, .time_limit = std::chrono::hours(1)});

  reg.Register("mail.configure",
               typed<MailSettingsPayload>(
                   [m, store](const base::Context& ctx, const MailSettingsPayload& p) -> Output {
                     auto st = m->ConfigureNode(ctx, *store, p.settings);
                     if (!st) return Output(std::move(st).error());
                     return Output(json::Raw{boost::json::serialize(*st)});
                   }),
               Policy{.group = "mail", .node = NodeLock::Exclusive});

  reg.Register(
      "mail.status",
      [m, store](const base::Context& ctx, std::string_view) -> Output {
        return Output(json::Raw{boost::json::serialize(m->NodeStatus(ctx, *store))});
      },
      Policy::LockFree());

  reg.Register(
      "mail.dkim",
      typed<DKIMPayload>([m, store](const base::Context& ctx, const DKIMPayload& p) -> Output {
        return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
          auto rec = m->AccountDKIMRecord(ctx, acct, p.domain);
          if (!rec) return Output(std::move(rec).error());
          return out(DKIMAnswer{rec->name, rec->value, "default"});
        });
      }),
      Policy{});

  reg.Register(
      "mail.track",
      typed<TrackPayload>([m, store](const base::Context& ctx, const TrackPayload& p) -> Output {
        return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
          auto d = m->AccountDeliveries(ctx, acct, clampInt(p.limit), p.query);
          if (!d) return Output(std::move(d).error());
          return out(Deliveries{std::move(*d)});
        });
      }),
      Policy::LockFree());

  reg.Register(
      "mail.usage",
      typed<OwnerPayload>([m, store](const base::Context& ctx, const OwnerPayload& p) -> Output {
        return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
          return out(Mailboxes{m->AccountMailboxes(ctx, acct)});
        });
      }),
      Policy{});

  reg.Register("mail.queue",
               typed<QueuePayload>([m](const base::Context& ctx, const QueuePayload& p) -> Output {
                 auto q = m->Queue(ctx, clampInt(p.limit));
                 if (!q) return Output(std::move(q).error());
                 return out(Messages{std::move(*q)});
               }),
               Policy::LockFree());

  // A failed job answers no success result.
  reg.Register("mail.queue.action",
               typed<QueueActionPayload>(
                   [m](const base::Context& ctx, const QueueActionPayload& p) -> Output {
                     auto r = m->QueueAction(ctx, p.action, p.id);
                     if (!r) return Output(std::move(r).error());
                     return out(Done{});
                   }),
               Policy{});

  reg.Register("rspamd.stats",
               typed<StatsPayload>([m](const base::Context& ctx, const StatsPayload& p) -> Output {
                 auto s = m->SpamStats(ctx, p.period);
                 if (!s) return Output(std::move(s).error());
                 return Output(json::Raw{boost::json::serialize(*s)});
               }),
               Policy::LockFree());

  reg.Register(
      "rspamd.history",
      typed<HistoryPayload>([m](const base::Context& ctx, const HistoryPayload& p) -> Output {
        auto rows = m->SpamHistory(ctx, p.query, p.action, clampInt(p.limit));
        if (!rows) return Output(std::move(rows).error());
        return out(Rows{std::move(*rows)});
      }),
      Policy::LockFree());

  reg.Register("rspamd.lists",
               typed<mail::Lists>([m](const base::Context&, const mail::Lists& p) -> Output {
                 auto r = m->SaveSpamLists(p.allow, p.block);
                 if (!r) return Output(std::move(r).error());
                 return out(Saved{});
               }),
               Policy{});

  reg.Register("rspamd.learn",
               typed<LearnPayload>([m](const base::Context& ctx, const LearnPayload& p) -> Output {
                 auto msg = base::base64_decode(p.message);
                 if (!msg) return Output(base::Error("invalid message encoding"));
                 auto r = m->Learn(ctx, p.kind, *msg);
                 if (!r) return Output(std::move(r).error());
                 return out(Learned{});
               }),
               Policy{});

  reg.Register("rspamd.ui",
               typed<TokenPayload>([m](const base::Context&, const TokenPayload& p) -> Output {
                 auto r = m->OpenSpamUI(p.token);
                 if (!r) return Output(std::move(r).error());
                 return out(UIPath{});
               }),
               Policy{});
}
}  // namespace quillmar::catalogue::internal
