/*
 * Gathers a node's security picture by running system tools and DNS queries and turning their text
 * into records. ListeningPorts feeds the output of ss through parsePorts, and Audit uses that list
 * along with sshd settings, other commands and the mount table to build its checks one after
 * another. CheckRBL starts one task per address and zone, each asking a Resolver for the name that
 * rblQueryName builds; a mutex guards the result list the tasks share. The parsing helpers work on
 * text alone and run nothing themselves.
 */
#include "firewall/tools.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "sys/files.h"

namespace quillmar::firewall {

namespace {

using namespace std::chrono_literals;

// The first owning process of an ss line.
const RE2& processPattern() {
  // For users:(("nginx",pid=900,fd=7),("nginx",pid=901,fd=7)) the groups are nginx and 900. The
  // static is compiled on the first call and then shared.
  static const RE2 re(R"re(users:\(\("([^"]+)",pid=(\d+))re");
  return re;
}

// Limits each CheckRBL look-up, and is also what SystemResolver assumes when the context has no
// deadline.
constexpr auto kLookupTimeout = 8s;

}  // namespace

namespace internal {

std::vector<Port> parsePorts(std::string_view ss_output) {
  std::vector<Port> ports;
  for (const std::string& line : base::split(ss_output, "\n")) {
    const std::vector<std::string> f = base::fields(line);
    // The local address is the fifth field, after protocol, state and two queue lengths, so blank
    // and short lines drop out here.
    if (f.size() < 5) continue;
    const std::string_view local = f[4];
    // The last colon starts the port, because IPv6 addresses hold colons themselves: [::]:443
    // splits into [::] and 443.
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    // A view into f, which lives for this pass only; the Port below copies the text. Both
    // spellings end up alike: [fe80::1%eth0] is cut to [fe80::1 and [fe80::2]%va to [fe80::2],
    // then the loops strip whatever brackets remain.
    std::string_view addr = local.substr(0, colon);
    // The interface suffix first: ss writes a link-local listener as [fe80::1]%eth0.
    if (auto pct = addr.find('%'); pct != std::string_view::npos) addr = addr.substr(0, pct);
    while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
    while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);

    Port p{
        .proto = f[0], .address = std::string(addr), .port = std::string(local.substr(colon + 1))};
    std::string name, pid;
    if (RE2::PartialMatch(line, processPattern(), &name, &pid)) {
      p.process = fmt::format("{} ({})", name, pid);
    }
    if (auto ip = base::parse_ip(p.address)) {
      p.public_ = !base::is_loopback(*ip);
    } else {
      p.public_ = p.address == "*";
    }
    ports.push_back(std::move(p));
  }
  // Ports compare as text, so 3306 comes before 443 and 443 before 80. Sockets equal in both keys
  // keep the order ss gave them.
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    if (a.proto != b.proto) return a.proto < b.proto;
    return a.port < b.port;
  });
  return ports;
}

std::map<std::string, std::string> parseSshdSettings(std::string_view output) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : base::split(output, "\n")) {
    const std::string line = base::trim_space(raw);
    // Only the first space splits, so a value keeps further spaces. Keys stay as printed, and
    // Audit looks them up in the lower case that sshd -T uses.
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::string rblQueryName(std::string_view ipv4, std::string_view zone) {
  auto ip = base::parse_ip(ipv4);
  if (!ip || !ip->to4()) return "";
  const auto b = *ip->to4();
  return fmt::format("{}.{}.{}.{}.{}", b[3], b[2], b[1], b[0], zone);
}

}  // namespace internal

base::Result<std::vector<std::string>> SystemResolver::LookupHost(const base::Context& ctx,
                                                                  const std::string& name) {
  QM_CHECK(ctx.check());
  // A state of its own, not the resolver's global one, lets concurrent CheckRBL tasks set their
  // limits without disturbing each other.
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (::res_ninit(&st) != 0) return base::Error("resolver: cannot initialise");
  // One try of one name server that ends by the context's deadline, at most 8 seconds.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(ctx.remaining().value_or(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kLookupTimeout)));
  // The resolver counts whole seconds: 2.7 s left gives 2, and the clamp keeps a remainder below
  // one second from becoming 0.
  st.retrans = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 8));
  st.retry = 1;
  // Each further server would get a wait of its own and stretch the total.
  if (st.nscount > 1) st.nscount = 1;
  std::array<unsigned char, 4096> buf{};
  // res_nquery sends the name as it stands, without trying the search domains of resolv.conf.
  const int n =
      ::res_nquery(&st, name.c_str(), ns_c_in, ns_t_a, buf.data(), static_cast<int>(buf.size()));
  // Copied out before res_nclose ends the use of the state.
  const int herr = st.res_h_errno;
  ::res_nclose(&st);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND) {
      return base::Error(base::errc::not_found, "lookup " + name + ": no such host");
    }
    // The name exists without an IPv4 address: a success with an empty list, which CheckRBL
    // reports as not listed.
    if (herr == NO_DATA) return std::vector<std::string>{};
    // Timeouts and server failures land here without the not_found kind, so a caller can tell them
    // from a missing name.
    return base::Error("lookup " + name + ": " + ::hstrerror(herr));
  }
  ns_msg msg;
  // msg keeps pointers into buf, so buf must outlive the loop below.
  if (::ns_initparse(buf.data(), n, &msg) != 0) {
    return base::Error("lookup " + name + ": malformed answer");
  }
  std::vector<std::string> addrs;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
      return base::Error("lookup " + name + ": malformed answer");
    }
    // An answer may also carry other records, such as a CNAME on the way to the address. inet_ntop
    // reads exactly four bytes, hence the length test.
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, ns_rr_rdata(rr), text.data(), text.size()) != nullptr) {
      addrs.emplace_back(text.data());
    }
  }
  return addrs;
}

base::Result<std::vector<Port>> ListeningPorts(const base::Context& ctx, execx::Runner& run) {
  auto out = run.Run(ctx, {.Name = "ss", .Args = {"-Htulpn"}, .Timeout = 2min});
  if (!out.ok()) return *out.error;
  return internal::parsePorts(out.value.Stdout);
}

std::vector<RBLResult> CheckRBL(const base::Context& ctx, Resolver& resolver,
                                const std::vector<std::string>& ips) {
  // mu and results stand outside the inner block because the tasks refer to them until it closes;
  // after that the list can be sorted without the lock.
  std::mutex mu;
  std::vector<RBLResult> results;
  {
    base::task_group tasks;
    for (const std::string& text : ips) {
      auto ip = base::parse_ip(text);
      // IPv4 as written: IPv6, IPv4-mapped IPv6 and invalid texts are skipped.
      if (!ip || !ip->is4 || base::is_private(*ip) || base::is_loopback(*ip)) continue;
      for (const std::string& zone : kRBLZones) {
        // text and zone are copied; the rest is shared by reference, so the resolver must cope
        // with calls from several threads at once.
        tasks.spawn([&, text, zone] {
          const std::string query = internal::rblQueryName(text, zone);
          // Set inside the task, so the eight seconds count from its own start and not from the
          // spawn.
          const base::Context lookup_ctx = ctx.with_timeout(kLookupTimeout);
          auto addrs = resolver.LookupHost(lookup_ctx, query);
          RBLResult r{.ip = text, .rbl = zone};
          if (!addrs.ok()) {
            // Not found means the address is not on the list, so r stays unlisted without an
            // error. Other failures are recorded, or they would look the same.
            if (!base::is(addrs.error(), base::errc::not_found)) r.error = "lookup failed";
          } else if (!addrs->empty()) {
            const std::string& first = addrs->front();
            if (first.starts_with("127.255.255.")) {
              r.error = "query refused by the list (use a local resolver)";
            } else {
              r.listed = true;
              r.answer = first;
            }
          }
          // Taken after the look-up, so tasks hold each other up only while appending.
          std::lock_guard lk(mu);
          results.push_back(std::move(r));
        });
      }
    }
  }  // every task has ended here
  std::sort(results.begin(), results.end(),
            [](const RBLResult& a, const RBLResult& b) { return a.ip + a.rbl < b.ip + b.rbl; });
  return results;
}

std::vector<RBLResult> CheckRBL(const base::Context& ctx, const std::vector<std::string>& ips) {
  SystemResolver resolver;
  return CheckRBL(ctx, resolver, ips);
}

std::vector<Check> Audit(const base::Context& ctx, execx::Runner& run, const AuditFacts& facts,
                         const std::string& mounts) {
  std::vector<Check> checks;
  auto add = [&](std::string id, std::string title, std::string status, std::string detail) {
    checks.push_back({std::move(id), std::move(title), std::move(status), std::move(detail)});
  };

  // A loaded table wins: with firewalld running as well, the result is still ok.
  if (facts.active) {
    add("firewall", "Quillmar firewall", "ok", "Enabled and running.");
  } else if (facts.firewalld_active) {
    add("firewall", "Quillmar firewall", "warn", "Disabled; firewalld is running instead.");
  } else {
    add("firewall", "Quillmar firewall", "bad", "No firewall is running.");
  }

  if (facts.enabled && facts.lfd_enabled && facts.lfd_ssh > 0) {
    add("lfd", "Login failure blocking", "ok",
        fmt::format("SSH blocked after {} failures, FTP after {}.", facts.lfd_ssh, facts.lfd_ftp));
  } else {
    add("lfd", "Login failure blocking", "warn",
        "Brute-force logins are not blocked automatically.");
  }

  if (auto out = run.Run(ctx, {.Name = "sshd", .Args = {"-T"}, .Timeout = 2min}); out.ok()) {
    auto sshd = internal::parseSshdSettings(out.value.Stdout);
    // This reference, like port below, stays valid when a later sshd[...] inserts a key, since
    // std::map does not move its elements.
    const std::string& root = sshd["permitrootlogin"];
    if (root == "yes") {
      add("ssh_root", "SSH root login", "warn",
          "Root can log in with a password. Use keys (PermitRootLogin prohibit-password).");
    } else {
      add("ssh_root", "SSH root login", "ok", "PermitRootLogin " + root + ".");
    }
    if (sshd["passwordauthentication"] == "yes") {
      add("ssh_password", "SSH password logins", "warn",
          "Password logins are allowed; key-only logins stop brute force entirely.");
    } else {
      add("ssh_password", "SSH password logins", "ok", "Key-only logins.");
    }
    const std::string& port = sshd["port"];
    if (port == "22") {
      add("ssh_port", "SSH port", "warn",
          "SSH listens on the default port 22, which attracts most automated attacks.");
    } else {
      add("ssh_port", "SSH port", "ok", "SSH listens on port " + port + ".");
    }
  }

  if (auto out = run.Run(ctx, {.Name = "getenforce", .Timeout = 2min}); out.ok()) {
    // The output ends in a newline, which would defeat the comparison with Enforcing.
    const std::string mode = base::trim_space(out.value.Stdout);
    if (mode == "Enforcing") {
      add("selinux", "SELinux", "ok", "Enforcing.");
    } else {
      add("selinux", "SELinux", "warn", "SELinux is " + mode + ".");
    }
  }

  if (auto out = run.Run(ctx, {.Name = "dnf",
                               .Args = {"-q", "updateinfo", "list", "--security", "--available"},
                               .Timeout = 90s});
      out.ok()) {
    int n = 0;
    for (const std::string& line : base::split(out.value.Stdout, "\n")) {
      if (!base::trim_space(line).empty()) ++n;
    }
    if (n > 0) {
      add("updates", "Security updates", "bad",
          fmt::format("{} security updates are waiting (Nodes > System > Update).", n));
    } else {
      add("updates", "Security updates", "ok", "No pending security updates.");
    }
  }

  // needs-restarting -r exits with a non-zero status when a reboot is needed. A tool that could
  // not be started (not installed, as on Debian) says nothing about the node.
  if (auto out = run.Run(ctx, {.Name = "needs-restarting", .Args = {"-r"}, .Timeout = 2min});
      !out.ok() && base::is(*out.error, execx::ErrExit)) {
    // Added only for a non-zero exit; a run that succeeds adds no check, not an "ok" one.
    add("reboot", "Reboot", "warn",
        "A reboot is needed to load an updated kernel or core libraries.");
  }

  if (auto ports = ListeningPorts(ctx, run); ports.ok()) {
    std::vector<std::string> exposed;
    for (const Port& p : *ports) {
      // The bound address alone decides; a port that the firewall closes is still reported.
      if (p.public_ &&
          (p.port == "3306" || p.port == "6379" || p.port == "11211" || p.port == "9200")) {
        exposed.push_back(p.port + "/" + p.proto);
      }
    }
    if (!exposed.empty()) {
      add("exposed", "Internal services", "warn",
          "Listening on public addresses: " + base::join(exposed, ", ") +
              ". Bind them to 127.0.0.1 or keep the ports closed in the firewall.");
    } else {
      add("exposed", "Internal services", "ok",
          "MySQL/Redis/Memcached are not listening publicly.");
    }
  }

  if (auto table = sys::ReadFile(mounts, sys::kTextFileCap); table.ok()) {
    bool noexec = false;
    for (const std::string& line : base::split(*table, "\n")) {
      const std::vector<std::string> f = base::fields(line);
      // The second field is the mount point and the fourth its options. Without a /tmp mount of
      // its own no line matches, and the check warns.
      if (f.size() >= 4 && f[1] == "/tmp" && f[3].find("noexec") != std::string::npos) {
        noexec = true;
        break;
      }
    }
    if (noexec) {
      add("tmp", "/tmp", "ok", "Mounted noexec.");
    } else {
      add("tmp", "/tmp", "warn", "/tmp allows running programs; mount it with noexec,nosuid.");
    }
  }
  return checks;
}

}  // namespace quillmar::firewall
