#include "panelproxy/config.h"

#include "base/strings.h"

namespace quillmar::panelproxy {

base::Result<std::vector<base::IPNet>> ParseAllow(std::string_view text) {
  std::vector<base::IPNet> nets;
  for (const std::string& part : base::split(text, ",")) {
    std::string entry(base::trim_space(part));
    if (entry.empty()) continue;
    if (entry.find('/') == std::string::npos) {
      auto ip = base::parse_ip(entry);
      if (ip && ip->to4()) {
        // An IPv4-mapped address names the IPv4 host: clients arrive as plain IPv4 addresses.
        entry = base::to_string(*ip) + "/32";
      } else {
        entry += "/128";
      }
    }
    auto net = base::parse_cidr(entry);
    if (!net) return base::Error("invalid admin-allow entry " + base::quote(entry));
    nets.push_back(net->net);
  }
  // A list given with nothing in it ("," or " ", a template's empty list) is a mistake, not a
  // wish to let every client in: only no list at all means that.
  if (nets.empty() && !text.empty()) {
    return base::Error("admin-allow " + base::quote(text) + " holds no address or network");
  }
  return nets;
}

}  // namespace quillmar::panelproxy
