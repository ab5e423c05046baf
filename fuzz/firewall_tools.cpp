// The firewall's readers of outside text: the log lines of the login-failure watcher (sshd,
// Pure-FTPd, Dovecot and Postfix, written partly by clients), `ss` output and `sshd -T` output.
// The first byte picks the reader. A failure line yields one word that is a part of the line and
// whose canonical address reads back the same; sockets keep no brackets, zone or colon where they
// must not and go out as JSON that reads back the same; sshd settings are one-line keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "firewall/tools.h"
#include "firewall/watcher.h"

#include "property.h"

using namespace quillmar;
using firewall::internal::Service;

namespace {

bool oneWord(std::string_view s) {
  return !s.empty() && s.find_first_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      for (const std::string& line : base::split(in, "\n")) {
        for (Service s : {Service::SSH, Service::FTP, Service::Mail}) {
          auto addr = firewall::internal::matchFailure(s, line);
          if (!addr) continue;
          QM_FUZZ_CHECK(oneWord(*addr));
          QM_FUZZ_CHECK(addr->data() >= line.data() &&
                        addr->data() + addr->size() <= line.data() + line.size());
          if (auto key = firewall::internal::canonicalAddress(*addr)) {
            QM_FUZZ_CHECK(firewall::internal::canonicalAddress(*key) == key);
          }
        }
      }
      return 0;
    }
    case 1: {
      auto ports = firewall::internal::parsePorts(in);
      for (size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        QM_FUZZ_CHECK(oneWord(p.proto));
        QM_FUZZ_CHECK(p.port.find(':') == std::string::npos);
        QM_FUZZ_CHECK(p.address.find('%') == std::string::npos);
        QM_FUZZ_CHECK(!p.address.starts_with('[') && !p.address.ends_with(']'));
        if (i > 0) {
          const auto& q = ports[i - 1];
          QM_FUZZ_CHECK(q.proto < p.proto || (q.proto == p.proto && q.port <= p.port));
        }
        fuzz::RoundTrips(p);
      }
      return 0;
    }
    default: {
      for (const auto& [key, value] : firewall::internal::parseSshdSettings(in)) {
        QM_FUZZ_CHECK(!key.empty() && key.find(' ') == std::string::npos);
        QM_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
      }
      return 0;
    }
  }
}
