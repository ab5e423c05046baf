// Mail records: the mail part of a hosting account and the node's mail settings.
//
// The mail subsystem checks these records when an account or the mail settings are accepted;
// the records themselves enforce nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json.h"

namespace quillmar::model {

// One condition of a filter.
struct MailFilterRule {
  // "from", "to", "subject", "reply-to", "body", "any-header" or "spam".
  std::string part{};
  // "contains", "not_contains", "is", "begins", "ends" or "matches".
  std::string op{};
  std::string value{};

  bool operator==(const MailFilterRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailFilterRule, (), (part, op, value))

// One action of a filter.
struct MailFilterAct {
  // "discard", "folder", "redirect", "fail" or "stop".
  std::string action{};
  // The folder, the redirect address or the refusal message.
  std::string value{};

  bool operator==(const MailFilterAct&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailFilterAct, (), (action, value))

constexpr auto json_options(const MailFilterAct*) {
  return std::array{json::Opt{"value", json::omitempty}};
}

// A filter: fires when all rules match, or any one with `any`; its actions run in order.
struct MailFilter {
  std::string name{};
  bool any = false;
  std::vector<MailFilterRule> rules{};
  std::vector<MailFilterAct> actions{};

  bool operator==(const MailFilter&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailFilter, (), (name, any, rules, actions))

constexpr auto json_options(const MailFilter*) {
  return std::array{json::Opt{"any", json::omitempty}, json::Opt{"rules", json::nullempty},
                    json::Opt{"actions", json::nullempty}};
}

// A mailbox's automatic reply.
struct Autoresponder {
  std::string from{};
  std::string subject{};
  std::string body{};
  bool html = false;
  // Hours before the same sender is answered again.
  int64_t interval_hours = 0;
  // First and last day the reply is active (YYYY-MM-DD, UTC); empty means open-ended.
  std::string start{};
  std::string stop{};

  bool operator==(const Autoresponder&) const = default;
};
BOOST_DESCRIBE_STRUCT(Autoresponder, (), (from, subject, body, html, interval_hours, start, stop))

constexpr auto json_options(const Autoresponder*) {
  return std::array{json::Opt{"from", json::omitempty}, json::Opt{"html", json::omitempty},
                    json::Opt{"start", json::omitempty}, json::Opt{"stop", json::omitempty}};
}

// One mailbox of a mail domain.
struct Mailbox {
  // The local part.
  std::string user{};
  // SHA-512 crypt hash of the login password.
  std::string password_hash{};
  int64_t quota_mb = 0;
  bool no_login = false;
  bool no_incoming = false;
  bool no_outgoing = false;
  std::vector<MailFilter> filters{};
  std::optional<Autoresponder> vacation{};

  bool operator==(const Mailbox&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (),
                      (user, password_hash, quota_mb, no_login, no_incoming, no_outgoing, filters,
                       vacation))

constexpr auto json_options(const Mailbox*) {
  return std::array{json::Opt{"no_login", json::omitempty},
                    json::Opt{"no_incoming", json::omitempty},
                    json::Opt{"no_outgoing", json::omitempty},
                    json::Opt{"filters", json::omitempty}, json::Opt{"vacation", json::omitempty}};
}

// One forwarder: mail for source goes to every destination.
struct MailForwarder {
  // The local part that is forwarded.
  std::string source{};
  // Addresses, or exactly one of ":fail:" and ":blackhole:".
  std::vector<std::string> dest{};

  bool operator==(const MailForwarder&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailForwarder, (), (source, dest))

constexpr auto json_options(const MailForwarder*) {
  return std::array{json::Opt{"dest", json::nullempty}};
}

// One mail domain of an account.
struct MailDomain {
  std::string domain{};
  // "local", "remote" or "auto".
  std::string routing{};
  // Catch-all: an address, or ":blackhole:"; empty means none.
  std::string default_{};
  // A domain that receives all of this domain's mail.
  std::string forward_to{};
  bool dkim = false;
  std::vector<Mailbox> mailboxes{};
  std::vector<MailForwarder> forwarders{};

  bool operator==(const MailDomain&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailDomain, (),
                      (domain, routing, default_, forward_to, dkim, mailboxes, forwarders))

constexpr auto json_options(const MailDomain*) {
  return std::array{
      json::Opt{"default_", json::omitempty}, json::Opt{"forward_to", json::omitempty},
      json::Opt{"mailboxes", json::omitempty}, json::Opt{"forwarders", json::omitempty}};
}

// An account's spam handling, for all its mail domains.
struct SpamSettings {
  bool enabled = false;
  // Score from which a message is marked as spam.
  double score = 0;
  bool move_to_junk = false;
  bool auto_delete = false;
  // Score from which a message is refused when auto_delete is on.
  double delete_score = 0;
  std::vector<std::string> whitelist{};
  std::vector<std::string> blacklist{};

  bool operator==(const SpamSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(SpamSettings, (),
                      (enabled, score, move_to_junk, auto_delete, delete_score, whitelist,
                       blacklist))

constexpr auto json_options(const SpamSettings*) {
  return std::array{json::Opt{"whitelist", json::omitempty},
                    json::Opt{"blacklist", json::omitempty}};
}

// The mail part of an account.
struct Mail {
  std::vector<MailDomain> domains{};
  // Filters applied to every mailbox of the account before the mailbox's own.
  std::vector<MailFilter> filters{};
  SpamSettings spam{};

  bool operator==(const Mail&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mail, (), (domains, filters, spam))

constexpr auto json_options(const Mail*) {
  return std::array{json::Opt{"domains", json::nullempty}, json::Opt{"filters", json::omitempty}};
}

// The node's mail settings.
struct MailSettings {
  std::string hostname{};
  // Relay for outgoing mail, host or host:port; empty means direct delivery.
  std::string smarthost{};
  std::string smarthost_user{};
  std::string smarthost_pass{};
  // Messages a mailbox may send per hour; 0 means no limit.
  int64_t hourly_limit = 0;
  int64_t max_message_mb = 0;
  double spam_score = 0;
  double reject_score = 0;
  bool greylisting = false;
  // Messages a sending domain may send per hour; 0 means no limit.
  int64_t domain_hourly_limit = 0;
  // The web servers' system users may not submit mail.
  bool block_nobody = false;
  // "hold" or "reject"; empty means senders are not flagged.
  std::string spammer_action{};
  // Spam-scored outgoing messages per hour from which a sender is flagged; 0 means 5.
  int64_t spammer_threshold = 0;

  bool operator==(const MailSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailSettings, (),
                      (hostname, smarthost, smarthost_user, smarthost_pass, hourly_limit,
                       max_message_mb, spam_score, reject_score, greylisting, domain_hourly_limit,
                       block_nobody, spammer_action, spammer_threshold))

constexpr auto json_options(const MailSettings*) {
  return std::array{json::Opt{"smarthost", json::omitempty},
                    json::Opt{"smarthost_user", json::omitempty},
                    json::Opt{"smarthost_pass", json::omitempty},
                    json::Opt{"domain_hourly_limit", json::omitempty},
                    json::Opt{"block_nobody", json::omitempty},
                    json::Opt{"spammer_action", json::omitempty},
                    json::Opt{"spammer_threshold", json::omitempty}};
}

}  // namespace quillmar::model
