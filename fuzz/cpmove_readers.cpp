// The text readers of a cPanel archive on arbitrary bytes: the first byte picks the reader. None
// fails; what reaches the manifest keeps the rules the restore relies on (names that pass their
// checks, SHA-512 crypt texts that fit one field of a password file, schedules of five fields,
// relative directories that stay in the home), and the manifest writes as JSON and reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "cpmove/manifest.h"
#include "cpmove/readers.h"
#include "sys/beneath.h"
#include "validate/validate.h"

#include "property.h"

using namespace quillmar;
using namespace quillmar::cpmove;

namespace {

bool cryptOK(const std::string& h) {
  if (h.empty()) return true;
  if (!h.starts_with("$6$")) return false;
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == ':') return false;
  }
  return true;
}

// Whether a relative path steps up: a ".." of its own among its parts (a folder may be named
// "w.." or "..w").
bool parentStep(std::string_view path) {
  for (const auto& part : base::split(path, "/")) {
    if (part == "..") return true;
  }
  return false;
}

void checkManifest(const Manifest& m) {
  for (const auto& d : m.mail) {
    for (const auto& mb : d.mailboxes) {
      QM_FUZZ_CHECK(!mb.user.empty() && mb.user == base::to_lower_ascii(mb.user));
      QM_FUZZ_CHECK(cryptOK(mb.password_hash) && mb.quota_mb >= 0);
    }
    for (const auto& f : d.forwarders) QM_FUZZ_CHECK(!f.source.empty() && !f.dest.empty());
  }
  for (const auto& f : m.ftp) {
    QM_FUZZ_CHECK(validate::FTPLogin(f.login).ok() && cryptOK(f.hash));
    QM_FUZZ_CHECK(f.dir == "." || (sys::IsLocal(f.dir) && !parentStep(f.dir)));
  }
  for (const auto& c : m.cron) {
    QM_FUZZ_CHECK(base::fields(c.schedule).size() == 5);
    QM_FUZZ_CHECK(!c.command.empty() && c.command.size() <= 1000);
  }
  for (const auto& u : m.db_users) {
    QM_FUZZ_CHECK(u.name != m.username && validate::DBName(m.username, u.name).ok());
    for (const auto& [db, privs] : u.grants) QM_FUZZ_CHECK(db == "bob_wp" || db == "bob_x");
  }
  fuzz::RoundTrips(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Manifest m;
  m.username = "bob";
  m.databases = {{"bob_wp", 1}, {"bob_x", 2}};
  const std::vector<std::string> homes = internal::HomeList("bob", "/home2/bob\n");
  switch (data[0] % 8) {
    case 0: {
      for (const auto& [k, v] : internal::ParseKV(in)) QM_FUZZ_CHECK(!k.empty());
      auto ud = internal::ParseUserdataMain(in);
      for (const auto& [addon, sub] : ud.addons) {
        const std::string doc = internal::RelDocroot(sub, homes, "public_html");
        QM_FUZZ_CHECK(sys::IsLocal(doc) && doc != ".");
      }
      (void)internal::PHPVersion(in);
      return 0;
    }
    case 1: {
      MailDomain d{"example.com", {}, {}, {}};
      const auto colon = internal::ParseColon(in);
      internal::ReadMailboxes(m, d, in, colon, colon, [](const std::string&) { return 0; });
      internal::ReadForwarders(m, d, in);
      m.mail.push_back(d);
      break;
    }
    case 2:
      internal::ReadFTP(m, in, homes);
      break;
    case 3:
      internal::ReadCron(m, in);
      break;
    case 4: {
      // Auth JSON and GRANT lines, split at the first NUL.
      const std::size_t cut = in.find('\0');
      internal::ReadDBUsers(m, in.substr(0, cut),
                            cut == std::string_view::npos ? "" : in.substr(cut + 1));
      break;
    }
    case 5:
      internal::ReadShadow(m, in);
      QM_FUZZ_CHECK(cryptOK(m.password_hash));
      break;
    case 6: {
      auto c = internal::CertFromPEM(in, "example.com");
      if (c) QM_FUZZ_CHECK(!c->chain.empty() && !c->key.empty());
      return 0;
    }
    default:
      (void)internal::RewritePHPBinaries(in);
      return 0;
  }
  checkManifest(m);
  return 0;
}
