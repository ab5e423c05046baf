// Outside input of the database and FTP managers: the MariaDB client's batch output (process
// list, statistics, escapes), remote host patterns from the controller, and pure-pw's listing.
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ftp/ftp.h"
#include "mysql/internal.h"
#include "mysql/mysql.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)mysql::internal::parseProcessList(in);
      (void)mysql::internal::unescapeBatch(in);
      break;
    case 1:
      (void)mysql::internal::parseStats(in);
      (void)mysql::internal::withoutEchoedStatements(in);
      break;
    case 2:
      if (mysql::ValidRemoteHost(in).ok()) (void)mysql::RemotePrefix(in);
      (void)mysql::RemotePrefix(in);
      break;
    default:
      (void)ftp::internal::parseList(in, "/home/web1");
      break;
  }
  return 0;
}
