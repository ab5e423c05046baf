// Outside input of the account mail: DNS answers of MX queries, and account records from the
// controller, which are checked and, when valid, rendered into every mail file. The first byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "mail/internal.h"
#include "mail/mail.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)mail::internal::parseMX(in);
    return 0;
  }
  model::Account a;
  if (!json::decode_strict(in, a).ok() || !mail::Validate(a).ok() || !a.mail) return 0;
  const std::vector<model::Account> all{a};
  (void)mail::BuildMaps(all, [](const model::MailDomain& d) { return d.routing != "remote"; });
  (void)mail::RspamdSettings(all, {.spam_score = 6, .reject_score = 15});
  for (const auto& d : a.mail->domains) {
    (void)mail::UsersFile(a, d, 100);
    for (const auto& mb : d.mailboxes) (void)mail::SieveScript(a, d, mb);
  }
  return 0;
}
