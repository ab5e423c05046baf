// Spam learning from mailboxes: the Sieve scripts that spool a message moved into or out of
// Junk, and the run that hands the spool to the filter's training.
//
// The spool is writable by every mail user, so each entry is opened first (never following a
// link, never blocking on a pipe) and only then judged, on the open descriptor: a regular file
// with a single link, or it is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/fd.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "sys/files.h"

namespace quillmar::mail {

using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxLearnMessage = 10u << 20;
constexpr int kPerRun = 500;
constexpr size_t kMaxSpool = 5000;

constexpr std::string_view kReportSpam =
    "require [\"vnd.dovecot.pipe\", \"copy\", \"imapsieve\"];\n"
    "pipe :copy \"quillmar-learn\" [\"spam\"];\n";
constexpr std::string_view kReportHam =
    "require [\"vnd.dovecot.pipe\", \"copy\", \"imapsieve\", \"environment\", \"variables\"];\n"
    "if environment :matches \"imap.mailbox\" \"*\" {\n"
    "  set \"mailbox\" \"${1}\";\n"
    "}\n"
    "if string \"${mailbox}\" [\"Trash\", \"Junk\"] {\n"
    "  stop;\n"
    "}\n"
    "pipe :copy \"quillmar-learn\" [\"ham\"];\n";

std::string pipeProgram(const std::string& spool) {
  return "#!/bin/sh\n"
         "# Quillmar: queue a message for spam filter training (spam|ham).\n"
         "umask 077\n"
         "case \"$1\" in spam|ham) ;; *) exit 0 ;; esac\n"
         "f=\"" +
         spool +
         "/$1.$(date +%s).$$.$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')\"\n"
         "head -c 10485760 > \"$f.part\" && mv \"$f.part\" \"$f.eml\"\n"
         "exit 0\n";
}

// At most limit bytes of an open file.
Result<std::string> readAll(int fd, size_t limit, const std::string& path) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

Result<void> Manager::writeLearnScripts() const {
  const std::string& dir = Files.learn_scripts;
  QM_CHECK(sys::MkdirAll(dir, 0755));
  (void)::chmod(dir.c_str(), 0755);
  QM_CHECK(env_->WriteFile(dir + "/quillmar-learn", pipeProgram(Files.learn_spool), 0755));
  QM_CHECK(env_->WriteFile(dir + "/report-spam.sieve", kReportSpam, 0644));
  QM_CHECK(env_->WriteFile(dir + "/report-ham.sieve", kReportHam, 0644));
  for (const char* bin : {"/report-spam.svbin", "/report-ham.svbin"}) (void)env_->Remove(dir + bin);
  QM_CHECK(sys::MkdirAll(Files.learn_spool, 0733));
  if (::chmod(Files.learn_spool.c_str(), 01733) != 0)
    return Error::os("chmod", Files.learn_spool, errno);
  return base::ok();
}

Result<int> Manager::ProcessLearnSpool(const base::Context& ctx) const {
  if (!Installed()) return 0;
  base::unique_fd dir(
      ::open(Files.learn_spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  auto names = internal::listDir(dir.get());
  std::sort(names.begin(), names.end());
  const auto now = std::chrono::system_clock::now();
  int count = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const size_t remainder = names.size() - i;
    base::unique_fd fd(::openat(dir.get(), name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    auto remove = [&] { (void)::unlinkat(dir.get(), name.c_str(), 0); };
    if (name.ends_with(".part")) {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (now - mtime > std::chrono::hours(1)) remove();
      continue;
    }
    if (!name.ends_with(".eml") || remainder > kMaxSpool) {
      remove();
      continue;
    }
    if (count >= kPerRun) continue;
    const std::string kind = name.substr(0, name.find('.'));
    auto bytes = readAll(fd.get(), kMaxLearnMessage, Files.learn_spool + "/" + name);
    if (bytes && (kind == "spam" || kind == "ham")) {
      if (auto r = Learn(ctx, kind, *bytes); !r) {
        if (r.error().message().find("rspamd controller:") != std::string::npos)
          return std::move(r).error();
      }
      ++count;
    }
    remove();
  }
  return count;
}

}  // namespace quillmar::mail
