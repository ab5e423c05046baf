// The texts rendered from the accounts: Postfix tables, Dovecot users files, Sieve scripts and
// Rspamd's settings. Everything here is pure and relies on validated models.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"

namespace quillmar::mail {

using namespace internal;

namespace internal {

std::vector<std::string> dedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    if (seen.insert(base::to_lower_ascii(s)).second) out.push_back(s);
  }
  return out;
}

// Escapes the two characters that are special inside a quoted Sieve string, so a"b becomes "a\"b".
// Line breaks pass through unchanged.
std::string sieveQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Makes * and ? literal for Sieve's :matches. The result must still go through sieveQuote, which
// doubles the added backslash so that one is left once Sieve has read the string: 5* becomes 5\*
// here and "5\\*" in the script.
std::string sieveMatch(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?') out += '\\';
    out += c;
  }
  return out;
}

// Builds Sieve's multi-line literal, which ends at a line holding a single dot. "hi\r\n.x" becomes
// the lines text:, hi, ..x and the closing dot; an empty body gives one empty line before the dot.
std::string sieveText(std::string_view body) {
  std::string out = "text:\n";
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A leading dot is doubled, since a body line of just "." would otherwise end the literal and
    // leave the rest of the body to be read as script.
    if (line.starts_with('.')) out += '.';
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  out += "\n.\n";
  return out;
}

namespace {

// The names come back already quoted and comma-separated, because sieveTest puts them between the
// brackets of a header list as they are.
std::string_view headersOf(std::string_view part) {
  if (part == "from") return R"("from")";
  if (part == "to") return R"("to", "cc")";
  if (part == "subject") return R"("subject")";
  if (part == "reply-to") return R"("reply-to")";
  if (part == "any-header") {
    return R"("from", "to", "cc", "subject", "reply-to", "sender", "list-id", "x-mailer", "return-path")";
  }
  return "";
}

constexpr std::string_view kSpamTest = R"(header :contains "X-Spam" "Yes")";

}  // namespace

// Turns one filter rule into one Sieve test. Begins and ends both become :matches with a star on
// the open side, and only there is the value escaped by sieveMatch: subject, begins, "Re?" gives
// header :matches ["subject"] "Re\\?*".
std::string sieveTest(std::string_view part, std::string_view op, std::string_view value) {
  std::string_view neg = op == "not_contains" ? "not " : "";
  // The spam test has a fixed header and value, so the rule's own value is ignored and the
  // operator matters only when it is not_contains.
  if (part == "spam") return fmt::format("{}{}", neg, kSpamTest);
  std::string_view type;
  std::string key;
  if (op == "contains" || op == "not_contains") {
    type = ":contains";
    key = value;
  } else if (op == "is") {
    type = ":is";
    key = value;
  } else if (op == "begins") {
    type = ":matches";
    key = sieveMatch(value) + "*";
  } else if (op == "ends") {
    type = ":matches";
    key = "*" + sieveMatch(value);
  } else if (op == "matches") {
    type = ":regex";
    key = value;
  }
  if (part == "body") return fmt::format("{}body :text {} {}", neg, type, sieveQuote(key));
  return fmt::format("{}header {} [{}] {}", neg, type, headersOf(part), sieveQuote(key));
}

std::string ucl(std::string_view s) {
  return base::quote(s);
}

std::string uclList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += ucl(list[i]);
  }
  out += "]";
  return out;
}

std::string plainNumber(double v) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

}  // namespace internal

// ---- Postfix tables and users files ------------------------------------------------------------

namespace {

// Whether mail may leave in the mailbox's name: not while the account is suspended, nor from a
// mailbox whose sending is suspended.
bool maySend(const model::Account& account, const model::Mailbox& mailbox) {
  return !account.suspended && !mailbox.no_outgoing;
}

// The sendmail program Dovecot runs for the filters of a mailbox that may not send: one that
// takes nothing and fails.
constexpr std::string_view kNoSendmail = "/bin/false";

// The mail domains (lower-cased) that exactly one account holds, with that account's name.
std::map<std::string, std::string> soleHolders(const std::vector<model::Account>& accounts) {
  // A set of account names for each domain, so an account that lists a domain twice, or in two
  // spellings, still counts as one holder.
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& a : accounts) {
    if (!a.mail) continue;
    for (const auto& d : a.mail->domains)
      holders[base::to_lower_ascii(d.domain)].insert(a.username);
  }
  std::map<std::string, std::string> out;
  for (auto& [domain, names] : holders) {
    if (names.size() == 1) out.emplace(domain, *names.begin());
  }
  return out;
}

}  // namespace

// Fills the line lists of the tables in one pass over the accounts. The lines about sending are
// made for every mail domain, those about receiving only for domains that is_local accepts. Lines
// come out in the order of the accounts, unsorted.
Maps BuildMaps(const std::vector<model::Account>& accounts, const RoutingPredicate& is_local) {
  Maps m;
  const auto sole = soleHolders(accounts);
  for (const auto& a : accounts) {
    // The account's own login may use its name, the empty sender and its domains: "u1 u1 <>
    // @a.test". The line is pushed before the check for mail, so an account without mail gets one
    // too, with no domains.
    std::string own = a.username + " " + a.username + " <>";
    if (a.mail) {
      for (const auto& d : a.mail->domains) {
        const std::string domain = base::to_lower_ascii(d.domain);
        // A domain held by two accounts is given to neither, so that one account's login cannot
        // claim the other's addresses.
        if (sole.contains(domain)) own += " @" + domain;
      }
    }
    m.login_senders.push_back(std::move(own));
    if (!a.mail) continue;
    std::vector<std::string> addresses;
    for (const auto& d : a.mail->domains) {
      for (const auto& mb : d.mailboxes) addresses.push_back(mb.user + "@" + d.domain);
    }
    // Sorted so that the joined list does not change when domains or mailboxes are merely
    // reordered.
    std::sort(addresses.begin(), addresses.end());
    const std::string all = base::join(addresses, ",");

    for (const auto& d : a.mail->domains) {
      const std::string at = "@" + d.domain;
      if (!addresses.empty()) m.senders.push_back(at + " " + all);
      for (const auto& mb : d.mailboxes) {
        if (!maySend(a, mb)) {
          m.sasl_access.push_back(mb.user + at +
                                  " REJECT Sending mail is suspended for this email account");
        }
      }
      // Everything above must stay ahead of this check: a mailbox's sending is suspended even when
      // its domain's mail is received elsewhere.
      if (!is_local(d)) continue;
      m.domains.push_back(d.domain + " OK");

      std::set<std::string_view> boxes, sources;
      for (const auto& mb : d.mailboxes) {
        boxes.insert(mb.user);
        if (mb.no_incoming) {
          m.rcpt_access.push_back(mb.user + at + " REJECT This email account does not accept mail");
        } else {
          m.mailboxes.push_back(mb.user + at + " OK");
        }
      }
      for (const auto& f : d.forwarders) {
        sources.insert(f.source);
        const std::string src = f.source + at;
        if (f.dest.empty()) continue;
        // The first destination decides: if it is one of the two special words, the other
        // destinations are ignored.
        if (f.dest.front() == ":fail:") {
          m.rcpt_access.push_back(src + " REJECT No such user here");
        } else if (f.dest.front() == ":blackhole:") {
          m.aliases.push_back(src + " " + std::string(kBlackhole));
        } else {
          std::vector<std::string> to = f.dest;
          // An alias replaces the address it is found for, so a forwarder on an existing mailbox
          // names that mailbox as well, or its own copy would be lost. Where the user already
          // listed it, dedupe drops the repeat.
          if (boxes.contains(f.source)) to.push_back(src);
          m.aliases.push_back(src + " " + base::join(dedupe(to), ","));
        }
      }
      std::string target;
      if (!d.forward_to.empty()) {
        target = "@" + d.forward_to;
      } else if (d.default_ == ":blackhole:") {
        target = kBlackhole;
      } else {
        target = d.default_;
      }
      if (!target.empty()) {
        // The catch-all line would also take mail for real mailboxes, so each gets an alias to
        // itself, which Postfix finds first because it looks up the full address before the
        // domain. Forwarder sources are left out to avoid a second line for the same address, and
        // mailboxes that accept no mail are rejected by rcpt_access.
        for (const auto& mb : d.mailboxes) {
          if (sources.contains(mb.user) || mb.no_incoming) continue;
          m.aliases.push_back(mb.user + at + " " + mb.user + at);
        }
        m.aliases.push_back(at + " " + target);
      }
    }
  }
  return m;
}

// Two kinds of key lead to an account name: "@a.test u1" for a domain that only u1 holds, and "u1
// u1" for an account with at least one mail domain. A shared domain has no line.
std::string SignersMap(const std::vector<model::Account>& accounts) {
  std::vector<std::string> lines;
  for (const auto& [domain, name] : soleHolders(accounts))
    lines.push_back("@" + domain + " " + name);
  for (const auto& a : accounts) {
    if (a.mail && !a.mail->domains.empty()) lines.push_back(a.username + " " + a.username);
  }
  return JoinMap(std::move(lines));
}

// Sorts the lines, so the same set gives the same text whatever order it was gathered in. Repeated
// lines are kept, and an empty list gets a header of its own.
std::string JoinMap(std::vector<std::string> lines) {
  if (lines.empty()) return std::string(kManagedShort) + "\n";
  std::sort(lines.begin(), lines.end());
  size_t size = kManaged.size() + 1;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  out += kManaged;
  out += '\n';
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Writes one passwd-file line per mailbox: address, password hash, uid, gid, an empty field, home,
// an empty field and the extra fields. With account home /home/u1, joe in a.test has the home
// /home/u1/mail/a.test/joe.
std::string UsersFile(const model::Account& account, const model::MailDomain& domain, gid_t gid) {
  std::string out(kManaged);
  out += '\n';
  for (const auto& mb : domain.mailboxes) {
    std::string extra;
    if (mb.quota_mb > 0) extra = fmt::format("userdb_quota_rule=*:storage={}M", mb.quota_mb);
    // The mailbox keeps its line and only its login is refused, so it is still known as a user.
    // Extra fields are separated by spaces, hence the underscore in the reason.
    if (mb.no_login || account.suspended) {
      if (!extra.empty()) extra += ' ';
      extra += "nologin=y reason=Login_suspended";
    }
    if (!maySend(account, mb)) {
      // Mail of a mailbox that may not send leaves through no filter either. The script the
      // agent renders has no redirect, reply or rejection for it (SieveScript); the mailbox's own
      // script does not run (it could redirect, answer, notify or reject, and a filter whose
      // sending fails defers the whole delivery); and sendmail is no program for it, should
      // anything else of Sieve's try. The mail itself is still delivered.
      if (!extra.empty()) extra += ' ';
      extra += fmt::format("userdb_sieve= userdb_sendmail_path={}", kNoSendmail);
    }
    out += fmt::format("{}@{}:{{SHA512-CRYPT}}{}:{}:{}::{}/mail/{}/{}::{}\n", mb.user,
                       domain.domain, mb.password_hash, account.uid, gid, account.home,
                       domain.domain, mb.user, extra);
  }
  return out;
}

// Names keep their spelling, and a domain listed more than once is repeated.
std::vector<std::string> Domains(const std::vector<model::Account>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) {
    if (!a.mail) continue;
    for (const auto& d : a.mail->domains) out.push_back(d.domain);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Sieve -------------------------------------------------------------------------------------

namespace {

// For a mailbox that may not send, a filter's redirect is left out and its rejection (a message
// to the sender) becomes a discard.
void sieveFilters(std::string& out, const std::vector<model::MailFilter>& filters, bool may_send) {
  for (const auto& f : filters) {
    std::string tests;
    for (size_t i = 0; i < f.rules.size(); ++i) {
      if (i > 0) tests += ", ";
      tests += sieveTest(f.rules[i].part, f.rules[i].op, f.rules[i].value);
    }
    std::string name = f.name;
    // The name is written into a comment that ends with its line; after a line break the rest of
    // it would be read as script.
    std::replace(name.begin(), name.end(), '\n', ' ');
    out += fmt::format("# filter: {}\nif {}({}) {{\n", name, f.any ? "anyof" : "allof", tests);
    for (const auto& act : f.actions) {
      const std::string v = sieveQuote(act.value);
      // Both forms end in stop, so no later filter, autoresponder or spam box acts on a message
      // that was refused or dropped.
      if (act.action == "fail" && !may_send) {
        out += "    discard;\n    stop;\n";
      } else if (act.action == "fail") {
        out += fmt::format("    reject {};\n    stop;\n", v);
      } else if (act.action == "stop") {
        out += "    stop;\n";
      } else if (act.action == "folder") {
        // There is no stop here: the message is filed, and the following actions and filters still
        // run. The folder is created if it does not exist.
        out += fmt::format("    fileinto :create {};\n", v);
      } else if (act.action == "discard") {
        out += "    discard;\n    stop;\n";
      } else if (act.action == "redirect" && may_send) {
        // A redirect cancels Sieve's implicit keep. When it is left out for a mailbox that may not
        // send, the message stays in the mailbox unless another action moves it.
        out += fmt::format("    redirect {};\n", v);
      }
    }
    out += "}\n";
  }
}

}  // namespace

// The order of the parts is the order in which they act: account filters, mailbox filters,
// autoresponder, spam box. A stop in an earlier part skips all later ones.
std::string SieveScript(const model::Account& account, const model::MailDomain& domain,
                        const model::Mailbox& mailbox) {
  const std::string address = mailbox.user + "@" + domain.domain;
  std::string out(kManaged);
  // Sieve wants require before any other command, so the full list is declared up front, whichever
  // parts follow.
  out +=
      "\nrequire [\"fileinto\", \"reject\", \"vacation\", \"vacation-seconds\", \"regex\", "
      "\"body\", \"date\", \"relational\", \"copy\", \"mailbox\"];\n";
  const model::Mail empty{};
  const model::Mail& mail = account.mail ? *account.mail : empty;
  const bool may_send = maySend(account, mailbox);
  if (!mail.filters.empty()) {
    out += "# --- global filters\n";
    sieveFilters(out, mail.filters, may_send);
  }
  if (!mailbox.filters.empty()) {
    out += "# --- email filters\n";
    sieveFilters(out, mailbox.filters, may_send);
  }
  if (mailbox.vacation && may_send) {
    const auto& v = *mailbox.vacation;
    // Messages marked as spam get no automatic answer. The start and stop days, when set, are
    // compared in UTC, and both days are included.
    std::string conds = "not " + std::string(kSpamTest);
    if (!v.start.empty()) {
      conds += R"(, currentdate :zone "+0000" :value "ge" "date" )" + sieveQuote(v.start);
    }
    if (!v.stop.empty()) {
      conds += R"(, currentdate :zone "+0000" :value "le" "date" )" + sieveQuote(v.stop);
    }
    int64_t seconds = v.interval_hours * 3600;
    // Without a positive interval, a sender is answered again after 8 hours at the earliest; an
    // interval of 24 gives 86400 seconds.
    if (seconds <= 0) seconds = 28800;
    std::string from = sieveQuote(address);
    if (!v.from.empty()) {
      std::string name = v.from;
      std::erase(name, '"');
      from = sieveQuote(fmt::format("\"{}\" <{}>", name, address));
    }
    std::string body = v.body;
    std::string_view tag;
    if (v.html) {
      // With :mime the text is a whole MIME part, so it needs its own header and the empty line
      // that ends it.
      body = "Content-Type: text/html; charset=utf-8\n\n" + body;
      tag = ":mime ";
    }
    // The body has to be the last argument: its literal closes with a dot alone on a line, and the
    // semicolon then starts the next line.
    out += fmt::format(
        "# --- autoresponder\nif allof({}) {{\n    vacation :seconds {} :subject {} :from {} "
        ":addresses [{}] {}{};\n}}\n",
        conds, seconds, sieveQuote(v.subject), from, sieveQuote(address), tag, sieveText(body));
  }
  // Placed last so that the user's filters see spam first. A filter that files a message without a
  // stop still lets it reach this test.
  if (mail.spam.enabled && mail.spam.move_to_junk) {
    out +=
        "# --- spam box\nif header :contains \"X-Spam\" \"Yes\" {\n    fileinto :create "
        "\"Junk\";\n    stop;\n}\n";
  }
  return out;
}

// ---- Rspamd settings ---------------------------------------------------------------------------

std::string RspamdSettings(const std::vector<model::Account>& accounts,
                           const model::MailSettings& node) {
  std::string out(kManaged);
  out += '\n';
  auto senders = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) {
      std::string s = base::to_lower_ascii(e);
      // A pattern such as *@a.test is written as @a.test, the form for a whole domain; other
      // entries are only lower-cased.
      if (s.starts_with('*')) s.erase(0, 1);
      out.push_back(std::move(s));
    }
    return uclList(out);
  };
  for (const auto& a : accounts) {
    if (!a.mail || a.mail->domains.empty()) continue;
    std::string name = "quillmar_" + a.username;
    // Starts after the 9 characters of the prefix and replaces what is not a letter, digit or
    // underscore: user a-b.c gives quillmar_a_b_c.
    for (size_t i = 9; i < name.size(); ++i) {
      char c = name[i];
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) name[i] = '_';
    }
    std::vector<std::string> rcpt;
    for (const auto& d : a.mail->domains) rcpt.push_back("@" + d.domain);
    const std::string rcpts = uclList(rcpt);
    const auto& spam = a.mail->spam;
    // The priorities order an account's blocks: a sender on both lists meets the high one first
    // and is rejected. The threshold of -1000 lets even a message scored -5 reach rejection.
    if (!spam.blacklist.empty()) {
      out += fmt::format(
          "{}_black {{\n  priority = high;\n  rcpt = {};\n  from = {};\n  apply {{\n    actions {{ "
          "reject = -1000; }}\n  }}\n}}\n",
          name, rcpts, senders(spam.blacklist));
    }
    if (!spam.whitelist.empty()) {
      // A null threshold switches the action off, so no score gets a listed sender's mail
      // rejected, marked, greylisted or its subject rewritten.
      out += fmt::format(
          "{}_white {{\n  priority = medium;\n  rcpt = {};\n  from = {};\n  apply {{\n    actions "
          "{{ reject = null; \"add header\" = null; greylist = null; \"rewrite subject\" = null; "
          "}}\n  }}\n}}\n",
          name, rcpts, senders(spam.whitelist));
    }
    std::string add = "null";
    // The account's own score counts only when above zero: with 0 and a node score of 6 the
    // threshold is 6. With spam handling off it stays null and no header is added.
    if (spam.enabled) add = plainNumber(spam.score > 0 ? spam.score : node.spam_score);
    std::string reject = "null";
    // Rejection does not depend on spam.enabled. The account's delete score applies first, then
    // the node's reject score, and if neither is positive nothing is rejected by score.
    if (spam.auto_delete && spam.delete_score > 0) {
      reject = plainNumber(spam.delete_score);
    } else if (node.reject_score > 0) {
      reject = plainNumber(node.reject_score);
    }
    // This block names no senders, so it covers the rest of the account's mail, and it is written
    // even when both lists are empty.
    out += fmt::format(
        "{} {{\n  priority = low;\n  rcpt = {};\n  apply {{\n    actions {{ \"add header\" = {}; "
        "reject = {}; }}\n  }}\n}}\n",
        name, rcpts, add, reject);
  }
  return out;
}

}  // namespace quillmar::mail
