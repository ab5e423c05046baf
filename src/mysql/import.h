// Loading a dump that came from outside (a backup, a migrated archive) into one database. The
// dump is the account's data, never the administrator's: the client runs as the account, logs in
// with a login that reaches that one database only, runs in sandbox mode (no client commands)
// without local files, and definitions lose their DEFINER clauses, so that views, triggers and
// routines belong to the login that loads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::mysql {

struct ImportSpec {
  std::string client = "/usr/bin/mariadb";
  // The server's socket; empty: the client's default.
  std::string socket{};
  std::string login{};
  std::string password{};
  std::string database{};
  // The account the client runs as.
  uid_t uid = 0;
};

// Streams the dump (read from dump_fd) through the DEFINER filter into the client. When the
// context ends the client is killed. A failure's text is the last line of the client's errors.
base::Result<void> ImportDump(const base::Context& ctx, int dump_fd, const ImportSpec& spec);

// The socket line of a client options file ("socket=…" in any group), or "".
std::string SocketOf(std::string_view options);

namespace internal {
// A dump line on its way to the server: whether it defines something (CREATE, ALTER or a
// DEFINER line of a definition), and that line without its DEFINER clauses.
bool DefinesObject(std::string_view line);
std::string WithoutDefiner(std::string_view line);
}  // namespace internal

}  // namespace quillmar::mysql
