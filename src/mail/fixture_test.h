// Fixture accounts shared by the mail tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/model.h"

namespace quillmar::mail::fixture {

// Where Rspamd's scanning worker listens as the agent configures it.
inline const std::string kRspamdNormal = "/run/rspamd/normal.sock";

// True when a unix stream socket at path accepts a connection.
inline bool unixOpen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// The SHA-512 crypt hash of kPassword.
inline const std::string kPassword = "Imap-pass-19";
inline const std::string kHash =
    "$6$Qm7salt1$dTgJ7uqZ637U3KX8UGtMuAEcXivUbw2xKLoN1hIQPnwj/"
    "AnUs4Jrj90ZfDtHEkLinwMcPilhZnBNUe452XefT/";

inline model::Mailbox box(std::string user, int64_t quota = 0) {
  return {.user = std::move(user), .password_hash = kHash, .quota_mb = quota};
}

// alice: a local domain with a catch-all, a forwarder that keeps a copy in its mailbox and two
// special forwarders; a remote domain; a forwarded sub-domain. bob: suspended. carol: no mail.
// dave: a domain without mailboxes.
inline std::vector<model::Account> accounts(const std::string& home_base = "/home") {
  model::Account alice;
  alice.username = "alice";
  alice.uid = 2001;
  alice.home = home_base + "/alice";
  alice.sites = {{.domain = "example.com", .aliases = {"example.org"}}};
  alice.mail = model::Mail{};
  model::Mailbox info = box("info", 500);
  model::Mailbox noreply = box("noreply");
  noreply.no_incoming = true;
  noreply.no_outgoing = true;
  model::Mailbox a = box("a", 20);
  a.no_login = true;
  alice.mail->domains = {
      {.domain = "example.com",
       .routing = "local",
       .default_ = "catch@example.net",
       .dkim = true,
       .mailboxes = {info, box("sales"), noreply},
       .forwarders = {{"sales", {"Boss@example.net", "a@example.net", "boss@EXAMPLE.net"}},
                      {"gone", {":fail:"}},
                      {"trash", {":blackhole:"}}}},
      {.domain = "example.org", .routing = "remote", .mailboxes = {box("shop")}},
      {.domain = "mail.example.com",
       .routing = "local",
       .default_ = ":blackhole:",
       .forward_to = "example.net",
       .mailboxes = {a}},
  };

  model::Account bob;
  bob.username = "bob";
  bob.uid = 2002;
  bob.home = home_base + "/bob";
  bob.suspended = true;
  bob.sites = {{.domain = "bob.test"}};
  bob.mail = model::Mail{};
  bob.mail->domains = {{.domain = "bob.test",
                        .routing = "local",
                        .default_ = ":blackhole:",
                        .mailboxes = {box("x")}}};
  bob.mail->spam = {.enabled = true,
                    .score = 4.5,
                    .auto_delete = true,
                    .delete_score = 20,
                    .whitelist = {"*@Friends.test"},
                    .blacklist = {"*SPAM@Spam.test", "@junk.test"}};

  model::Account carol;
  carol.username = "carol";
  carol.uid = 2003;
  carol.home = home_base + "/carol";

  model::Account dave;
  dave.username = "dave";
  dave.uid = 2004;
  dave.home = home_base + "/dave";
  dave.sites = {{.domain = "dave.test"}};
  dave.mail = model::Mail{};
  dave.mail->domains = {{.domain = "dave.test", .routing = "local"}};
  return {alice, bob, carol, dave};
}

}  // namespace quillmar::mail::fixture
