// Both sides of the fileop exchange: Run in the agent, ChildMain in the child.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/spawn.h"
#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;

namespace {

constexpr auto kRunLimit = std::chrono::minutes(10);
constexpr int kMinUID = 1000;
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Runs the child as the account and returns the reason it failed: empty when it ran and exited 0.
std::string spawn(const base::Context& ctx, const std::string& exe, const Login& who,
                  const std::string& home, const std::string& input, execx::Collected& c) {
  execx::Spawn spec;
  spec.Path = exe;
  spec.Argv = {exe, "fileop", home};
  spec.Env = {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8"};
  spec.Dir = home;
  spec.UID = who.UID;
  spec.GID = who.GID;
  spec.Groups = who.Groups;
  spec.ResetIgnoredSignals = true;
  // The child runs as the account, which may send it signals or start processes in its name:
  // whatever it starts, in its group or not, ends with it (its own PID namespace), its answer is
  // read up to a bound, and once it has exited its pipes are read only for a short while.
  spec.NewPIDNamespace = true;
  auto ran = execx::RunPiped(ctx, std::move(spec),
                             {.Input = input,
                              .KillGroupOnExit = true,
                              .OutputLimit = static_cast<std::size_t>(kAnswerLimit),
                              .DrainAfterExit = kDrainAfterExit},
                             c);
  if (!ran) return ran.error().message();
  return c.Status.ok() ? std::string() : c.Status.error().message();
}

}  // namespace

namespace internal {

Result<Request> decodeRequest(std::string_view text) {
  // The first JSON value of the text counts; what follows it is not read.
  Request req;
  QM_CHECK(json::decode_first(text, req));
  return req;
}

}  // namespace internal

Result<Login> LoginOf(const std::string& user, std::int64_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error::os("look up user", user, rc);
    break;
  }
  if (found == nullptr) {
    return Error(base::errc::not_found, fmt::format("user {}: unknown user", user));
  }
  if (static_cast<std::int64_t>(pw.pw_uid) != uid) {
    return Error(fmt::format("user {} has uid {}, not {}", user, pw.pw_uid, uid));
  }
  // A group number beside the uid need not be the account's: its own group is its entry's.
  if (pw.pw_gid == 0) return Error(fmt::format("user {} has group 0", user));
  Login who{.UID = static_cast<int>(pw.pw_uid), .GID = static_cast<int>(pw.pw_gid)};
  int n = 32;
  for (;;) {
    who.Groups.resize(static_cast<std::size_t>(n));
    const int want = n;
    if (::getgrouplist(user.c_str(), pw.pw_gid, who.Groups.data(), &n) >= 0) break;
    // n now holds the count needed; a count that does not grow would never end the loop.
    if (n <= want) n = want * 2;
    if (n > 65536) return Error(fmt::format("user {}: too many groups", user));
  }
  who.Groups.resize(static_cast<std::size_t>(n));
  return who;
}

base::Partial<Response> Run(const base::Context& ctx, const Login& who, const std::string& home,
                            const Request& req) {
  if (who.UID < kMinUID) {
    return {Response{}, Error(fmt::format("refusing file operation as system uid {}", who.UID))};
  }
  if (who.GID <= 0) {
    return {Response{}, Error(fmt::format("refusing file operation as group {}", who.GID))};
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {Response{}, Error::os("readlink", "/proc/self/exe", errno)};
  std::string exe(buf, static_cast<std::size_t>(n));
  std::string input = json::encode(req);
  base::Context run_ctx = ctx.with_timeout(kRunLimit);
  execx::Collected c;
  if (std::string failure = spawn(run_ctx, exe, who, home, input, c); !failure.empty()) {
    return {Response{}, Error(fmt::format("fileop: {}: {}", failure, base::trim_space(c.Stderr)))};
  }
  Response resp;
  if (auto r = json::decode(c.Stdout, resp); !r) {
    return {Response{}, Error("fileop: bad response: " + r.error().message(), r.error())};
  }
  if (!resp.Error.empty()) {
    std::string text = resp.Error;
    return {std::move(resp), Error(std::move(text))};
  }
  return {std::move(resp), base::ok()};
}

void ChildMain(const std::string& home, std::istream& in, std::ostream& out) {
  Response resp;
  if (::geteuid() == 0) {
    resp.Error = "fileop must not run as root";
  } else {
    // The account owns this process: before anything is read, it must not be able to attach to
    // it (ptrace) or reach into its memory and make it answer whatever it likes.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // At most the request limit; a longer request is cut there and fails to decode.
    std::string data;
    char buf[65536];
    while (in && static_cast<std::int64_t>(data.size()) < kRequestLimit) {
      std::size_t want =
          std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(kRequestLimit) - data.size());
      in.read(buf, static_cast<std::streamsize>(want));
      data.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    auto req = internal::decodeRequest(data);
    if (!req) {
      resp.Error = "bad request: " + req.error().message();
    } else {
      auto done = Do(home, *req);
      resp = std::move(done.value);
      if (done.error) resp.Error = done.error->message();
    }
  }
  out << json::encode(resp) << '\n';
  out.flush();
}

}  // namespace quillmar::files
