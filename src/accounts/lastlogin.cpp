// HOME/.lastlogin: the newest 100 logins of the account's owner, address and time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ctime>

#include "accounts/accounts.h"
#include "accounts/handles.h"
#include "base/fd.h"
#include "base/strings.h"
#include "sys/beneath.h"
#include "validate/validate.h"

namespace quillmar::accounts {

namespace {

constexpr std::size_t kMaxRead = 1 << 20;
constexpr std::size_t kKeepLines = 100;
constexpr const char* kLastLogin = ".lastlogin";

// "2025-03-01 14:05:09 +0100" in the zone of that offset.
std::string formatTime(base::Time at, std::chrono::seconds offset) {
  // Shifting the seconds first lets gmtime_r yield the wall clock of that offset without asking
  // the host's zone: 13:05:09 UTC plus 3600 gives 14:05:09.
  const std::time_t t = static_cast<std::time_t>(at.unix_seconds() + offset.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const long off = static_cast<long>(offset.count());
  // The sign is printed separately, so the division works on a positive number: -5400 seconds is
  // 90 minutes, printed as "-0130".
  const long mins = (off < 0 ? -off : off) / 60;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     off < 0 ? '-' : '+', mins / 60, mins % 60);
}

}  // namespace

base::Result<void> WriteLastLogin(const std::string& home, std::int64_t uid, std::int64_t gid,
                                  std::string_view ip, base::Time at) {
  const std::time_t t = static_cast<std::time_t>(at.unix_seconds());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The offset is the host's at the moment of the login, so summer time is that of the login and
  // not of today.
  return WriteLastLogin(home, uid, gid, ip, at, std::chrono::seconds(tm.tm_gmtoff));
}

base::Result<void> WriteLastLogin(const std::string& home, std::int64_t uid, std::int64_t gid,
                                  std::string_view ip, base::Time at,
                                  std::chrono::seconds zone_offset) {
  // The text goes into the file as it is, so nothing but an address may pass.
  if (!validate::IsIP(ip)) return base::Error(fmt::format("invalid IP {}", base::quote(ip)));
  base::unique_fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) return base::wrap("open home", base::Error::from_errno(errno));
  const sys::Beneath dir(std::move(home_fd), home);
  // A negative gid asks for the home's own group. Should the stat fail, a gid of -1 makes fchown
  // leave the group alone.
  if (gid < 0) {
    if (auto st = internal::statOf(dir.Fd())) gid = st->st_gid;
  }

  // Opened without O_TRUNC, because the old lines are read first.
  base::unique_fd fd(sys::OpenBeneath(dir.Fd(), kLastLogin, O_RDWR | O_CREAT | O_NOFOLLOW, 0600,
                                      sys::Links::Refuse));
  if (!fd) return base::wrap(fmt::format("open {}", kLastLogin), base::Error::from_errno(errno));
  struct stat st = QM_TRY(internal::statOf(fd.get()));
  // With a second hard link, the truncate, chown and chmod below would hit a file that also has a
  // name elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Error(".lastlogin is not a plain file; remove it");
  }

  std::string old(kMaxRead, '\0');
  std::size_t got = 0;
  while (got < old.size()) {
    ssize_t n = ::pread(fd.get(), old.data() + got, old.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  old.resize(got);
  std::vector<std::string> lines;
  // Blank lines are dropped, so they don't count towards kKeepLines.
  for (const auto& line : base::split(base::trim_space(old), "\n")) {
    if (std::string l = base::trim_space(line); !l.empty()) lines.push_back(std::move(l));
  }
  lines.push_back(fmt::format("{} # {}", ip, formatTime(at, zone_offset)));
  // The new login is already in the list: 100 old lines make 101, from is 1 and the oldest goes.
  // The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t from = lines.size() > kKeepLines ? lines.size() - kKeepLines : 0;
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";

  // Comes only once the whole new text is in memory; without it, a shorter text would leave the
  // old tail behind.
  if (::ftruncate(fd.get(), 0) != 0) return base::Error::os("truncate", kLastLogin, errno);
  // A write may take only part of the text; the next one goes on at off.
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::pwrite(fd.get(), text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::os("write", kLastLogin, errno);
    off += static_cast<std::size_t>(n);
  }
  if (uid > 0) {
    // A process that is not root usually may not change owners, so a failure counts only for root.
    if (::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 &&
        ::geteuid() == 0) {
      return base::Error::os("chown", kLastLogin, errno);
    }
  }
  // The mode given to open applies only to a file it creates; this covers one that was there
  // before.
  if (::fchmod(fd.get(), 0600) != 0) return base::Error::os("chmod", kLastLogin, errno);
  return base::ok();
}

}  // namespace quillmar::accounts
