// A hosting account that tries to take the addresses a root service listens on, for tests of
// services that restart: as the account's uid (no supplementary groups) it binds each given
// 127.0.0.1 port and unix socket path it can, listens there, and counts the connections it gets
// until Finish.
//
//   testing::Squatter account(kUID, {8181}, {"/var/spool/postfix/rspamd/milter.sock"});
//   ... restart the service, send it a message ...
//   auto r = account.Finish();
//   EXPECT_EQ(r.connections, 0) << r.bytes;
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace quillmar::testing {

class Squatter {
 public:
  struct Report {
    // Per port, then per path: 0 when the account bound it, the errno otherwise.
    std::vector<int> tcp_bind;
    std::vector<int> unix_bind;
    // Per path, tried at Finish: 0 when the account could connect, the errno otherwise.
    std::vector<int> unix_connect;
    // Connections the account's listeners accepted, and what they sent first (64 KiB at most).
    int connections = 0;
    std::string bytes;
  };

  // answer: sent on every accepted connection once its first bytes came (an HTTP reply, say).
  Squatter(int uid, std::vector<int> ports, std::vector<std::string> unix_paths,
           std::string answer = "");
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  // The binds' outcome, known once the constructor returned.
  const Report& Binds() const { return report_; }
  // Ends the account's process; what it met.
  Report Finish();

 private:
  pid_t pid_ = -1;
  base::unique_fd ctl_, out_;
  std::size_t paths_ = 0;
  Report report_;
};

}  // namespace quillmar::testing
