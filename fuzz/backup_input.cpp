// Backup input from outside: a users dump as a restore point holds it, an SFTP destination's
// host, user and host key as the controller sends them, and what restic and rclone print (snapshot
// lists, forget dry runs, backup progress, file listings). Input: the first byte picks the part (3 modulo 4: tool output; otherwise even: users dump, odd: destination),
// the rest is the text (for the destination: NUL-separated host, user, host key).
//
// Properties: the users dump reader never fails and gives distinct names without quotes, hashes of
// "*" and 40 upper-case hex digits, and lower-case plugins; a destination that passes the check
// has a host and a user that no shell or ssh reads as more than one word or as an option, and a
// host key of one line; its restic base puts none of them on restic's own argument list but the
// one sftp command, whose destination follows "--". The tool readers never fail: what they return
// holds only snapshot ids of the id rule, archive names of the archive-name pattern and valid
// account names, and times in whole seconds of UTC.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "backup/internal.h"
#include "pkgacct/pkgacct.h"
#include "validate/validate.h"

namespace {

using namespace quillmar;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void users(std::string_view text) {
  std::set<std::string> names;
  for (const auto& u : pkgacct::ParseUsers(text)) {
    require(!u.Name.empty() && u.Name.find_first_of("`'") == std::string::npos);
    require(names.insert(u.Name).second);
    if (!u.Hash.empty()) {
      require(u.Hash.size() == 41 && u.Hash[0] == '*');
      for (char c : u.Hash.substr(1)) require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
      require(!u.Plugin.empty());
    }
    for (char c : u.Plugin) require(!(c >= 'A' && c <= 'Z'));
  }
}

void dest(std::string_view in) {
  std::string f[3];
  for (int i = 0; i < 3; ++i) {
    auto cut = in.find('\0');
    f[i] = std::string(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  backup::Dest d{.type = "sftp",
                 .repo_pass = "pw",
                 .host = f[0],
                 .user = f[1],
                 .path = "/r",
                 .password = "pw",
                 .host_key = f[2]};
  if (!backup::internal::check(d).ok()) return;
  for (const std::string* s : {&d.host, &d.user}) {
    require(!s->starts_with('-'));
    require(s->find_first_of(" \t\r\n'\"\\;|&$`<>()") == std::string::npos);
  }
  require(d.user.find('@') == std::string::npos);
  require(d.host_key.find_first_of("\r\n") == std::string::npos);
  if (d.host.empty() || d.user.empty()) return;
  auto b = backup::internal::resticBase(d, "/nonexistent/known_hosts");
  require(b.ok());
  require(b->args.size() == 2 && b->args[0] == "-o");
  require(b->args[1].ends_with(" -s -- " + d.user + "@" + d.host + " sftp"));
}

void utcSeconds(const std::string& t) {
  require(t.size() >= 20 && t.back() == 'Z' && t.find('.') == std::string::npos);
}

void tools(std::string_view in) {
  for (const auto& s : backup::internal::decodeSnapshots(in)) {
    auto p = backup::internal::point(s);
    require(p.kind == "incremental");
    utcSeconds(p.time);
  }
  for (const auto& p : backup::internal::fullsFromListing(in)) {
    require(backup::internal::validArchiveName(p.id));
    require(validate::Username(p.user).ok());
    utcSeconds(p.time);
  }
  for (const auto& id : backup::internal::removable(in, {"abcd"})) {
    require(backup::internal::validSnapshotID(id) && !id.starts_with("abcd"));
  }
  auto res = backup::internal::snapshotResult(in, "incremental", 0);
  if (res.snapshot) {
    require(res.snapshot->size() >= 4 && res.snapshot->size() <= 8);
    require(backup::internal::validSnapshotID(*res.snapshot));
  }
  auto listing = backup::internal::decodeListing(in);
  for (const auto& name : backup::internal::fullsToDelete(listing, 1, {})) {
    require(backup::internal::validArchiveName(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 3) {
    tools(in);
  } else if (data[0] % 2 == 0) {
    users(in);
  } else {
    dest(in);
  }
  return 0;
}
