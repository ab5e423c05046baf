// The self-update's checks of the job payload and of what the node answers: the input is
// NUL-separated fields: component, version, URL, SHA-256, the installed program's "version"
// output, and a signature text. No download leaves the process: every connection goes to a unix
// socket that does not exist.
//
// Properties: never a crash; a payload that gets as far as the download names a known component,
// a version of three dot-separated numbers (at most 4, 4 and 6 digits), 64 hexadecimal digits,
// and a URL inside the release base (host in any letter case) whose path ends in
// "/PKG-VERSION-linux-amd64.tar.gz", without query or fragment; version
// order is antisymmetric and reflexive.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "execx/execx.h"
#include "release/apply.h"
#include "release/release.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;

constexpr std::string_view kBase = "https://updates.quillmar.test/rel/";

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Answers "PROGRAM version" with the fuzzed text; every other program fails.
class VersionRunner final : public execx::Runner {
 public:
  std::string installed;
  execx::Outcome Run(const base::Context&, const execx::Cmd& cmd) override {
    if (cmd.Args == std::vector<std::string>{"version"})
      return execx::RunResult{.Stdout = installed};
    return base::Error("no programs in the fuzz harness");
  }
};

bool digits(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool documentedVersion(std::string_view v) {
  auto parts = base::split(v, ".");
  return parts.size() == 3 && digits(parts[0], 4) && digits(parts[1], 4) && digits(parts[2], 6);
}

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool refusedEarly(std::string_view msg) {
  for (std::string_view early :
       {"unknown component", "invalid version", "a SHA-256 from the signed manifest",
        "is not installed on this node", "the download URL does not name", "release: \""}) {
    if (msg.find(early) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VersionRunner run;
  static sys::Env env(run);
  // The work directory, removed when the replay ends.
  static const struct Work {
    std::string path = [] {
      char tmpl[] = "/tmp/quillmar-fuzz-release-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      return std::string(tmpl);
    }();
    ~Work() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } work_dir;
  const std::string& work = work_dir.path;

  std::vector<std::string> f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 5; ++i) {
    auto cut = in.find('\0');
    f.emplace_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  const std::string signature(in);
  release::ApplyPayload p{f[0], f[1], f[2], f[3]};
  run.installed = f[4];

  // Version order.
  require(release::Compare(f[1], f[1]) == 0);
  require(release::Compare(f[1], f[4]) == -release::Compare(f[4], f[1]));
  // Signature and URL checks on their own.
  (void)release::DecodeBase64(signature);
  (void)release::Verify(f[2], signature);
  if (release::Allowed(f[2], kBase).ok()) {
    require(base::to_lower_ascii(f[2]).starts_with("https://"));
  }

  // A wall clock fixed at 1700000000 seconds, for the unit name.
  struct FixedClock final : base::Clock {
    Steady::time_point now() const override { return Steady::time_point{}; }
    System::time_point wall() const override { return System::from_time_t(1700000000); }
    bool sleep(const base::Context& ctx, std::chrono::nanoseconds) const override {
      return !ctx.done();
    }
  };
  static const FixedClock kClock;
  release::ApplyDeps deps{.env = env, .agent_version = "1.0.0", .release_base = std::string(kBase)};
  deps.options.transport.unix_socket = "/nonexistent/quillmar-fuzz.sock";
  deps.work_dir = work;
  deps.log_dir = work;
  deps.clock = &kClock;
  auto r = release::Apply(base::Context::background(), deps, p);
  if (r.ok()) {
    // Nothing to do, or (never here) started.
    require(!r->started);
    return 0;
  }
  if (refusedEarly(r.error().message())) return 0;
  // Got as far as the download.
  const release::Component* comp = release::FindComponent(p.component);
  require(comp != nullptr);
  require(documentedVersion(p.version));
  require(hex64(p.sha256));
  auto url = base::parse_url(p.url);
  require(url.ok());
  require(base::to_lower_ascii(url->scheme) == "https" && !url->has_user);
  require(base::to_lower_ascii(url->hostname()) == "updates.quillmar.test");
  require(url->path.starts_with("/rel/") && url->path.find("..") == std::string::npos);
  const std::string archive = "/" + comp->pkg + "-" + p.version + "-linux-amd64.tar.gz";
  require(url->path.ends_with(archive) && p.url.ends_with(archive));
  require(url->raw_query.empty() && url->fragment.empty());
  return 0;
}
