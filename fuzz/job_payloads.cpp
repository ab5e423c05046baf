// Job payloads and the checks of their fields that no other harness drives: any bytes as a name
// or path the controller sends (the first byte picks the reader), as a restore's payload, and as
// a malware scan's or a retention's payload, decoded as the catalogue decodes every payload
// (strictly: unknown keys refused at every depth, an empty payload read as {}).
//
// Properties: never a crash; a PHP version passes as "D.D" and its short form is its two digits;
// a unit name passes only in systemd's alphabet without a leading dash; a relative path cleans to
// one without ".", "..", empty parts, a leading slash or NUL, and cleans to itself again; a
// document root is its cleaned path free of control and configuration characters, and a site's
// is not the home nor in its system folders; a single-line value holds no CR, LF or NUL; an IP
// address is never a domain; a decoded payload encodes and reads back the same; a restore that
// validates names a known kind, something to restore, clean paths that validate again unchanged,
// and only the account's databases; a retention asks restic to keep a positive count of each
// kind it names (of one kind at least), never a negative or zero one, and keeps at least one full
// archive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "backup/internal.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "malware/malware.h"
#include "property.h"
#include "validate/validate.h"

using namespace quillmar;

namespace {

template <class P>
bool decodePayload(std::string_view payload, P& rec) {
  if (payload.empty()) payload = "{}";
  return json::decode_strict(payload, rec).ok();
}

void cleanRel(std::string_view clean) {
  QM_FUZZ_CHECK(!clean.empty());
  if (clean == ".") return;
  QM_FUZZ_CHECK(!clean.starts_with('/') && clean.find('\0') == std::string_view::npos);
  for (const auto& part : base::split(clean, "/")) {
    QM_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
  }
}

void names(std::string_view text) {
  if (validate::PHPVersion(text).ok()) {
    QM_FUZZ_CHECK(text.size() == 3 && text[1] == '.');
    const std::string s = validate::PHPShort(text);
    QM_FUZZ_CHECK(s.size() == 2 && s[0] == text[0] && s[1] == text[2]);
    QM_FUZZ_CHECK(s[0] >= '5' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9');
  }
  if (validate::Service(text).ok()) {
    QM_FUZZ_CHECK(!text.empty() && text.size() <= 64 && text[0] != '-' && text[0] != '.');
    for (char c : text) {
      QM_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
                    c == '_' || c == '-');
    }
  }
  auto rel = validate::RelPath(text);
  if (rel.ok()) {
    cleanRel(*rel);
    auto again = validate::RelPath(*rel);
    QM_FUZZ_CHECK(again.ok() && *again == *rel);
  } else {
    QM_FUZZ_CHECK(text.find('\0') != std::string_view::npos);
  }
  auto doc = validate::DocRoot(text);
  if (doc.ok()) {
    QM_FUZZ_CHECK(rel.ok() && *doc == *rel);
    for (unsigned char c : *doc) {
      QM_FUZZ_CHECK(c >= 32 && c != 127 &&
                    std::string_view(";{}$\\#\"").find(c) == std::string_view::npos);
    }
  }
  auto site = validate::SiteDocRoot(text);
  if (site.ok()) {
    QM_FUZZ_CHECK(doc.ok() && *site == *doc && *site != ".");
    const std::string first = site->substr(0, site->find('/'));
    QM_FUZZ_CHECK(!first.starts_with('.') && first != "mail" && first != "logs" && first != "tmp" &&
                  first != "etc");
  }
  QM_FUZZ_CHECK(validate::NoNewlines("value", text).ok() ==
                (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos));
  if (validate::IsIP(text)) {
    QM_FUZZ_CHECK(base::parse_ip(text).has_value());
    QM_FUZZ_CHECK(!validate::Domain(text).ok());
  }
}

void restore(std::string_view payload) {
  backup::RestoreOpts o;
  if (!decodePayload(payload, o)) return;
  fuzz::RoundTrips(o);
  if (!o.Validate("alice").ok()) return;
  QM_FUZZ_CHECK(o.kind == "full" || o.kind == "incremental");
  QM_FUZZ_CHECK(o.files || o.db);
  for (const auto& p : o.paths) cleanRel(p);
  for (const auto& d : o.databases) QM_FUZZ_CHECK(d.starts_with("alice_"));
  backup::RestoreOpts again = o;
  QM_FUZZ_CHECK(again.Validate("alice").ok());
  QM_FUZZ_CHECK(again.paths == o.paths && again.kind == o.kind);
}

void scanAndRetention(std::string_view payload) {
  malware::Request req;
  if (decodePayload(payload, req)) fuzz::RoundTrips(req);
  backup::Retention r;
  if (decodePayload(payload, r)) {
    fuzz::RoundTrips(r);
    QM_FUZZ_CHECK(backup::internal::fullsToKeep(r) >= 1);
    // restic is asked to keep a positive count of each kind it is given, and of at least one.
    const auto args = backup::internal::forgetArgs("alice", r, "");
    int rules = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].starts_with("--keep-")) continue;
      ++rules;
      QM_FUZZ_CHECK(i + 1 < args.size());
      auto n = base::parse_int(args[i + 1]);
      QM_FUZZ_CHECK(n.ok() && *n >= 1);
    }
    QM_FUZZ_CHECK(rules >= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      names(in);
      break;
    case 1:
      restore(in);
      break;
    default:
      scanAndRetention(in);
  }
  return 0;
}
