/*
 * Finds, installs, lists and removes language runtimes kept as Root/<language>/<series>. Each
 * publisher's feed is parsed into a common list of releases, which is then cut down to the newest
 * version of each supported series. An install looks up the checksum, downloads, compares, unpacks
 * into a hidden directory beside the final one, runs the interpreter as an unprivileged user, and
 * only then renames the result into place. The directory tree is the record of what is installed,
 * with a small JSON file in each runtime for the details. The parsers do no I/O, so they can be
 * tested with plain text.
 */
#include "runtimes/runtimes.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "release/release.h"
#include "sys/files.h"

namespace quillmar::runtimes {
namespace {

using namespace std::chrono_literals;

// One supported language. series is the pattern a series name must match, lowest the oldest series
// offered, and packages the system packages wanted before an install. The pattern and lowest are
// separate checks: ValidSeries accepts "3.8" for python, but latestPerSeries drops it as below
// "3.9".
struct Language {
  std::string name;
  const RE2* series;
  std::string lowest;
  std::vector<std::string> packages;
  std::string interpreter;  // below bin/
};

// Allocated once and never freed, so the pointers handed out by findLanguage stay valid until the
// program ends, even while static objects are being destroyed. A new language also needs an entry
// in Languages() and a branch in Manager::feed.
const std::vector<Language>& table() {
  static const auto* t = new std::vector<Language>{
      {"nodejs", new RE2("^[1-9][0-9]$"), "18", {"libatomic"}, "node"},
      {"python", new RE2("^3\\.[0-9]{1,2}$"), "3.9", {}, "python3"},
      {"ruby", new RE2("^[3-9]\\.[0-9]$"), "3.1", {}, "ruby"},
  };
  return *t;
}

const Language* findLanguage(std::string_view lang) {
  for (const auto& l : table()) {
    if (l.name == lang) return &l;
  }
  return nullptr;
}

base::Error unknownLanguage(std::string_view lang) {
  return base::Error(fmt::format("unknown language {}", base::quote(lang)));
}

// The first two numbers of a three-number version, joined by ".".
std::string minorSeries(const std::string& version) {
  // The input must have at least two parts, or parts[1] is out of range. The callers pass versions
  // that have matched a three-number pattern: "3.12.7" gives "3.12".
  auto parts = base::split(version, ".");
  return parts[0] + "." + parts[1];
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. from must not be empty, or the loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Feed records: only the keys read are declared.
struct NodeEntry {
  std::string version;
  std::string date;
  std::vector<std::string> files;
  // The Node.js index holds either false or a code name here, so the type is left open and
  // parseNodeIndex takes the value only when it is a string.
  boost::json::value lts;
};
// The macro lists the members for Boost.Describe, by name. A new field has to be added here as
// well as in the struct, and its name has to equal the JSON key.
BOOST_DESCRIBE_STRUCT(NodeEntry, (), (version, date, files, lts))

struct PythonLatest {
  std::string tag;
  std::string asset_url_prefix;
};
BOOST_DESCRIBE_STRUCT(PythonLatest, (), (tag, asset_url_prefix))

struct RubyAsset {
  std::string name;
  std::string browser_download_url;
  std::string digest;
};
BOOST_DESCRIBE_STRUCT(RubyAsset, (), (name, browser_download_url, digest))

struct RubyRelease {
  bool draft = false;
  bool prerelease = false;
  std::string published_at;
  std::vector<RubyAsset> assets;
};
BOOST_DESCRIBE_STRUCT(RubyRelease, (), (draft, prerelease, published_at, assets))

struct Envelope {
  // Base64 text that holds another JSON document, the Statement with the digests.
  std::string payload;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (payload))
struct AttestationLine {
  Envelope dsseEnvelope;
};
BOOST_DESCRIBE_STRUCT(AttestationLine, (), (dsseEnvelope))
struct Subject {
  std::string name;
  std::map<std::string, std::string> digest;
};
BOOST_DESCRIBE_STRUCT(Subject, (), (name, digest))
struct Statement {
  std::vector<Subject> subject;
};
BOOST_DESCRIBE_STRUCT(Statement, (), (subject))

bool isHex64(std::string_view s) {
  return s.size() == 64;
}

// Reads an optional sign and the digits after it, and ignores the rest: "10-rc1" gives 10, "x"
// gives 0.
int64_t leadingInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so n cannot overflow. 9223372036854775808 is one too large, so
    // its last digit is left out and the result is 922337203685477580. As n stays within
    // INT64_MAX, negating it is fine too.
    if (n > (INT64_MAX - (s[i] - '0')) / 10) break;  // the digits that fit
    n = n * 10 + (s[i] - '0');
  }
  if (i == start) return 0;
  return neg ? -n : n;
}

// Uses lstat, so a symbolic link counts as present even if its target is missing. A failed lookup
// of whatever kind counts as absent.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A path that does not exist is no error, as std::filesystem::remove_all then simply removes
// nothing.
base::Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Error::os("unlinkat", path, ec.value());
  return base::ok();
}

execx::Cmd command(std::string name, std::vector<std::string> args,
                   std::chrono::nanoseconds timeout) {
  execx::Cmd c;
  c.Name = std::move(name);
  c.Args = std::move(args);
  c.Timeout = timeout;
  return c;
}

}  // namespace

const std::vector<std::string>& Languages() {
  // These names must match those in table(). List passes them to ValidSeries, and a name unknown
  // there would hide its runtimes.
  static const std::vector<std::string> names{"nodejs", "python", "ruby"};
  return names;
}

bool KnownLanguage(std::string_view lang) {
  return findLanguage(lang) != nullptr;
}

// The patterns admit digits and a dot but no slash or leading dot, so an accepted series is a
// single directory name. Install and Uninstall check this before building paths, and List uses it
// to pass over hidden working directories.
base::Result<void> ValidSeries(std::string_view lang, std::string_view series) {
  const Language* l = findLanguage(lang);
  if (l == nullptr) return unknownLanguage(lang);
  if (!RE2::FullMatch(series, *l->series)) {
    return base::Error(fmt::format("invalid {} version {}", lang, base::quote(series)));
  }
  return base::ok();
}

namespace internal {

// Compares part by part as numbers, so "3.9" is below "3.10", where a comparison of text would say
// the opposite. A missing part counts as 0, which makes "1.0" equal to "1.0.0".
int cmpVersion(std::string_view a, std::string_view b) {
  auto pa = base::split(a, ".");
  auto pb = base::split(b, ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? leadingInt(pa[i]) : 0;
    int64_t y = i < pb.size() ? leadingInt(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Keeps the highest version of each supported series and sorts the series from newest to oldest.
// Fed 22.9.0 and 22.11.0, it keeps 22.11.0, since 11 is more than 9. Of two equal versions the one
// met first stays. An unknown language gives an empty list.
std::vector<Release> latestPerSeries(std::string_view lang, std::vector<Release> releases) {
  const Language* l = findLanguage(lang);
  std::vector<Release> best;  // one per series, in the order first met
  for (auto& r : releases) {
    r.lang = std::string(lang);
    // The null test must come first, as the other two conditions read through l.
    if (l == nullptr || !RE2::FullMatch(r.series, *l->series) ||
        cmpVersion(r.series, l->lowest) < 0) {
      continue;
    }
    auto it = std::find_if(best.begin(), best.end(),
                           [&](const Release& b) { return b.series == r.series; });
    if (it == best.end()) {
      best.push_back(std::move(r));
    } else if (cmpVersion(r.version, it->version) > 0) {
      *it = std::move(r);
    }
  }
  std::stable_sort(best.begin(), best.end(), [](const Release& a, const Release& b) {
    return cmpVersion(a.series, b.series) > 0;
  });
  return best;
}

// Turns Node.js index entries into releases. "v22.11.0" gives series "22" and a URL ending in
// "/v22.11.0/node-v22.11.0-linux-x64.tar.gz". The index has no digests, so sha256 stays empty and
// sums_url tells checksum() where to look. Broken JSON fails the whole call, while unsuitable
// entries are just skipped.
base::Result<std::vector<Release>> parseNodeIndex(std::string_view dist_base,
                                                  std::string_view json_text) {
  static const RE2 version_re("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  auto entries = QM_TRY(json::decode_as<std::vector<NodeEntry>>(json_text));
  std::string base(dist_base);
  while (base.ends_with('/')) base.pop_back();
  std::vector<Release> out;
  for (auto& e : entries) {
    std::string version = e.version;
    if (version.starts_with('v')) version.erase(0, 1);
    if (!RE2::FullMatch(version, version_re)) continue;
    // Releases without a build for this platform are left out here, before they could be picked as
    // the newest of their series.
    if (std::find(e.files.begin(), e.files.end(), "linux-x64") == e.files.end()) continue;
    Release r;
    r.series = version.substr(0, version.find('.'));
    r.version = version;
    if (e.lts.is_string()) r.lts = std::string(e.lts.as_string());
    r.date = e.date;
    const std::string folder = fmt::format("{}/v{}", base, version);
    r.url = fmt::format("{}/node-v{}-linux-x64.tar.gz", folder, version);
    r.sums_url = folder + "/SHASUMS256.txt";
    out.push_back(std::move(r));
  }
  return out;
}

// The checksum list doubles as the catalogue: each matching line gives the version, the build date
// and the digest at once. checksum() therefore needs no further request for Python.
std::vector<Release> parsePythonSums(std::string_view prefix, std::string_view sums) {
  static const RE2 file_re(
      "^cpython-([0-9]+\\.[0-9]+\\.[0-9]+)\\+([0-9]{8})-x86_64-unknown-linux-gnu-install_only\\."
      "tar\\.gz$");
  std::vector<Release> out;
  for (const auto& line : base::split(sums, "\n")) {
    auto f = base::fields(line);
    std::string version, date;
    // The list also names builds for other platforms and variants. The pattern picks the one kind
    // wanted and captures version and date on the way.
    if (f.size() != 2 || f[0].size() != 64 || !RE2::FullMatch(f[1], file_re, &version, &date)) {
      continue;
    }
    Release r;
    r.series = minorSeries(version);
    r.version = version;
    r.date = date;
    // The file name has a "+" between version and date. It is written as %2B in the URL, since
    // some servers read a bare "+" as a space.
    r.url = std::string(prefix) + "/" + replaceAll(f[1], "+", "%2B");
    r.sha256 = base::to_lower_ascii(f[0]);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<Release>> parseRubyListing(std::string_view json_text) {
  static const RE2 asset_re("^ruby-([0-9]+\\.[0-9]+\\.[0-9]+)\\.x86_64_linux\\.tar\\.gz$");
  auto listing = QM_TRY(json::decode_as<std::vector<RubyRelease>>(json_text));
  // A version can appear in more than one release. The first one in the listing wins.
  std::set<std::string> taken;
  std::vector<Release> out;
  for (const auto& rel : listing) {
    if (rel.draft || rel.prerelease) continue;
    std::string attestation;
    // A separate pass over the assets, because the attestation may be listed after the archives
    // that need it.
    for (const auto& a : rel.assets) {
      if (a.name.ends_with(".intoto.jsonl")) attestation = a.browser_download_url;
    }
    for (const auto& a : rel.assets) {
      std::string version;
      if (!RE2::FullMatch(a.name, asset_re, &version)) continue;
      // The URL is checked before the version is marked as taken, so an entry with an unusable URL
      // leaves room for the same version later in the listing.
      if (taken.contains(version) || !fetch::CheckURL(a.browser_download_url).ok()) continue;
      taken.insert(version);
      Release r;
      r.series = minorSeries(version);
      r.version = version;
      r.date = rel.published_at.substr(0, std::min<size_t>(10, rel.published_at.size()));
      r.url = a.browser_download_url;
      // The prefix "sha256:" has 7 characters and the digest 64. With another form, sha256 stays
      // empty and checksum() turns to the attestation, if the release has one.
      if (a.digest.starts_with("sha256:") && a.digest.size() == 7 + 64) {
        r.sha256 = base::to_lower_ascii(a.digest.substr(7));
      }
      r.sums_url = attestation;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Each line is a JSON document of its own, with a base64 payload that holds a second document
// listing file names and digests. Lines that do not decode are passed over, so one odd line does
// not hide a good one after it. The first subject with the wanted name and a SHA-256 digest gives
// the result.
base::Result<std::string> digestFromAttestation(std::string_view file, std::string_view jsonl) {
  for (const auto& line : base::split(jsonl, "\n")) {
    auto env = json::decode_as<AttestationLine>(line);
    if (!env || env->dsseEnvelope.payload.empty()) continue;
    auto payload = release::DecodeBase64(env->dsseEnvelope.payload);
    if (!payload) continue;
    auto st = json::decode_as<Statement>(*payload);
    if (!st) continue;
    for (const auto& s : st->subject) {
      auto it = s.digest.find("sha256");
      if (s.name == file && it != s.digest.end() && isHex64(it->second)) {
        return base::to_lower_ascii(it->second);
      }
    }
  }
  return base::Error(fmt::format("{} is not listed in the release attestation", file));
}

base::Result<std::string> digestFromSums(std::string_view file, std::string_view sums_url,
                                         std::string_view sums) {
  for (const auto& line : base::split(sums, "\n")) {
    auto f = base::fields(line);
    if (f.size() == 2 && f[1] == file && isHex64(f[0])) return base::to_lower_ascii(f[0]);
  }
  return base::Error(fmt::format("{} is not listed in {}", file, sums_url));
}

// Picks library names out of ldd output: a line "libatomic.so.1 => not found" gives
// "libatomic.so.1". Libraries that were found have a path after the arrow and are skipped.
std::vector<std::string> parseLddMissing(std::string_view out) {
  std::vector<std::string> libs;
  for (const auto& line : base::split(out, "\n")) {
    if (line.find("=> not found") == std::string::npos) continue;
    auto f = base::fields(line);
    if (!f.empty()) libs.push_back(f[0]);
  }
  return libs;
}

std::string parseProvides(std::string_view out) {
  for (const auto& line : base::split(out, "\n")) {
    auto sep = line.find(" : ", 1);
    if (sep == std::string::npos) continue;
    std::string name = base::trim_space(std::string_view(line).substr(0, sep));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) continue;
    auto dash = name.find('-', 1);
    // Detail lines such as "Repo : baseos" also contain the separator. They have no dash in the
    // name part and are passed over here.
    if (dash == std::string::npos) continue;
    return name.substr(0, dash);
  }
  return "";
}

// Turns the loader's complaint into advice. From "...shared libraries: libatomic.so.1: cannot
// open..." it takes the text up to the colon and names that library with the dnf commands to find
// it. Other failures keep their own text and carry err as the cause.
base::Error runtimeRunError(std::string_view lang, std::string_view version,
                            const base::Error& err) {
  static constexpr std::string_view kMarker = "error while loading shared libraries: ";
  const std::string& text = err.message();
  if (auto at = text.find(kMarker); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + kMarker.size());
    std::string_view lib = rest.substr(0, rest.find_first_of(" \t\n:"));
    if (!lib.empty()) {
      return base::Error(fmt::format(
          "{} {} does not run on this server: missing system library {}. Install the package that "
          "provides it: dnf -q provides '*/{}' then dnf install -y <package>",
          lang, version, lib, lib));
    }
  }
  return base::Error(fmt::format("{} {} does not run on this server: {}", lang, version, text),
                     err);
}

// Six random bytes give 12 hex digits, which keep the working names of separate installs and
// removals apart.
std::string randHex() {
  auto b = base::random_bytes(6);
  // The secure random source failing leaves nothing safe to name files with.
  if (!b.ok()) std::abort();
  return base::hex_encode(*b);
}

}  // namespace internal

using namespace internal;

fetch::Client Manager::client() const {
  return fetch::Client(fetch::ClientOptions{Transport, std::chrono::minutes(3), 10, false});
}

// Builds a command line of the form setpriv --no-new-privs -- env -i program args. The "--" ends
// setpriv's own options, so nothing after it is taken as one. The timeout is left at zero here,
// and both callers set their own before running the command.
execx::Cmd Manager::sandboxed(const std::string& program, std::vector<std::string> args) const {
  // An unprivileged user that can gain nothing by exec, with an empty environment.
  std::vector<std::string> argv{"--no-new-privs", "--", "env", "-i", program};
  argv.insert(argv.end(), args.begin(), args.end());
  execx::Cmd c = command("setpriv", std::move(argv), 0s);
  c.UID = SandboxUID;
  return c;
}

// Fetches and parses the publisher's listing, unfiltered. Catalog is the caller that reduces it to
// supported series.
base::Result<std::vector<Release>> Manager::feed(const base::Context& ctx,
                                                 std::string_view lang) const {
  fetch::Client c = client();
  if (lang == "nodejs") {
    std::string index = QM_TRY(c.Get(ctx, Feed.node_dist + "/index.json", 8388608));
    return parseNodeIndex(Feed.node_dist, index);
  }
  if (lang == "python") {
    std::string latest_text = QM_TRY(c.Get(ctx, Feed.python_latest, 1048576));
    auto latest = QM_TRY(json::decode_as<PythonLatest>(latest_text));
    static const RE2 tag_re("^[0-9]{8}$");
    // Both values come out of the downloaded JSON, and the prefix is about to be used for another
    // request and for the archive URLs. They are checked first, so an unexpected document stops
    // here.
    if (!RE2::FullMatch(latest.tag, tag_re) || !fetch::CheckURL(latest.asset_url_prefix).ok()) {
      return base::Error("unexpected latest-release.json");
    }
    std::string sums = QM_TRY(c.Get(ctx, latest.asset_url_prefix + "/SHA256SUMS", 4194304));
    return parsePythonSums(latest.asset_url_prefix, sums);
  }
  if (lang == "ruby") {
    std::string listing = QM_TRY(c.Get(ctx, Feed.ruby_releases, 16777216));
    return parseRubyListing(listing);
  }
  // Catalog has already refused unknown names, so this is reached only for a language that is in
  // table() but has no branch above.
  return unknownLanguage(lang);
}

base::Result<std::vector<Release>> Manager::Catalog(const base::Context& ctx,
                                                    std::string_view lang) const {
  if (!KnownLanguage(lang)) return unknownLanguage(lang);
  auto releases = feed(ctx, lang);
  if (!releases) return base::wrap(fmt::format("{} releases", lang), std::move(releases).error());
  return latestPerSeries(lang, std::move(*releases));
}

// Takes the digest from the release when the feed had one. Otherwise it fetches sums_url and looks
// the archive up by file name. With neither, the install fails, as there would be nothing to
// compare the download with.
base::Result<std::string> Manager::checksum(const base::Context& ctx, const Release& r) const {
  if (!r.sha256.empty()) return r.sha256;
  if (r.sums_url.empty()) return base::Error("the publisher provides no checksum for this release");
  std::string sums = QM_TRY(client().Get(ctx, r.sums_url, 8388608));
  // The lists use plain file names, so the last part of the URL is taken and %2B turned back into
  // "+", undoing what parsePythonSums does.
  std::string file = replaceAll(r.url.substr(r.url.rfind('/') + 1), "%2B", "+");
  // The ending tells the two formats apart: Ruby attestations are JSON lines, Node.js publishes a
  // plain list of digests and names.
  if (std::string_view(r.sums_url).ends_with(".jsonl")) return digestFromAttestation(file, sums);
  return digestFromSums(file, r.sums_url, sums);
}

// Best effort, so nothing is returned. If a package cannot be installed, the trial run in Install
// is what fails and reports it.
void Manager::ensurePackages(const base::Context& ctx,
                             const std::vector<std::string>& packages) const {
  if (packages.empty()) return;
  // Tells a system without a working rpm from one that lacks the package. Without this, each query
  // would fail and each package would look missing.
  if (!Env.Run.Run(ctx, command("rpm", {"--version"}, 10s)).ok()) return;
  std::vector<std::string> missing;
  for (const auto& p : packages) {
    if (!Env.Run.Run(ctx, command("rpm", {"-q", p}, 10s)).ok()) missing.push_back(p);
  }
  if (missing.empty()) return;
  std::vector<std::string> args{"install", "-y", "--quiet"};
  args.insert(args.end(), missing.begin(), missing.end());
  (void)Env.Run.Run(ctx, command("dnf", std::move(args), 10min));
}

std::string Manager::providePackage(const base::Context& ctx, std::string_view library) const {
  auto out =
      Env.Run.Run(ctx, command("dnf", {"-q", "provides", "*/" + std::string(library)}, 2min));
  if (!out.ok()) return "";
  return parseProvides(out.value.Stdout);
}

// Runs ldd on the unpacked interpreter and tries to install a package for each missing library.
// Failures are ignored, because the trial run that follows decides.
void Manager::ensureSharedLibs(const base::Context& ctx, const std::string& program) const {
  // ldd may start the program's own loader, so it runs under the same restrictions as the program.
  execx::Cmd ldd = sandboxed("/usr/bin/ldd", {program});
  ldd.Timeout = 20s;
  auto out = Env.Run.Run(ctx, ldd);
  if (!out.ok()) return;
  auto libs = parseLddMissing(out.value.Stdout);
  // Bounds the time spent: a lookup may take 2 minutes and an install 10, so six libraries can
  // already take 72 minutes.
  if (libs.size() > 6) libs.resize(6);
  for (const auto& lib : libs) {
    std::string pkg = providePackage(ctx, lib);
    if (!pkg.empty())
      (void)Env.Run.Run(ctx, command("dnf", {"install", "-y", "--quiet", pkg}, 10min));
  }
}

// Installs the newest version of a series or replaces the one in place. Until the final rename the
// work goes on in hidden names beside the live directory, so a failure leaves a running runtime as
// it was.
base::Result<Installed> Manager::Install(const base::Context& ctx, std::string_view lang,
                                         std::string_view series) const {
  QM_CHECK(ValidSeries(lang, series));
  // The pointer cannot be null here, since ValidSeries has just refused unknown languages.
  const Language& l = *findLanguage(lang);
  ensurePackages(ctx, l.packages);

  auto catalog = QM_TRY(Catalog(ctx, lang));
  auto rel = std::find_if(catalog.begin(), catalog.end(),
                          [&](const Release& r) { return r.series == series; });
  if (rel == catalog.end()) {
    return base::Error(fmt::format("{} {} is not available upstream", lang, series));
  }
  // Fetched before the archive, so a release without a usable checksum fails before the large
  // download starts.
  const std::string expected = QM_TRY(checksum(ctx, *rel));

  const std::string lang_dir = Root + "/" + std::string(lang);
  QM_CHECK(sys::MkdirAll(lang_dir, 0755, 0755));
  (void)::chmod(Root.c_str(), 0755);
  const std::string hex = randHex();
  const std::string archive = lang_dir + "/.download-" + hex;
  // In the same directory as live, because a rename cannot cross file systems. The leading dot
  // keeps an unfinished tree out of List, as ValidSeries refuses such a name.
  const std::string staged = fmt::format("{}/.new-{}-{}", lang_dir, series, hex);
  const std::string live = lang_dir + "/" + std::string(series);
  // Runs on each return from here on, success included. What staged holds by then varies: an
  // unfinished tree after a failure, the previous runtime after an exchange, or nothing after a
  // first install. Errors are ignored, since a missing path is normal.
  auto cleanup = base::defer([&] {
    ::unlink(archive.c_str());
    std::error_code ec;
    std::filesystem::remove_all(staged, ec);
  });

  const std::string actual = QM_TRY(download(ctx, Transport, rel->url, archive));
  // Compared before unpacking, so an archive with the wrong digest is not even opened. Both sides
  // must be in the same letter case, which is why the parsers convert their digests to lower case.
  if (actual != expected) {
    return base::Error(
        fmt::format("checksum mismatch for {}: got {}, expected {}", rel->url, actual, expected));
  }
  if (auto e = extract(archive, staged); !e) return base::wrap("extract", std::move(e).error());

  // Adds the plain "python" name if the archive lacks it. The link text is relative, so it still
  // holds after staged has been renamed to live.
  if (lang == "python" && !lexists(staged + "/bin/python")) {
    (void)::symlink("python3", (staged + "/bin/python").c_str());
  }
  const std::string program = staged + "/bin/" + l.interpreter;
  struct stat st {};
  // stat follows links, so an interpreter that is a link to a versioned file passes if that file
  // exists and has an execute bit.
  if (::stat(program.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) {
    return base::Error(fmt::format("the archive has no {}", l.interpreter));
  }

  Installed marker;
  marker.lang = std::string(lang);
  marker.series = std::string(series);
  marker.version = rel->version;
  marker.installed_at = base::Time::now();
  marker.sha256 = actual;
  marker.url = rel->url;
  // Written before the swap, so the runtime already has its record when it appears under its
  // series name.
  QM_TRY(
      Env.WriteFile(staged + "/.quillmar-runtime.json", json::encode(marker, {true, "  "}), 0644));

  // Readable for the unprivileged user that runs the checks below.
  if (::chmod(staged.c_str(), 0755) != 0) return base::Error::os("chmod", staged, errno);
  ensureSharedLibs(ctx, program);
  execx::Cmd check = sandboxed(program, {"--version"});
  check.Timeout = 30s;
  // The trial run comes last before the swap: an interpreter that cannot even print its version
  // does not replace a working one.
  if (auto out = Env.Run.Run(ctx, check); !out.ok()) {
    return runtimeRunError(lang, rel->version, *out.error);
  }

  // The swap: an exchange when a runtime is live, so the series path never goes missing.
  if (lexists(live)) {
    // Both paths must exist for an exchange. If live vanishes after the test above, the call fails
    // and staged is cleaned up.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0) {
      return base::Error(fmt::format("rename {} {}: {}", staged, live, base::errno_text(errno)));
    }
    // staged now holds the previous runtime; the cleanup removes it.
  } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Error(fmt::format("rename {} {}: {}", staged, live, base::errno_text(errno)));
  }
  return marker;
}

// A Usage that reports no users, so Uninstall is not held back. The object is static, and the
// reference stays good for the rest of the program.
const Usage& NoUsage() {
  struct None final : Usage {
    std::vector<std::string> UsersOf(std::string_view, std::string_view) const override {
      return {};
    }
  };
  static const None none;
  return none;
}

// Removes a runtime unless applications still use it. One that is not installed counts as success,
// so a repeated call does no harm.
base::Result<void> Manager::Uninstall(std::string_view lang, std::string_view series) const {
  QM_CHECK(ValidSeries(lang, series));
  if (auto users = usage_->UsersOf(lang, series); !users.empty()) {
    // Sorted so that the message does not depend on the order in which UsersOf returns the names.
    std::sort(users.begin(), users.end());
    return base::Error(
        fmt::format("{} {} is used by applications of: {}", lang, series, base::join(users, ", ")));
  }
  const std::string lang_dir = Root + "/" + std::string(lang);
  const std::string live = lang_dir + "/" + std::string(series);
  if (!lexists(live)) return base::ok();
  const std::string doomed = fmt::format("{}/.del-{}-{}", lang_dir, series, randHex());
  // The rename takes the series path away in one step, where deleting in place would leave a
  // half-empty runtime visible. If the removal then fails, the error is returned, but the remains
  // have a hidden name that List skips.
  QM_CHECK(sys::Rename(live, doomed));
  return removeAll(doomed);
}

// Unlike List, this reports an unknown language as an error instead of returning an empty list. An
// empty name means all languages in both.
base::Result<std::vector<Installed>> Manager::ListKnown(std::string_view lang) const {
  if (!lang.empty() && !KnownLanguage(lang)) return unknownLanguage(lang);
  return List(lang);
}

std::vector<Installed> Manager::List(std::string_view lang) const {
  std::vector<std::string> langs =
      lang.empty() ? Languages() : std::vector<std::string>{std::string(lang)};
  std::vector<Installed> out;
  for (const auto& l : langs) {
    const std::string dir = Root + "/" + l;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    // A language with nothing installed may have no directory yet, so a failed opendir adds no
    // entries and is not an error.
    if (!d) continue;
    std::vector<Installed> found;
    while (dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in d_type, so the type is looked up there. lstat keeps the
      // rule the same as for DT_DIR: a symbolic link to a directory does not count.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir || !ValidSeries(l, name).ok()) continue;
      Installed rec;
      auto text = sys::ReadFile(dir + "/" + name + "/.quillmar-runtime.json", sys::kTextFileCap);
      if (!text || !json::decode(*text, rec).ok()) {
        // Decoding may have filled some fields before it failed, so the record is reset. The
        // runtime is still listed, with its series standing in for the unknown version.
        rec = Installed{};
        rec.version = name;
      }
      // Set after decoding, so the path decides language and series whatever the JSON file says.
      rec.lang = l;
      rec.series = name;
      found.push_back(std::move(rec));
    }
    std::sort(found.begin(), found.end(), [](const Installed& a, const Installed& b) {
      return cmpVersion(a.series, b.series) > 0;
    });
    out.insert(out.end(), found.begin(), found.end());
  }
  // The stable sort orders by language and keeps the newest-first order of the series within each
  // one.
  std::stable_sort(out.begin(), out.end(),
                   [](const Installed& a, const Installed& b) { return a.lang < b.lang; });
  return out;
}

}  // namespace quillmar::runtimes
