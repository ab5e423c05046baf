// The agent's two mail bridges: the sendmail bridge, through which programs of caged accounts
// hand mail to the host's Postfix, and the Rspamd UI bridge, through which the panel front
// reaches the spam filter's web interface; and the panel front's side of the interface's
// one-time sign-on tokens.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::mail {

// ---- The sendmail bridge -----------------------------------------------------------------------

inline constexpr const char* kSendmailSocket = "/run/quillmar-sendmail/sendmail.sock";
inline constexpr const char* kSendmailProgram = "/usr/sbin/sendmail";

// A failure of the bridge's own, answered to the client with its sysexits code.
struct SendmailError {
  int code = 75;
  std::string msg;
};

// The sendmail command line of a caller, checked and taken apart.
struct SendmailCall {
  bool from_headers = false;  // -t
  std::string sender;         // -f / -r, without angle brackets; empty: none
  std::string full_name;      // -F
  std::string notify;         // -N, lower-cased
  std::string body_type;      // -B, upper-cased
  std::vector<std::string> recipients;

  // The arguments for /usr/sbin/sendmail, after the program name: -i, -t, -f, -F, -N, -B, then
  // "--" and the recipients.
  std::vector<std::string> Argv() const;
};

// Checks the arguments a caller gave its sendmail command against the allowed set and takes them
// apart. The errors (code 64): "option -f needs a value", "invalid sender address \"x\"", …
std::optional<SendmailError> ParseSendmailArgs(const std::vector<std::string>& args,
                                               SendmailCall& out);

// The mail domains of the accounts, by user id.
class AccountDomains {
 public:
  virtual ~AccountDomains() = default;
  // The mail domains of the account that has this user id; none when no account has it.
  virtual std::optional<std::vector<std::string>> Of(uid_t uid) const = 0;
};

// The mail domains of the store's accounts, read at each call.
class StoredAccountDomains final : public AccountDomains {
 public:
  explicit StoredAccountDomains(const state::Store& store) : store_(store) {}
  std::optional<std::vector<std::string>> Of(uid_t uid) const override;

 private:
  const state::Store& store_;
};

struct SendmailBridge {
  // A sender (-f, -r) is passed on only when its domain is one of the calling account's mail
  // domains; otherwise it is dropped and Postfix uses the account's own login address. Unset:
  // every sender is dropped.
  const AccountDomains* Domains = nullptr;
  // How long /usr/sbin/sendmail may run once it has the whole message.
  std::chrono::milliseconds RunLimit = std::chrono::seconds(120);
  // The time limit of one connection's reading and writing.
  std::chrono::milliseconds Deadline = std::chrono::seconds(180);
  // The time a connection has to send its request line and the first bytes (or the end) of its
  // message. The client sends both as soon as it is connected, so only a client that holds a
  // place without using it meets this limit.
  std::chrono::milliseconds StartDeadline = std::chrono::seconds(15);
  // The places one user id may hold at once. A PHP site sends from a few workers at a time and a
  // message is handed over in well under a second, so 4 is ample for one account, while eight
  // accounts at least are needed to fill the 32 places.
  size_t PerUser = 4;

  // Serves kSendmailSocket (mode 0666; callers are known by their peer credentials) until ctx
  // ends, then returns success; a failure to listen or accept is returned. Without
  // /usr/sbin/sendmail it returns success at once. Up to 32 connections are served at once, at
  // most PerUser of one user id, each on a thread of its own; more are answered at once with
  // code 75 ("busy", or "too many connections from this user") and closed. The message is passed
  // to sendmail as it arrives, through a small buffer; when it turns out too large, or its reading
  // fails, sendmail is killed before it sees the end of its input, and Postfix queues nothing.
  base::Result<void> Serve(const base::Context& ctx) const;
};

// ---- The Rspamd UI bridge ----------------------------------------------------------------------

inline constexpr const char* kUIBridgeSocket = "/run/quillmar/rspamd-ui.sock";

struct UIBridge {
  std::string Socket = kUIBridgeSocket;
  // Rspamd's controller socket; every forwarded request goes there.
  std::string Controller = "/run/rspamd/controller.sock";

  // Serves HTTP on Socket (mode 0600, owner root) until ctx ends, then returns success; a failure
  // to listen or serve is returned. Each request goes to the controller with its method, target
  // and body and only the headers Content-Type, Accept, Accept-Encoding and Content-Length (no
  // cookies, no credentials); the answer comes back with all its headers. When the controller
  // cannot be reached the answer is 502 "The spam filter is not running.".
  base::Result<void> Serve(const base::Context& ctx) const;
};

// ---- Sign-on tokens of the spam filter's web interface (the panel front's side) ---------------

// Redeems a token filed by Manager::UISession in dir: accepted only when it has the form the
// controller makes (43 characters of the base64url alphabet), its file exists and holds an expiry
// not earlier than now (Unix seconds). The file is removed before it is judged, so that a token
// serves one attempt whatever the outcome; a file that cannot be removed refuses the token.
bool RedeemUIToken(const std::string& dir, std::string_view token,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quillmar::mail
