// Outside input of the database and FTP managers: the MariaDB client's batch output (process
// list, statistics, escapes, echoed statements), remote host patterns from the controller, and
// pure-pw's listing. The first byte picks the reader.
//
// Properties:
// - Batch output (0): what the client writes for a value reads back to it (its escapes of tab,
//   newline and backslash undone; a NUL, which it writes as "\0", stays those two characters);
//   process-list rows the client writes read back to the same rows, the statement text unescaped.
// - Statistics and errors (1): the figures the client writes, in any order among other lines,
//   read back to the same figures; a statement the client echoes between two rulers leaves
//   nothing in the error text, which reads as if the statement had not been there.
// - Remote hosts (2): a host that passes is safe inside a quoted SQL literal and a firewall rule
//   (no quote, backslash, blank or control byte) and is no loopback name; the prefix the firewall
//   opens for it is a network whose CIDR text reads back to it, and written back as an address
//   with a dotted netmask it gives the same prefix.
// - pure-pw's listing (3): every login given lies at or below the home, its directory read as a
//   path; every login the listing holds below the home is given, as pure-pw wrote it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/strings.h"
#include "ftp/ftp.h"
#include "mysql/internal.h"
#include "mysql/mysql.h"

#include "property.h"

using namespace quillmar;

namespace {

// The pieces of in between NUL bytes.
std::vector<std::string> pieces(std::string_view in) {
  return base::split(in, std::string_view("\0", 1));
}

// A value as the client's batch mode writes it.
std::string batchEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// What reading back a written value gives: the value, a NUL shown as "\0".
std::string readBack(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// A number of the input's bytes at i (wrapping), any of the 64-bit values.
std::int64_t number(std::string_view in, std::size_t i) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8 && !in.empty(); ++k) {
    v = v << 8 | static_cast<unsigned char>(in[(i + k) % in.size()]);
  }
  return static_cast<std::int64_t>(v);
}

// A column value the server gives for names, hosts, commands and states: no tab, newline or
// backslash, as none of these columns holds them.
std::string plain(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\\' && c != '\0') out += c;
  }
  return out;
}

void batchOutput(std::string_view in) {
  QM_FUZZ_CHECK(mysql::internal::unescapeBatch(batchEscape(in)) == readBack(in));

  // Rows of eight fields; the fields come from the input's pieces in turn.
  const auto p = pieces(in);
  std::vector<mysql::Process> rows;
  std::string out;
  for (std::size_t i = 0; i + 6 <= p.size() && rows.size() < 64; i += 6) {
    mysql::Process r{.id = number(in, i),
                     .user = plain(p[i]),
                     .host = plain(p[i + 1]),
                     .db = plain(p[i + 2]),
                     .command = plain(p[i + 3]),
                     .time = number(in, i + 3),
                     .state = plain(p[i + 4]),
                     .info = p[i + 5]};
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.id, r.user, r.host, r.db, r.command,
                       r.time, r.state, batchEscape(r.info));
    rows.push_back(std::move(r));
  }
  const auto back = mysql::internal::parseProcessList(out);
  QM_FUZZ_CHECK(back.size() == rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& a = back[i];
    const auto& b = rows[i];
    QM_FUZZ_CHECK(a.id == b.id && a.user == b.user && a.host == b.host && a.db == b.db &&
                  a.command == b.command && a.time == b.time && a.state == b.state &&
                  a.info == readBack(b.info));
  }
}

// The text without ruler lines and without the byte that marks the password below.
std::string unmarked(std::string_view text) {
  std::string bare(text);
  std::erase(bare, '\x01');
  std::vector<std::string> keep;
  for (auto& l : base::split(bare, "\n")) {
    if (l != "--------------") keep.push_back(std::move(l));
  }
  return base::join(keep, "\n");
}

void statsAndErrors(std::string_view in) {
  const auto p = pieces(in);
  // The figures, as the client prints the server's result sets (a name, a tab, the value), in
  // an order the input picks, among lines of other names.
  static constexpr std::string_view kNames[] = {"Uptime",
                                                "Threads_connected",
                                                "Threads_running",
                                                "max_connections",
                                                "Max_used_connections",
                                                "Slow_queries",
                                                "Innodb_buffer_pool_reads",
                                                "Innodb_buffer_pool_read_requests",
                                                "innodb_buffer_pool_size",
                                                "size",
                                                "free",
                                                "dbs"};
  auto figures = [](mysql::Stats& s) {
    return std::array<std::int64_t*, 12>{&s.uptime,          &s.connections,        &s.running,
                                         &s.max_connections, &s.max_used,           &s.slow_queries,
                                         &s.pool_reads,      &s.pool_read_requests, &s.pool_size,
                                         &s.size_bytes,      &s.free_bytes,         &s.databases};
  };
  mysql::Stats want;
  want.version = base::trim_space(plain(p[0]));
  std::vector<std::string> lines = {"version\t" + want.version};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    *figures(want)[i] = number(in, i * 3);
    lines.push_back(fmt::format("{}\t{}", kNames[i], *figures(want)[i]));
  }
  for (std::size_t i = 1; i + 1 < p.size() && i < 16; i += 2) {
    lines.push_back("X_" + plain(p[i]) + "\t" + plain(p[i + 1]));
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto at = static_cast<unsigned char>(in.empty() ? 0 : in[i % in.size()]);
    std::swap(lines[i], lines[i + at % (lines.size() - i)]);
  }
  mysql::Stats got = mysql::internal::parseStats(base::join(lines, "\n") + "\n");
  QM_FUZZ_CHECK(got.version == want.version);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    QM_FUZZ_CHECK(*figures(got)[i] == *figures(want)[i]);
  }

  // A statement the client echoes between rulers, holding a password, inside its error text.
  const std::string before = unmarked(p.size() > 1 ? p[1] : "");
  const std::string after = unmarked(p.size() > 2 ? p[2] : "");
  const std::string stmt = unmarked(p[0]) + "\nIDENTIFIED BY '\x01'\n" +
                           unmarked(in.substr(0, std::min<std::size_t>(in.size(), 40)));
  const std::string err = before + "\n--------------\n" + stmt + "\n--------------\n" + after;
  const std::string shown = mysql::internal::withoutEchoedStatements(err);
  QM_FUZZ_CHECK(shown.find('\x01') == std::string::npos);
  QM_FUZZ_CHECK(shown == mysql::internal::withoutEchoedStatements(before + "\n" + after));
}

void remoteHost(std::string_view host) {
  if (mysql::ValidRemoteHost(host).ok()) {
    QM_FUZZ_CHECK(!host.empty() && host.size() <= 255);
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      QM_FUZZ_CHECK(u > ' ' && u < 0x7f && c != '\'' && c != '"' && c != '\\' && c != '`');
    }
    const std::string lower = base::to_lower_ascii(host);
    QM_FUZZ_CHECK(lower != "localhost" && lower != "127.0.0.1" && lower != "::1");
  }
  const auto net = mysql::RemotePrefix(host);
  if (!net) return;
  const int max = net->ip.is4 ? 32 : 128;
  QM_FUZZ_CHECK(net->bits >= 0 && net->bits <= max);
  const std::string cidr = base::to_string(*net);
  auto back = base::parse_cidr(cidr);
  QM_FUZZ_CHECK(back.ok() && back->net == *net && back->ip == net->ip);
  if (net->ip.is4) {
    const std::uint32_t mask = net->bits == 0 ? 0 : ~std::uint32_t{0} << (32 - net->bits);
    const std::string dotted = fmt::format("{}/{}.{}.{}.{}", base::to_string(net->ip), mask >> 24,
                                           mask >> 16 & 0xff, mask >> 8 & 0xff, mask & 0xff);
    QM_FUZZ_CHECK(mysql::RemotePrefix(dotted) == net);
  }
}

void pureList(std::string_view listing) {
  const std::string home = "/home/web1";
  namespace fs = std::filesystem;
  const auto logins = ftp::internal::parseList(listing, home);
  for (const auto& l : logins) {
    const std::string dir = fs::path(l.dir).lexically_normal().string();
    QM_FUZZ_CHECK(dir == home || dir == home + "/" || dir.starts_with(home + "/"));
  }
  // Logins that pure-pw writes for folders of the home: each given back, in order.
  std::vector<ftp::Login> want;
  std::string written;
  for (const auto& piece : pieces(listing)) {
    std::string name, rel;
    for (char c : piece) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.') name += c;
      if ((c >= 'a' && c <= 'z') || c == ' ' || c == '/' || c == '-') rel += c;
    }
    std::vector<std::string> parts;
    for (const auto& part : base::split(rel, "/")) {
      if (!part.empty()) parts.push_back(part);
    }
    if (name.empty()) continue;
    const std::string dir = parts.empty() ? home : home + "/" + base::join(parts, "/");
    written += name + "\t" + dir + "/./\tgecos\n";
    want.push_back({name, dir});
  }
  QM_FUZZ_CHECK(ftp::internal::parseList(written, home) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      batchOutput(in);
      break;
    case 1:
      statsAndErrors(in);
      break;
    case 2:
      remoteHost(in);
      break;
    default:
      pureList(in);
      break;
  }
  return 0;
}
