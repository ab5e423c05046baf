#include "firewall/ruleset.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

namespace quillmar::firewall {
namespace {

bool lessPrefix(const Prefix& a, const Prefix& b) {
  if (a.v4 != b.v4) return a.v4;
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return a.bits < b.bits;
}

struct Set {
  std::vector<Prefix> v4, v6;
};

Set newSet(std::vector<Prefix> prefixes) {
  Set s;
  for (const auto& p : internal::aggregate(std::move(prefixes))) (p.v4 ? s.v4 : s.v6).push_back(p);
  return s;
}

std::vector<Prefix> entryPrefixes(const std::vector<Entry>& entries) {
  std::vector<Prefix> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto p = ParsePrefix(e.ip)) out.push_back(*p);
  }
  return out;
}

void writeSet(std::string& b, std::string_view name, std::string_view type, std::string_view flags,
              const std::vector<Prefix>& prefixes) {
  b += "\tset ";
  b += name;
  b += " {\n\t\ttype ";
  b += type;
  b += "\n\t\tflags ";
  b += flags;
  b += "\n";
  if (!prefixes.empty()) {
    b += "\t\telements = {";
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      b += i % 8 == 0 ? "\n\t\t\t" : " ";
      AppendPrefix(b, prefixes[i]);
      if (i + 1 < prefixes.size()) b += ',';
    }
    b += "\n\t\t}\n";
  }
  b += "\t}\n";
}

using U128 = unsigned __int128;

U128 hostMask(int host) {
  return host >= 128 ? ~U128(0) : (U128(1) << host) - 1;
}

U128 firstAddress(const Prefix& p) {
  return p.v4 ? U128(p.lo & 0xffffffffu) : (U128(p.hi) << 64 | p.lo);
}

U128 lastAddress(const Prefix& p) {
  return firstAddress(p) | hostMask((p.v4 ? 32 : 128) - p.bits);
}

Prefix prefixAt(U128 addr, int bits, bool v4) {
  Prefix p;
  p.v4 = v4;
  p.bits = bits;
  p.hi = v4 ? 0 : static_cast<std::uint64_t>(addr >> 64);
  p.lo = static_cast<std::uint64_t>(addr);
  return p;
}

// The fewest prefixes that cover exactly the addresses first..last.
void appendRange(std::vector<Prefix>& out, U128 first, U128 last, bool v4) {
  const int width = v4 ? 32 : 128;
  while (true) {
    // The widest block that starts at first and ends by last.
    int host = 0;
    while (host < width) {
      const U128 mask = hostMask(host + 1);
      if ((first & mask) != 0 || (first | mask) > last) break;
      ++host;
    }
    out.push_back(prefixAt(first, width - host, v4));
    const U128 end = first | hostMask(host);
    if (end >= last) return;
    first = end + 1;
  }
}

}  // namespace

namespace internal {

// Every address gets the longest of the lifetimes its entries gave it, and no other: where a
// narrow entry outlives a wide one that covers it, the wide one is split around it, so each part
// leaves the kernel when its own entry ends (an interval set holds no overlapping elements, and
// one element has one timeout).
std::string timedElements(const std::vector<const TempEntry*>& entries, bool v4, base::Time now) {
  // The addresses where the entries covering them change: an entry's life starts at its first
  // address and ends after its last.
  struct Edge {
    U128 at;
    bool open;
    std::int64_t life;
  };
  std::vector<Edge> edges;
  for (const auto* e : entries) {
    auto p = ParsePrefix(e->ip);
    if (!p || p->v4 != v4) continue;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(e->expires - now).count();
    if (left < 1) continue;
    const Prefix m = p->masked();
    edges.push_back({firstAddress(m), true, left});
    const U128 last = lastAddress(m);
    if (last != ~U128(0)) edges.push_back({last + 1, false, left});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  struct Run {
    U128 first, last;
    std::int64_t life;
  };
  std::vector<Run> runs;
  std::multiset<std::int64_t> live;
  for (std::size_t i = 0; i < edges.size();) {
    const U128 at = edges[i].at;
    // A run joins the one before only where an entry covers both: neighbouring entries stay apart,
    // so an entry that no other overlaps stays one element of its own.
    std::size_t continuing = live.size();
    for (; i < edges.size() && edges[i].at == at; ++i) {
      if (edges[i].open) {
        live.insert(edges[i].life);
      } else {
        live.erase(live.find(edges[i].life));
        --continuing;
      }
    }
    if (live.empty()) continue;
    const U128 last = i < edges.size() ? edges[i].at - 1 : ~U128(0);
    const std::int64_t life = *live.rbegin();
    if (continuing > 0 && !runs.empty() && runs.back().life == life && runs.back().last + 1 == at) {
      runs.back().last = last;
    } else {
      runs.push_back({at, last, life});
    }
  }
  std::string elems;
  std::vector<Prefix> parts;
  for (const Run& r : runs) {
    parts.clear();
    appendRange(parts, r.first, r.last, v4);
    for (const Prefix& p : parts) {
      if (!elems.empty()) elems += ", ";
      AppendPrefix(elems, p);
      elems += fmt::format(" timeout {}s", r.life);
    }
  }
  return elems;
}

}  // namespace internal

namespace {

void writeTempSet(std::string& b, std::string_view name, std::string_view type,
                  const std::vector<const TempEntry*>& entries, bool v4, base::Time now) {
  b += fmt::format("\tset {} {{\n\t\ttype {}\n\t\tflags interval,timeout\n", name, type);
  const std::string elems = internal::timedElements(entries, v4, now);
  if (!elems.empty()) b += fmt::format("\t\telements = {{ {} }}\n", elems);
  b += "\t}\n";
}

void dropRule(std::string& b, bool log, std::string_view match, std::string_view label) {
  if (log) {
    b += fmt::format("\t\t{} limit rate 30/minute log prefix \"QUILLMAR-FW {}: \" level info\n",
                     match, label);
  }
  std::string lower(label);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  b += fmt::format("\t\t{} counter name fw_{} drop\n", match, lower);
}

}  // namespace

namespace internal {

std::vector<Prefix> aggregate(std::vector<Prefix> prefixes) {
  std::erase_if(prefixes, [](const Prefix& p) { return !p.valid(); });
  for (auto& p : prefixes) p = p.masked();
  std::sort(prefixes.begin(), prefixes.end(), lessPrefix);
  std::size_t n = 0;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (n > 0 && prefixes[n - 1].contains(prefixes[i])) continue;
    prefixes[n++] = prefixes[i];
  }
  prefixes.resize(n);
  return prefixes;
}

std::string ports(const std::vector<std::string>& specs) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : specs) {
    auto p = portSpec(s);
    if (!p || !seen.insert(*p).second) continue;
    if (!out.empty()) out += ", ";
    out += *p;
  }
  return out;
}

}  // namespace internal

std::string Render(const RenderInput& in) {
  const Config& c = in.Config;
  std::string b;
  b.reserve(4096 +
            24 * (in.BlockNets.size() + in.CountryDenyNets.size() + in.CountryAllowNets.size()));
  b += "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";
  b += fmt::format("table inet {0}\ndelete table inet {0}\n\ntable inet {0} {{\n", kTable);
  for (auto name : kCounterNames) b += fmt::format("\tcounter {} {{ }}\n", name);

  std::vector<Prefix> allow = entryPrefixes(c.allow);
  for (const auto& p : c.protected_ips) {
    if (auto pp = ParsePrefix(p)) allow.push_back(*pp);
  }
  std::vector<Prefix> deny = entryPrefixes(c.deny);
  for (auto& p : entryPrefixes(in.AutoDeny)) deny.push_back(p);
  std::vector<Prefix> block;
  block.reserve(in.BlockNets.size() + in.CountryDenyNets.size());
  block.insert(block.end(), in.BlockNets.begin(), in.BlockNets.end());
  block.insert(block.end(), in.CountryDenyNets.begin(), in.CountryDenyNets.end());
  std::pair<std::string_view, Set> sets[] = {
      {"allow", newSet(std::move(allow))},
      {"deny", newSet(std::move(deny))},
      {"blocklist", newSet(std::move(block))},
      {"ccallow", newSet(in.CountryAllowNets)},
      {"denyout", newSet(entryPrefixes(c.deny_out))},
      {"mysqlremote", newSet(in.RemoteDBNets)},
  };
  for (const auto& [name, set] : sets) {
    writeSet(b, fmt::format("{}4", name), "ipv4_addr", "interval", set.v4);
    writeSet(b, fmt::format("{}6", name), "ipv6_addr", "interval", set.v6);
  }
  std::vector<const TempEntry*> tallow, tdeny;
  for (const auto& t : in.TempEntries) (t.action == "allow" ? tallow : tdeny).push_back(&t);
  writeTempSet(b, "tallow4", "ipv4_addr", tallow, true, in.Now);
  writeTempSet(b, "tallow6", "ipv6_addr", tallow, false, in.Now);
  writeTempSet(b, "tdeny4", "ipv4_addr", tdeny, true, in.Now);
  writeTempSet(b, "tdeny6", "ipv6_addr", tdeny, false, in.Now);
  if (c.syn_flood) {
    b += "\tset synflood4 {\n\t\ttype ipv4_addr\n\t\tflags dynamic,timeout\n\t\ttimeout 60s\n"
         "\t\tsize 65535\n\t}\n";
    b += "\tset synflood6 {\n\t\ttype ipv6_addr\n\t\tflags dynamic,timeout\n\t\ttimeout 60s\n"
         "\t\tsize 65535\n\t}\n";
  }
  for (const auto& cl : c.conn_limits) {
    b += fmt::format(
        "\tset conn{}_4 {{\n\t\ttype ipv4_addr\n\t\tflags dynamic\n\t\tsize 65535\n\t}}\n",
        cl.port);
    b += fmt::format(
        "\tset conn{}_6 {{\n\t\ttype ipv6_addr\n\t\tflags dynamic\n\t\tsize 65535\n\t}}\n",
        cl.port);
  }

  // Input.
  const bool log = c.log_dropped;
  b += "\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n";
  b += "\t\tiif \"lo\" accept\n";
  b += "\t\tip saddr @allow4 accept\n\t\tip6 saddr @allow6 accept\n";
  b += "\t\tip saddr @tallow4 accept\n\t\tip6 saddr @tallow6 accept\n";
  dropRule(b, log, "ip saddr @deny4", "DENY");
  dropRule(b, log, "ip6 saddr @deny6", "DENY");
  dropRule(b, log, "ip saddr @tdeny4", "TEMP");
  dropRule(b, log, "ip6 saddr @tdeny6", "TEMP");
  dropRule(b, log, "ip saddr @blocklist4", "LIST");
  dropRule(b, log, "ip6 saddr @blocklist6", "LIST");
  b += "\t\tct state invalid drop\n";
  b += "\t\tct state established,related accept\n";
  b += "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
       "nd-router-solicit, packet-too-big, destination-unreachable, time-exceeded, "
       "parameter-problem } accept\n";
  b += "\t\ticmp type { destination-unreachable, time-exceeded, parameter-problem } accept\n";
  if (c.icmp_in) {
    b += fmt::format("\t\ticmp type echo-request limit rate {}/second burst {} packets accept\n",
                     c.icmp_rate, 2 * c.icmp_rate);
    b += fmt::format("\t\ticmpv6 type echo-request limit rate {}/second burst {} packets accept\n",
                     c.icmp_rate, 2 * c.icmp_rate);
  }
  std::string cc_ports = internal::ports(c.country_allow_ports);
  if (!in.CountryAllowNets.empty() && !cc_ports.empty()) {
    dropRule(b, log, fmt::format("tcp dport {{ {} }} ip saddr != @ccallow4", cc_ports), "COUNTRY");
    dropRule(b, log, fmt::format("tcp dport {{ {} }} ip6 saddr != @ccallow6", cc_ports), "COUNTRY");
  }
  if (c.syn_flood) {
    b += fmt::format(
        "\t\ttcp flags & (fin|syn|rst|ack) == syn add @synflood4 {{ ip saddr limit rate over "
        "{}/second burst {} packets }} counter name fw_flood drop\n",
        c.syn_rate, c.syn_burst);
    b += fmt::format(
        "\t\ttcp flags & (fin|syn|rst|ack) == syn add @synflood6 {{ ip6 saddr limit rate over "
        "{}/second burst {} packets }} counter name fw_flood drop\n",
        c.syn_rate, c.syn_burst);
  }
  for (const auto& cl : c.conn_limits) {
    b += fmt::format(
        "\t\ttcp dport {0} ct state new add @conn{0}_4 {{ ip saddr ct count over {1} }} counter "
        "name fw_flood drop\n",
        cl.port, cl.limit);
    b += fmt::format(
        "\t\ttcp dport {0} ct state new add @conn{0}_6 {{ ip6 saddr ct count over {1} }} counter "
        "name fw_flood drop\n",
        cl.port, cl.limit);
  }
  if (!in.RemoteDBNets.empty()) {
    b += "\t\ttcp dport 3306 ip saddr @mysqlremote4 accept\n\t\ttcp dport 3306 ip6 saddr "
         "@mysqlremote6 accept\n";
  }
  std::vector<std::string> tcp = c.tcp_in;
  for (int p : in.SSHListenPorts) {
    if (p > 0) tcp.push_back(std::to_string(p));
  }
  tcp.insert(tcp.end(), {"2083", "2087", "2096"});
  b += fmt::format("\t\ttcp dport {{ {} }} accept\n", internal::ports(tcp));
  if (auto udp = internal::ports(c.udp_in); !udp.empty()) {
    b += fmt::format("\t\tudp dport {{ {} }} accept\n", udp);
  }
  if (log) b += "\t\tlimit rate 30/minute log prefix \"QUILLMAR-FW IN: \" level info\n";
  b += "\t\tcounter name fw_closed\n\t}\n";

  // Output.
  b += fmt::format("\n\tchain output {{\n\t\ttype filter hook output priority filter; policy {};\n",
                   c.restrict_outbound ? "drop" : "accept");
  b += "\t\toif \"lo\" accept\n";
  b += "\t\tip daddr @denyout4 counter reject\n\t\tip6 daddr @denyout6 counter reject\n";
  if (c.smtp_block) {
    std::string ids = "0";
    for (auto id : in.SMTPUIDs) {
      if (id != 0) ids += fmt::format(", {}", id);
    }
    b += fmt::format(
        "\t\ttcp dport {{ 25, 465, 587 }} meta skuid != {{ {} }} counter reject with tcp reset\n",
        ids);
  }
  if (c.restrict_outbound) {
    b += "\t\tct state established,related accept\n";
    b += "\t\tip daddr @allow4 accept\n\t\tip6 daddr @allow6 accept\n";
    b += "\t\tmeta l4proto { icmp, ipv6-icmp } accept\n";
    std::vector<std::string> tcp_out{"53", "443"};
    tcp_out.insert(tcp_out.end(), c.tcp_out.begin(), c.tcp_out.end());
    b += fmt::format("\t\ttcp dport {{ {} }} accept\n", internal::ports(tcp_out));
    std::vector<std::string> udp_out{"53"};
    udp_out.insert(udp_out.end(), c.udp_out.begin(), c.udp_out.end());
    b += fmt::format("\t\tudp dport {{ {} }} accept\n", internal::ports(udp_out));
    if (log) b += "\t\tlimit rate 30/minute log prefix \"QUILLMAR-FW OUT: \" level info\n";
  }
  b += "\t}\n}\n";
  return b;
}

std::string RenderLoopback(const LoopbackInput& in) {
  std::string b = "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";
  b += fmt::format("table inet {0}\ndelete table inet {0}\n\ntable inet {0} {{\n", kLoopbackTable);
  std::string ftp;
  if (in.FTPPassive && in.FTPPassive->first > 0 && in.FTPPassive->first <= in.FTPPassive->second &&
      in.FTPPassive->second < 65536) {
    ftp = in.FTPPassive->first == in.FTPPassive->second
              ? std::to_string(in.FTPPassive->first)
              : fmt::format("{}-{}", in.FTPPassive->first, in.FTPPassive->second);
    // The owners of the connection requests to the passive ports, by connection: the system's
    // (any listener may answer them) and every client's uid.
    b += "\tset ftp_system {\n\t\ttypeof ct id\n\t\tsize 65535\n\t\tflags timeout\n"
         "\t\ttimeout 30s\n\t}\n";
    b += "\tset ftp_clients {\n\t\ttypeof ct id . meta skuid\n\t\tsize 65535\n"
         "\t\tflags timeout\n\t\ttimeout 30s\n\t}\n";
  }
  b += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
  std::set<std::int64_t> users{0};
  for (std::int64_t u : in.Users) {
    if (u >= 0) users.insert(u);
  }
  std::set<int> ports;
  for (int p : in.Ports) {
    if (p > 0 && p < 65536) ports.insert(p);
  }
  if (!ports.empty()) {
    // On output the socket's owner is known: a connection request from any other user's socket
    // is answered with a reset, so the back end never sees it.
    b += fmt::format(
        "\t\toif \"lo\" tcp dport {{ {} }} meta skuid != {{ {} }} counter reject with tcp reset\n",
        fmt::join(ports, ", "), fmt::join(users, ", "));
  }
  std::set<int> served;
  for (int p : in.Served) {
    if (p > 0 && p < 65536) served.insert(p);
  }
  if (!served.empty()) {
    // The segments of an account's socket on a service's port, on every interface: the port was
    // free for a moment (the service stopped, a move onto its socket unit failed) and the account
    // took it. The answer to the handshake is matched by the listener's owner as well, so the
    // client's connection never opens (it waits out its connect timeout) and hears nothing.
    const std::string ports = fmt::format("{}", fmt::join(served, ", "));
    b += fmt::format(
        "\t\ttcp sport {{ {} }} meta skuid != {{ 0-999, 65534 }} counter reject "
        "with tcp reset\n",
        ports);
    // An answer to a handshake that no socket owns is a SYN cookie: whose listener sent it is not
    // known, and an account can have its listener answer by cookie alone (a backlog of none).
    b += fmt::format(
        "\t\ttcp sport {{ {0} }} tcp flags & (syn | ack) == syn | ack meta skuid {{ 0-999, 65534 "
        "}} accept\n"
        "\t\ttcp sport {{ {0} }} tcp flags & (syn | ack) == syn | ack counter reject with tcp "
        "reset\n",
        ports);
  }
  if (!ftp.empty()) {
    // The answer to a handshake with a passive port is sent by the listener's socket, which
    // Pure-FTPd's session made as its login's uid; one no socket owns (a SYN cookie) goes to
    // system clients only. A listener of root or a system user there is no FTP session's.
    b += fmt::format(
        "\t\toif \"lo\" tcp dport {0} tcp flags & (syn | ack) == syn meta skuid {{ 0-999, 65534 }} "
        "update @ftp_system {{ ct id }}\n"
        "\t\toif \"lo\" tcp dport {0} tcp flags & (syn | ack) == syn update @ftp_clients {{ ct id "
        ". meta skuid }}\n"
        "\t\toif \"lo\" tcp sport {0} tcp flags & (syn | ack) == syn | ack ct id @ftp_system "
        "accept\n"
        "\t\toif \"lo\" tcp sport {0} tcp flags & (syn | ack) == syn | ack meta skuid {{ 0-999, "
        "65534 }} accept\n"
        "\t\toif \"lo\" tcp sport {0} tcp flags & (syn | ack) == syn | ack ct id . meta skuid "
        "@ftp_clients accept\n"
        "\t\toif \"lo\" tcp sport {0} tcp flags & (syn | ack) == syn | ack counter reject with "
        "tcp reset\n",
        ftp);
  }
  b += "\t}\n";
  // Every connection to a local address passes the input hook, a local client's (over lo) as an
  // outside one's. The rules are per family; a family whose every address the service holds
  // needs none.
  struct Family {
    bool every = false;
    std::map<std::array<std::uint8_t, 16>, std::string> held;  // sorted by address
  };
  std::map<int, std::array<Family, 2>> by_port;  // IPv4, IPv6
  for (const auto& h : in.Held) {
    if (h.Port <= 0 || h.Port >= 65536) continue;
    auto& families = by_port[h.Port];
    for (const auto& a : h.Addresses) {
      auto ip = base::parse_ip(a);
      if (!ip) continue;
      Family& f = families[ip->to4() ? 0 : 1];
      if (base::is_unspecified(*ip)) {
        f.every = true;
      } else {
        f.held.emplace(ip->bytes, base::to_string(*ip));
      }
    }
  }
  std::string held;
  for (const auto& [port, families] : by_port) {
    for (int i = 0; i < 2; ++i) {
      const Family& f = families[i];
      if (f.every) continue;
      std::vector<std::string_view> texts;
      for (const auto& [_, text] : f.held) texts.push_back(text);
      held +=
          texts.empty()
              ? fmt::format("\t\ttcp dport {} meta nfproto {} counter reject with tcp reset\n",
                            port, i == 0 ? "ipv4" : "ipv6")
              : fmt::format("\t\ttcp dport {} {} daddr != {{ {} }} counter reject with tcp reset\n",
                            port, i == 0 ? "ip" : "ip6", fmt::join(texts, ", "));
    }
  }
  if (!held.empty()) {
    b += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n" + held +
         "\t}\n";
  }
  b += "}\n";
  return b;
}

}  // namespace quillmar::firewall
