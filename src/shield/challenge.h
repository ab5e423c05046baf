// The browser check: a page that makes the browser find a proof of work for a signed token, and
// the check of the answer. The web server forwards the requests of clients under check to it and
// names the client's address, taken from the connection, in the query parameter ip. A pass is the
// address's, on every site of the node: the web server's maps let addresses through, not an
// address on one site; a token made for one site's check is taken on another site's host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace quillmar::httpserver {
struct Request;
struct Response;
}  // namespace quillmar::httpserver

namespace quillmar::shield {

inline constexpr std::string_view kCheckPrefix = "/.well-known/quillmar-shield";
inline constexpr std::int64_t kTokenLifeSec = 600;

// What the check tells the daemon.
class CheckHooks {
 public:
  // A visitor at ip, asking for host, solved the check with a token issued at issued. Empty when
  // the pass is taken; else why not ("no check for this address", "token already used", …).
  virtual std::string OnPass(const std::string& ip, std::string_view host, base::Time issued) = 0;
  // The page was served.
  virtual void OnShow() = 0;
  // The visitor at ip solved the check and is let through.
  virtual bool Passed(const std::string& ip) = 0;
  // When the tarpit that holds the visitor at ip ends; none when none does.
  virtual std::optional<base::Time> HeldUntil(const std::string& /*ip*/) { return std::nullopt; }

 protected:
  ~CheckHooks() = default;
};

class Challenger {
 public:
  // A key shorter than 32 bytes is replaced by 32 random bytes for the life of the Challenger.
  Challenger(std::string key, int difficulty, std::string brand, CheckHooks& hooks,
             const base::Clock& clock = base::real_clock());

  void SetPolicy(int difficulty, std::string brand);

  std::string Token(const std::string& ip, int difficulty) const;
  // Empty when the answer is right; else "bad token", "token is for another address",
  // "token expired", "bad solution" or "wrong solution". issued, when given, gets the time the
  // token was made.
  std::string Check(const std::string& ip, std::string_view token, std::string_view solution,
                    base::Time* issued = nullptr) const;

  // Answers one request. The peer must be the web server: a process of root or of a user of
  // web_gid, on the unix socket or from a loopback address (peer_owner gives the owner's uid;
  // none when unknown).
  httpserver::Response Serve(const httpserver::Request& req, std::optional<uid_t> peer_owner) const;
  // Whether Serve's answer to req takes a pass: a solved check (right token and solution for the
  // address), whose pass the hooks take and may wait on. Every other answer needs no waiting, and
  // may be given on the thread that serves the connections.
  bool TakesPass(const httpserver::Request& req) const;

  // The group whose users may reach the check besides root; none: root alone.
  void SetWebGroup(std::optional<gid_t> gid);

  // Whether a process of uid may reach the check at all: root or a user of the web group. The
  // answer for a uid is kept for a few seconds (the user database is read once, not for each of
  // the web server's connections).
  bool MayAsk(uid_t uid) const;
  std::optional<gid_t> WebGroup() const;

 private:
  std::string mac(std::string_view text) const;

  std::string secret_;
  CheckHooks& hooks_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  int diff_;
  std::string brand_;
  std::optional<gid_t> web_gid_;
  struct Asked {
    gid_t gid;
    bool may;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex asked_mu_;
  mutable std::unordered_map<uid_t, Asked> asked_;
};

// The page for a token.
std::string PageHTML(std::string_view token, int difficulty, std::string_view brand);

// How many leading zero bits SHA-256 of text has.
int LeadingZeroBits(std::string_view text);

// The uid owning the local TCP socket at peer_ip:peer_port connected to local_ip:local_port
// (IPv4 loopback), from the kernel's socket table; none when it is not found.
std::optional<uid_t> TCPPeerOwner(std::string_view peer, std::string_view local);

// Whether uid is root or a user whose groups hold gid.
bool UserInGroup(uid_t uid, std::optional<gid_t> gid);

}  // namespace quillmar::shield
