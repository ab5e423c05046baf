// Small files of an account that the controller's text fills: protected-directory password files
// (first byte even: the rest is the file) and crontabs (first byte odd: the rest is a strict JSON
// {"email", "entries", "caged"} as cron.set takes it).
//
// Properties: what passes has no control byte (tab aside in crontabs), one entry per line, and
// no line another program would read as an option: no crontab line and no MAILTO address that
// begins with "-"; one user and one hash per password line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

using namespace quillmar;

struct CronInput {
  std::string email;
  std::vector<accounts::CronEntry> entries;
  bool caged = false;
};
BOOST_DESCRIBE_STRUCT(CronInput, (), (email, entries, caged))

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void noControl(std::string_view text, bool tab) {
  for (unsigned char c : text) {
    require(!((c < 0x20 && c != '\n' && !(tab && c == '\t')) || c == 0x7f));
  }
}

void passwd(std::string_view content) {
  if (!accounts::ValidPasswdFile(content).ok()) return;
  noControl(content, false);
  for (const auto& line : base::split(content, "\n")) {
    if (line.empty()) continue;
    require(std::count(line.begin(), line.end(), ':') == 1);
    require(line.front() != ':' && line.front() != '-' && line.back() != ':');
  }
}

void cron(std::string_view text) {
  CronInput in;
  if (!json::decode_strict(text, in).ok()) return;
  model::Account acct{.username = "alice", .home = "/home/alice"};
  acct.caged = in.caged;
  auto tab = accounts::Crontab(acct, in.email, in.entries);
  if (!tab.ok()) return;
  noControl(*tab, true);
  require(tab->ends_with('\n'));
  auto lines = base::split(std::string_view(*tab).substr(0, tab->size() - 1), "\n");
  require(lines.size() == 2 + (in.caged ? 1 : 0) + in.entries.size());
  std::size_t first = lines.size() - in.entries.size();
  std::string_view mailto = lines[first - 1];
  require(mailto.starts_with("MAILTO="));
  if (!in.email.empty()) {
    for (const auto& address : base::split(mailto.substr(7), ",")) {
      require(!address.empty() && address.front() != '-');
    }
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    require(!line.empty() && (line.front() == '*' || (line.front() >= '0' && line.front() <= '9')));
    // Five fields, then the command as cron reads it back: every "%" the command holds
    // unescaped is written "\%" (cron ends a command at a bare "%"), nothing else changes.
    auto fields = base::fields(line);
    require(fields.size() >= 6);
    const std::string& command = in.entries[i - first].command;
    std::size_t escaped = 0, run = 0;
    for (char c : command) {
      if (c == '%' && run % 2 == 0) ++escaped;
      run = c == '\\' ? run + 1 : 0;
    }
    require(line.size() > command.size() + escaped);
    const std::string_view tail =
        std::string_view(line).substr(line.size() - command.size() - escaped);
    std::string read_back;
    run = 0;
    for (char c : tail) {
      require(c != '%' || run % 2 == 1);  // no bare "%" left for cron to cut the command at
      if (c == '%' && run % 2 == 1) read_back.pop_back();
      run = c == '\\' ? run + 1 : 0;
      read_back += c;
    }
    require(read_back == command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    passwd(rest);
  } else {
    cron(rest);
  }
  return 0;
}
