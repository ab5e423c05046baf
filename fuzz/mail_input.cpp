// Outside input of the account mail: DNS answers of MX queries, and account records from the
// controller, which are checked and, when valid, rendered into every mail file. The first byte
// picks the reader.
//
// Properties:
// - MX answers (even): the exchangers of an answer built from the input's names come back as
//   those names, in order; a name read from any answer has no trailing dot and is not empty.
// - Accounts (odd): what a valid account renders keeps its shape, whatever its texts hold:
//   every Postfix table line is one line whose key holds no blank; the Dovecot users file has one
//   line per mailbox whose first seven fields are the mailbox's address, hash, ids, home and
//   empty fields; every Sieve script reads as Sieve (strings, texts and comments closed, brackets
//   balanced) with no word outside a string but the script's own commands and tags; Rspamd's
//   settings have their strings closed and brackets balanced, with only names, numbers and
//   punctuation outside strings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"

#include "property.h"

using namespace quillmar;

namespace {

// ---- MX answers ---------------------------------------------------------------------------------

// Host names from the input's NUL-separated pieces: labels of letters, digits and hyphens.
std::vector<std::string> hostNames(std::string_view in) {
  std::vector<std::string> names;
  for (const auto& piece : base::split(in, std::string_view("\0", 1))) {
    std::string name;
    for (const auto& raw : base::split(piece, ".")) {
      std::string l;
      for (char c : raw) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') l += c;
      }
      l = l.substr(0, 63);
      if (l.empty() || name.size() + l.size() + 1 > 200) continue;
      name += (name.empty() ? "" : ".") + l;
    }
    if (!name.empty()) names.push_back(name);
    if (names.size() == 32) break;
  }
  return names;
}

void mxAnswers(std::string_view in) {
  if (auto hosts = mail::internal::parseMX(in); hosts.ok()) {
    for (const auto& h : *hosts) QM_FUZZ_CHECK(!h.empty() && !h.ends_with('.'));
  }
  const auto names = hostNames(in);
  auto u16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8 & 0xff);
    s += static_cast<char>(v & 0xff);
  };
  std::string msg;
  u16(msg, 0x1234);
  u16(msg, 0x8180);
  u16(msg, 1);
  u16(msg, static_cast<unsigned>(names.size()));
  u16(msg, 0);
  u16(msg, 0);
  msg += std::string("\7example\3com\0", 13);
  u16(msg, 15);
  u16(msg, 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name;
    for (const auto& l : base::split(names[i], ".")) name += static_cast<char>(l.size()) + l;
    name += '\0';
    msg += std::string("\xc0\x0c", 2);
    u16(msg, 15);
    u16(msg, 1);
    u16(msg, 0);
    u16(msg, 300);
    u16(msg, static_cast<unsigned>(name.size() + 2));
    u16(msg, static_cast<unsigned>(i * 10));
    msg += name;
  }
  auto back = mail::internal::parseMX(msg);
  QM_FUZZ_CHECK(back.ok() && *back == names);
}

// ---- Rendered files -----------------------------------------------------------------------------

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Sieve as RFC 5228 writes it: comments, quoted strings, "text:" blocks ended by a line holding
// a dot, and between them words, tags, numbers and punctuation.
void readsAsSieve(std::string_view s) {
  static const std::set<std::string, std::less<>> kWords = {
      "require",   "if",       "allof",    "anyof",   "not",        "header",   "body",
      "reject",    "stop",     "fileinto", "discard", "redirect",   "vacation", "currentdate",
      ":contains", ":is",      ":matches", ":regex",  ":text",      ":create",  ":zone",
      ":value",    ":seconds", ":subject", ":from",   ":addresses", ":mime"};
  std::vector<char> open;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#') {
      const std::size_t nl = s.find('\n', i);
      QM_FUZZ_CHECK(nl != std::string_view::npos);
      i = nl + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        QM_FUZZ_CHECK(i < s.size());
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '"') {
          ++i;
          break;
        }
      }
    } else if (s.substr(i).starts_with("text:")) {
      std::size_t nl = s.find('\n', i);
      QM_FUZZ_CHECK(nl != std::string_view::npos);
      QM_FUZZ_CHECK(base::trim_space(s.substr(i + 5, nl - i - 5)).empty());
      for (;;) {
        const std::size_t start = nl + 1;
        nl = s.find('\n', start);
        QM_FUZZ_CHECK(nl != std::string_view::npos);
        const std::string_view line = s.substr(start, nl - start);
        if (line == "." || line == ".\r") break;
      }
      i = nl + 1;
    } else if (c == '{' || c == '[' || c == '(') {
      open.push_back(c);
      ++i;
    } else if (c == '}' || c == ']' || c == ')') {
      const char want = c == '}' ? '{' : c == ']' ? '[' : '(';
      QM_FUZZ_CHECK(!open.empty() && open.back() == want);
      open.pop_back();
      ++i;
    } else if (c == ';' || c == ',') {
      ++i;
    } else if (c >= '0' && c <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    } else {
      const std::size_t start = i;
      if (c == ':') ++i;
      while (i < s.size() && wordByte(s[i])) ++i;
      QM_FUZZ_CHECK(i > start && kWords.contains(s.substr(start, i - start)));
    }
  }
  QM_FUZZ_CHECK(open.empty());
}

// Rspamd's settings (UCL): comments and quoted strings closed, brackets balanced, and outside
// them names, numbers and punctuation only.
void readsAsSettings(std::string_view s) {
  std::vector<char> open;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '#') {
      i = s.find('\n', i);
      QM_FUZZ_CHECK(i != std::string_view::npos);
    } else if (c == '"') {
      for (++i;; ++i) {
        QM_FUZZ_CHECK(i < s.size() && s[i] != '\n');
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '"') {
          break;
        }
      }
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      QM_FUZZ_CHECK(!open.empty() && open.back() == (c == '}' ? '{' : '['));
      open.pop_back();
    } else {
      QM_FUZZ_CHECK(wordByte(c) || c == ' ' || c == '\n' || c == '=' || c == ';' || c == ',' ||
                    c == '.' || c == '-');
    }
  }
  QM_FUZZ_CHECK(open.empty());
}

void tableLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    QM_FUZZ_CHECK(l.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos);
    const std::string_view key = std::string_view(l).substr(0, l.find(' '));
    QM_FUZZ_CHECK(!key.empty() && l.size() > key.size() + 1);
    QM_FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) {
      return c == '\t' || c == '\v' || c == '\f' || c == ' ';
    }));
  }
}

void usersFile(const model::Account& a, const model::MailDomain& d) {
  const std::string text = mail::UsersFile(a, d, 100);
  QM_FUZZ_CHECK(text.ends_with('\n'));
  auto lines = base::split(std::string_view(text).substr(0, text.size() - 1), "\n");
  QM_FUZZ_CHECK(lines.size() == d.mailboxes.size() + 1);
  for (std::size_t i = 0; i < d.mailboxes.size(); ++i) {
    const auto& mb = d.mailboxes[i];
    std::vector<std::string> f;
    std::string_view rest = lines[i + 1];
    for (int k = 0; k < 7; ++k) {
      const std::size_t colon = rest.find(':');
      QM_FUZZ_CHECK(colon != std::string_view::npos);
      f.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    QM_FUZZ_CHECK(f[0] == mb.user + "@" + d.domain);
    QM_FUZZ_CHECK(f[1] == "{SHA512-CRYPT}" + mb.password_hash);
    QM_FUZZ_CHECK(f[2] == std::to_string(a.uid) && f[3] == "100" && f[4].empty() && f[6].empty());
    QM_FUZZ_CHECK(f[5] == a.home + "/mail/" + d.domain + "/" + mb.user);
  }
}

void account(std::string_view in) {
  model::Account a;
  if (!json::decode_strict(in, a).ok() || !mail::Validate(a).ok() || !a.mail) return;
  // The agent makes a home of the base and the user name: never one with ":", which the users
  // file cannot hold.
  if (a.home.find(':') != std::string::npos) return;
  const std::vector<model::Account> all{a};
  const auto maps =
      mail::BuildMaps(all, [](const model::MailDomain& d) { return d.routing != "remote"; });
  for (const auto* t : {&maps.domains, &maps.mailboxes, &maps.aliases, &maps.senders,
                        &maps.rcpt_access, &maps.sasl_access, &maps.login_senders}) {
    tableLines(*t);
  }
  readsAsSettings(mail::RspamdSettings(all, {.spam_score = 6, .reject_score = 15}));
  for (const auto& d : a.mail->domains) {
    usersFile(a, d);
    for (const auto& mb : d.mailboxes) readsAsSieve(mail::SieveScript(a, d, mb));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    mxAnswers(in);
  } else {
    account(in);
  }
  return 0;
}
