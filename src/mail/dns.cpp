// Look-ups for the delivery decision of "auto" domains: MX records, exchanger addresses and this
// node's own addresses.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mail/internal.h"
#include "mail/mail.h"

namespace quillmar::mail::internal {

namespace {

std::string ntop(const sockaddr* sa) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size())) return buf.data();
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size())) return buf.data();
  }
  return "";
}

}  // namespace

base::Result<std::vector<std::string>> parseMX(std::string_view answer) {
  ns_msg msg;
  if (::ns_initparse(reinterpret_cast<const unsigned char*>(answer.data()),
                     static_cast<int>(answer.size()), &msg) != 0) {
    return base::Error("malformed DNS answer");
  }
  std::vector<std::string> hosts;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) return base::Error("malformed DNS answer");
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    std::array<char, NS_MAXDNAME> name{};
    // The preference (two bytes) comes before the exchanger's name.
    if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, name.data(),
                    static_cast<int>(name.size())) < 0) {
      return base::Error("malformed DNS answer");
    }
    std::string host = name.data();
    if (host.ends_with('.')) host.pop_back();
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

base::Result<std::vector<std::string>> dnsMX(const std::string& domain) {
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (::res_ninit(&st) != 0) return base::Error("resolver: cannot initialise");
  // One try of four seconds in all, whatever the number of name servers.
  st.retrans = 4;
  st.retry = 1;
  if (st.nscount > 1) st.nscount = 1;
  std::vector<unsigned char> buf(65536);
  int n =
      ::res_nquery(&st, domain.c_str(), ns_c_in, ns_t_mx, buf.data(), static_cast<int>(buf.size()));
  ::res_nclose(&st);
  if (n < 0) return base::Error("lookup " + domain + ": no MX records");
  return parseMX(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

base::Result<std::vector<std::string>> resolveHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Error("lookup " + name + ": " + ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    if (std::string s = ntop(p->ai_addr); !s.empty()) out.push_back(std::move(s));
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<std::string> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out;
  for (auto* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr) continue;
    if (std::string s = ntop(p->ifa_addr); !s.empty()) out.push_back(std::move(s));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quillmar::mail::internal

namespace quillmar::mail {

const NodeHost& SystemHost() {
  struct System final : NodeHost {
    base::Result<std::vector<std::string>> LookupMX(const base::Context&,
                                                    const std::string& domain) const override {
      return internal::dnsMX(domain);
    }
    base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                      const std::string& name) const override {
      return internal::resolveHost(name);
    }
    std::vector<std::string> LocalIPs() const override { return internal::interfaceAddresses(); }
    std::string Hostname() const override {
      std::array<char, 256> buf{};
      if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
      return buf.data();
    }
  };
  static const System host;
  return host;
}

}  // namespace quillmar::mail
