// The account's crontab text, built from the controller's entries.
#include <algorithm>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "mail/mail.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::accounts {

namespace {

constexpr std::size_t kMaxCronCommand = 1000;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A number of at most four digits: no value overflows cron's own reading.
bool number(std::string_view s) {
  return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), isDigit);
}

// One item of a field: "*", "N" or "N-M", optionally followed by "/STEP".
bool validItem(std::string_view item) {
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    if (!number(item.substr(slash + 1))) return false;
    item = item.substr(0, slash);
  }
  if (item == "*") return true;
  if (auto dash = item.find('-'); dash != std::string_view::npos) {
    return number(item.substr(0, dash)) && number(item.substr(dash + 1));
  }
  return number(item);
}

// A comma-separated list of items, at most 64 bytes: numbers, steps, lists and ranges; no names
// and no @ shorthands.
bool validField(std::string_view f) {
  if (f.empty() || f.size() > 64) return false;
  for (const auto& item : base::split(f, ",")) {
    if (!validItem(item)) return false;
  }
  return true;
}

// A byte below the space (but tab) or DEL.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Cron hands MAILTO to sendmail as one argument: a comma-separated list of plain addresses,
// none of which may read as an option.
bool mailAddresses(std::string_view list) {
  for (const auto& address : base::split(list, ",")) {
    if (address.starts_with('-') || !mail::ValidAddress(address)) return false;
  }
  return true;
}

// The command as a crontab line must hold it for cron to run it unchanged. The node's cron
// (cronie) ends a command at a "%" (what follows is the job's standard input, each further "%" a
// line end) and reads "\%" as a "%", leaving every other backslash as it is: each "%" is written
// "\%". A "%" after an odd run of backslashes is already escaped as a crontab escapes it
// ("date +\%F", as commands are written for a crontab) and stays as it is; the shell reads "\%"
// outside quotes as "%" anyway, and a crontab line cannot hold the shell's "\%" (cron keeps both
// backslashes of "\\%" and ends the command at its "%").
std::string cronCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size() + 8);
  std::size_t backslashes = 0;
  for (char c : command) {
    if (c == '%' && backslashes % 2 == 0) out += '\\';
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> Crontab(const model::Account& acct, std::string_view email,
                                  const std::vector<CronEntry>& entries) {
  std::string tab = "# Managed by Quillmar. Edit cron jobs in the control panel.\n";
  if (acct.caged) tab += "SHELL=/usr/local/sbin/quillmar-cage-shell\n";
  if (email.empty()) {
    tab += "MAILTO=\"\"\n";
  } else {
    if (hasControl(email) || email.find_first_of(" \t\"'") != std::string_view::npos ||
        !mailAddresses(email)) {
      return base::Error("invalid cron email");
    }
    tab += fmt::format("MAILTO={}\n", email);
  }
  for (const auto& e : entries) {
    const auto fields = base::fields(e.schedule);
    if (fields.size() != 5) {
      return base::Error(
          fmt::format("cron schedule {} must have 5 fields", base::quote(e.schedule)));
    }
    for (const auto& f : fields) {
      if (!validField(f)) return base::Error(fmt::format("invalid cron field {}", base::quote(f)));
    }
    if (hasControl(e.command) || base::trim_space(e.command).empty() ||
        e.command.size() > kMaxCronCommand) {
      return base::Error("invalid cron command");
    }
    tab += base::join(fields, " ") + " " + cronCommand(e.command) + "\n";
  }
  return tab;
}

base::Result<void> SetCrontab(const base::Context& ctx, const sys::Env& env,
                              const model::Account& acct, std::string_view email,
                              const std::vector<CronEntry>& entries) {
  auto tab = QM_TRY(Crontab(acct, email, entries));
  auto run =
      env.Run.Run(ctx, {.Name = "crontab", .Args = {"-u", acct.username, "-"}, .Stdin = tab});
  if (!run.ok()) return std::move(*run.error);
  return base::ok();
}

}  // namespace quillmar::accounts
