// Language runtimes (Node.js, Python, Ruby) installed from upstream builds under
// /opt/quillmar/runtimes/LANG/SERIES: the upstream catalogue, installation with staging,
// verification, an interpreter check and an atomic swap, listing and removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "execx/execx.h"
#include "fetch/fetch.h"
#include "sys/sys.h"

namespace quillmar::runtimes {

// One upstream release.
struct Release {
  std::string lang;
  std::string series;
  std::string version;
  std::string lts;   // Node.js: the long-term-support code name
  std::string date;  // as the feed gives it
  std::string url;   // the .tar.gz for 64-bit x86 Linux
  std::string sha256;
  // Where the digest is looked up when sha256 is empty: a checksum list or an attestation file.
  // Not part of the JSON form.
  std::string sums_url;
};
BOOST_DESCRIBE_STRUCT(Release, (), (lang, series, version, lts, date, url, sha256))
constexpr auto json_options(const Release*) {
  return std::array{json::Opt{"lts", json::omitempty}, json::Opt{"date", json::omitempty},
                    json::Opt{"sha256", json::omitempty}};
}

// An installed runtime: the marker file's record.
struct Installed {
  std::string lang;
  std::string series;
  std::string version;
  base::Time installed_at;
  std::string sha256;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(Installed, (), (lang, series, version, installed_at, sha256, url))
constexpr auto json_options(const Installed*) {
  return std::array{json::Opt{"sha256", json::omitempty}, json::Opt{"url", json::omitempty}};
}

// The languages, in the order they are walked: nodejs, python, ruby.
const std::vector<std::string>& Languages();
bool KnownLanguage(std::string_view lang);

// "unknown language %q" or "invalid %s version %q"; the lowest offered series is not checked.
base::Result<void> ValidSeries(std::string_view lang, std::string_view series);

// Where the upstream feeds live.
struct Feeds {
  // The Node.js distribution base; index.json and the v<VERSION>/ folders lie below it.
  std::string node_dist = "https://nodejs.org/dist";
  // python-build-standalone's latest-release file (tag and asset_url_prefix).
  std::string python_latest =
      "https://raw.githubusercontent.com/astral-sh/python-build-standalone/latest-release/"
      "latest-release.json";
  // The JSON listing of the releases of the repository publishing prebuilt Ruby builds.
  std::string ruby_releases =
      "https://api.github.com/repos/spinel-coop/rv-ruby/releases?per_page=100";
};

// Who uses the runtimes: the applications live elsewhere.
class Usage {
 public:
  virtual ~Usage() = default;
  // The account user names whose applications use a runtime series.
  virtual std::vector<std::string> UsersOf(std::string_view lang,
                                           std::string_view series) const = 0;
};

// A node where no application uses any runtime.
const Usage& NoUsage();

class Manager {
 public:
  explicit Manager(const sys::Env& env, const Usage& usage = NoUsage())
      : Env(env), usage_(&usage) {}

  // The command runner and file environment.
  const sys::Env& Env;

  // Settings; the defaults are the production ones.
  std::string Root = "/opt/quillmar/runtimes";
  Feeds Feed{};
  fetch::Transport Transport{};
  // The unprivileged user (and group) that ldd and the interpreter check run as.
  int SandboxUID = 65534;

  // The newest release of each offered series, newest series first. Reads the feed anew.
  base::Result<std::vector<Release>> Catalog(const base::Context& ctx, std::string_view lang) const;
  // Installs (or upgrades) the newest release of a series; the live directory changes only by an
  // atomic exchange after the new one proved to run.
  base::Result<Installed> Install(const base::Context& ctx, std::string_view lang,
                                  std::string_view series) const;
  // Removes a series; refused while the usage names accounts. A series not installed is removed.
  base::Result<void> Uninstall(std::string_view lang, std::string_view series) const;
  // The installed runtimes of a language, or of all when lang is empty.
  std::vector<Installed> List(std::string_view lang) const;
  // The same, refused for a language that is not offered ("unknown language "LANG"").
  base::Result<std::vector<Installed>> ListKnown(std::string_view lang) const;

  // Steps of Install, reachable for tests.
  void ensurePackages(const base::Context& ctx, const std::vector<std::string>& packages) const;
  void ensureSharedLibs(const base::Context& ctx, const std::string& program) const;
  std::string providePackage(const base::Context& ctx, std::string_view library) const;
  base::Result<std::vector<Release>> feed(const base::Context& ctx, std::string_view lang) const;
  base::Result<std::string> checksum(const base::Context& ctx, const Release& r) const;

 private:
  fetch::Client client() const;
  execx::Cmd sandboxed(const std::string& program, std::vector<std::string> args) const;

  const Usage* usage_;
};

namespace internal {

// -1, 0 or 1; each dot-separated part counts by the integer at its start (0 when none).
int cmpVersion(std::string_view a, std::string_view b);
std::vector<Release> latestPerSeries(std::string_view lang, std::vector<Release> releases);

// Feed parsers: the releases in feed order.
base::Result<std::vector<Release>> parseNodeIndex(std::string_view dist_base,
                                                  std::string_view json);
base::Result<std::vector<Release>> parseRubyListing(std::string_view json);
std::vector<Release> parsePythonSums(std::string_view prefix, std::string_view sums);
// The digest of file in an attestation file (JSON lines) or a checksum list.
base::Result<std::string> digestFromAttestation(std::string_view file, std::string_view jsonl);
base::Result<std::string> digestFromSums(std::string_view file, std::string_view sums_url,
                                         std::string_view sums);

// The library names that ldd reports "=> not found" for.
std::vector<std::string> parseLddMissing(std::string_view ldd_stdout);
// The package named by dnf's "provides" output, or empty.
std::string parseProvides(std::string_view dnf_stdout);
base::Error runtimeRunError(std::string_view lang, std::string_view version,
                            const base::Error& err);
std::string randHex();

struct Limits {
  std::int64_t max_download = 419430400;  // 400 MiB
  std::int64_t max_members = 300000;
  std::int64_t max_file_bytes = 3221225472;  // 3 GiB
};

// Downloads an https URL (redirects to https only, at most 5) to a new file; returns the SHA-256.
base::Result<std::string> download(const base::Context& ctx, const fetch::Transport& transport,
                                   std::string_view url, const std::string& path,
                                   const Limits& limits = {});
// Unpacks a .tar.gz into a new directory without its top directory. Every member is created
// beneath the directory: no path, link or chain of links places anything outside it.
base::Result<void> extract(const std::string& archive, const std::string& dir,
                           const Limits& limits = {});
// A member's path below the target: empty to skip, "../" for a name that climbs.
std::string stripTop(std::string_view name);

}  // namespace internal
}  // namespace quillmar::runtimes
