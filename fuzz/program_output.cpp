// The output of programs that an account's files steer, as the agent reads it: wp-cli's plugin
// and theme lists (the site's PHP prints what it likes), the git status script's records (names,
// remotes and messages are the account's), yara's match lines (file names are the account's),
// clamd's answer to a stream scan (the answer names what the account uploaded), and the /proc
// files of a node sample, and restic's JSON (ls of a snapshot, snapshot lists, restore sizes,
// backup summaries; file names are the account's). The first byte picks the reader; the rest is
// the output.
//
// Properties: never a crash; wp-cli items never include must-use plugins or drop-ins and read
// back from JSON; a git record per record separator, the remote never shows what stood before
// the "@" of a URL's user part, and a status's last line is one line; a yara hit names a rule of
// yara's identifier alphabet and an absolute path on one line, both as the line had them; clamd's
// answer reads as clean only when it ends in OK, and a FOUND answer never reads as clean; a node
// sample counts no more web connections than the TCP tables have lines and a CPU share of 0 to 100;
// restic's listing of a folder holds only its children, each named by one path element (never "",
// "." or ".." or with a "/"), only for a snapshot of the account, however the lines are split;
// sizes read or are refused, never wrapped (none below zero); a summary's snapshot id is of the id
// rule; the home found in a snapshot is one of the two the account may have.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "backup/internal.h"
#include "base/context.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "gitrepo/gitrepo.h"
#include "malware/clamd.h"
#include "malware/malware.h"
#include "metrics/metrics.h"
#include "property.h"
#include "sys/sys.h"
#include "wp/wp.h"

using namespace quillmar;

namespace {

void wpItems(std::string_view out) {
  auto items = wp::ParseItems(out);
  QM_FUZZ_CHECK(json::encode(items) == json::encode(wp::ParseItems(out)));
  for (const auto& it : items) QM_FUZZ_CHECK(it.status != "must-use" && it.status != "dropin");
  fuzz::RoundTrips(items);
}

void gitStatus(std::string_view out) {
  auto infos = gitrepo::internal::parseStatus(out);
  const auto records = base::split(out, "\x1e");
  QM_FUZZ_CHECK(infos.size() == records.size() - 1);
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const auto& info = infos[i];
    QM_FUZZ_CHECK(info.Path.find('\n') == std::string::npos);
    const auto lines = base::split(records[i + 1], "\n");
    if (info.State == "ok" && lines.size() >= 4 && !info.Remote.empty()) {
      // A URL with a user part keeps only its scheme and "***" before the first "@".
      const std::string& sent = lines[3];
      auto scheme = sent.find("://");
      auto at = sent.find('@');
      auto slash = scheme == std::string::npos ? std::string::npos : sent.find('/', scheme + 3);
      bool lower = scheme != std::string::npos && scheme > 0;
      for (std::size_t k = 0; lower && k < scheme; ++k) lower = sent[k] >= 'a' && sent[k] <= 'z';
      if (lower && at != std::string::npos && at > scheme + 3 && at < slash) {
        QM_FUZZ_CHECK(info.Remote == sent.substr(0, scheme + 3) + "***@" + sent.substr(at + 1));
      }
    }
    fuzz::RoundTrips(info);
  }
  const std::string last = gitrepo::internal::lastLine(out, base::Error("git failed"));
  QM_FUZZ_CHECK(!last.empty() && last.find('\n') == std::string::npos);
}

void yaraLines(std::string_view out) {
  for (const auto& line : base::split(out, "\n")) {
    auto hit = malware::ParseYaraLine(line);
    if (!hit) continue;
    QM_FUZZ_CHECK(!hit->Rule.empty() && hit->Rule.size() <= 128);
    QM_FUZZ_CHECK(!(hit->Rule[0] >= '0' && hit->Rule[0] <= '9'));
    for (char c : hit->Rule) {
      QM_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_');
    }
    QM_FUZZ_CHECK(hit->Path.starts_with("/") && hit->Path.find('\n') == std::string::npos);
    QM_FUZZ_CHECK(line.starts_with(hit->Rule));
    QM_FUZZ_CHECK(line.find(hit->Path) != std::string::npos);
  }
  (void)malware::ParseAsctime(out);
}

// A clamd that answers a stream scan with the given bytes, on a socket of this process.
class FakeClamd {
 public:
  FakeClamd() {
    path_ = "/tmp/quillmar-fuzz-clamd-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      std::perror("fake clamd");
      std::abort();
    }
  }
  ~FakeClamd() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Scans one byte; the fake reads the whole request and writes answer.
  base::Result<std::string> Scan(std::string_view answer) {
    std::thread server([&] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // "zINSTREAM\0", one chunk of one byte, the end chunk.
      std::size_t want = 10 + 4 + 1 + 4;
      char buf[64];
      while (want > 0) {
        ssize_t r = ::recv(c, buf, std::min(want, sizeof buf), 0);
        if (r <= 0) break;
        want -= static_cast<std::size_t>(r);
      }
      std::string_view left = answer;
      while (!left.empty()) {
        ssize_t w = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(w));
      }
      ::close(c);
    });
    auto res = malware::ClamScan(path_, "x");
    server.join();
    return res;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string_view trimmed(std::string_view s) {
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

void clamdAnswer(std::string_view answer) {
  static FakeClamd clamd;
  auto res = clamd.Scan(answer);
  const std::string_view said = trimmed(answer.substr(0, 65536 + 512));
  if (!res.ok()) return;
  if (res->empty()) {
    QM_FUZZ_CHECK(said.ends_with("OK"));
    QM_FUZZ_CHECK(!said.ends_with(" FOUND"));
  } else {
    QM_FUZZ_CHECK(said.ends_with(" FOUND"));
    // The name clamd gave, or the stand-in for a detection it named with blanks alone.
    QM_FUZZ_CHECK(said.find(*res) != std::string_view::npos || *res == "clamd-unnamed-signature");
  }
}

class NoRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override {
    return base::Error("no programs in the fuzz harness");
  }
};

class Files final : public metrics::Reader {
 public:
  std::map<std::string, std::string> files;
  base::Result<std::string> Read(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Error("no such file");
    return it->second;
  }
};

void procFiles(std::string_view out) {
  static const char* const kPaths[] = {"/proc/loadavg",
                                       "/proc/stat",
                                       "/proc/meminfo",
                                       "/proc/uptime",
                                       "/proc/net/tcp",
                                       "/proc/net/tcp6",
                                       "/proc/sys/kernel/osrelease"};
  Files fx;
  auto parts = base::split(out, "\x01");
  for (std::size_t i = 0; i < parts.size() && i < std::size(kPaths); ++i) {
    fx.files[kPaths[i]] = parts[i];
  }
  static NoRunner run;
  static sys::Env env(run);
  metrics::Collector c(env, {"/nonexistent-mount"}, fx);
  auto first = c.Collect();
  // An eighth part is /proc/stat a moment later.
  if (parts.size() > 7) fx.files["/proc/stat"] = parts[7];
  auto second = c.Collect();
  std::size_t lines = 0;
  for (const char* p : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto it = fx.files.find(p); it != fx.files.end())
      lines += base::split(it->second, "\n").size();
  }
  for (const auto* n : {&first, &second}) {
    QM_FUZZ_CHECK(n->http_conns >= 0 && static_cast<std::size_t>(n->http_conns) <= lines);
    QM_FUZZ_CHECK(n->cpu_count >= 0);
  }
  QM_FUZZ_CHECK(second.cpu_percent >= 0 && second.cpu_percent <= 100);
}

// A single path element as restic names a file: what a listing's names must be.
bool oneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "ls --json" of a snapshot as the browse reads it, out arriving piece bytes at a time.
void resticLs(std::string_view out, const std::string& rel, std::size_t piece) {
  base::Context run = base::Context::background().with_cancel();
  backup::internal::LsReader reader("alice", rel, run);
  for (std::string_view left = out; !left.empty() && !reader.Stopped();) {
    const std::size_t n = std::min(piece, left.size());
    reader.Write(left.substr(0, n));
    left.remove_prefix(n);
  }
  const bool not_owned = reader.NotOwned();
  const auto res = reader.Finish();
  if (not_owned || !reader.SawSnapshot()) QM_FUZZ_CHECK(res.entries.empty());
  QM_FUZZ_CHECK(res.entries.size() <= backup::kBrowseMax);
  QM_FUZZ_CHECK(!res.truncated || res.entries.size() == backup::kBrowseMax);
  for (const auto& e : res.entries) {
    QM_FUZZ_CHECK(oneElement(e.name));
    QM_FUZZ_CHECK(e.size >= 0);
    if (!e.mtime.empty()) QM_FUZZ_CHECK(e.mtime.size() == 20 && e.mtime.ends_with('Z'));
  }
  // However restic's lines come, the folder reads the same.
  if (piece != SIZE_MAX && !reader.Stopped()) {
    base::Context again = base::Context::background().with_cancel();
    backup::internal::LsReader whole("alice", rel, again);
    whole.Write(out);
    QM_FUZZ_CHECK(json::encode(whole.Finish()) == json::encode(res));
  }
}

void resticOutput(std::string_view in) {
  if (in.empty()) return;
  const auto pick = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  const std::size_t piece = (pick >> 3) == 0 ? SIZE_MAX : (pick >> 3);
  switch (pick % 5) {
    case 0:
      resticLs(in, "", piece);
      break;
    case 1:
      resticLs(in, "public_html", piece);
      break;
    case 2:
      for (const auto& s : backup::internal::decodeSnapshots(in)) {
        const std::string home = backup::internal::homeIn("alice", s);
        QM_FUZZ_CHECK(home == "/home/alice" ||
                      home == backup::internal::stageDirs("alice").stage + "/homedir");
        fuzz::RoundTrips(backup::internal::point(s));
      }
      break;
    case 3:
      if (auto total = backup::internal::restoreSize(in)) QM_FUZZ_CHECK(*total >= 0);
      break;
    default: {
      auto res = backup::internal::snapshotResult(in, "incremental", 0);
      if (res.snapshot) QM_FUZZ_CHECK(backup::internal::validSnapshotID(*res.snapshot));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      wpItems(out);
      break;
    case 1:
      gitStatus(out);
      break;
    case 2:
      yaraLines(out);
      break;
    case 3:
      clamdAnswer(out);
      break;
    case 4:
      procFiles(out);
      break;
    default:
      resticOutput(out);
  }
  return 0;
}
