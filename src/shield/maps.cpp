#include "shield/maps.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/strings.h"
#include "shield/store.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kMaxMapFile = std::size_t{256} << 20;

struct Coded {
  std::string key;
  char code;
};

// Every key written is an address or a host name in lower case: nothing in it can end a map
// line or a directive early, so the files the daemon writes need no test of the web server's
// configuration before a reload.
bool safeKey(std::string_view key) {
  if (key.empty() || key.size() > 253) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '_' || c == ':' || c == '*';
    if (!ok) return false;
  }
  return true;
}

// The lines of a map in both forms: "key code" and nginx's "key code;".
void renderLines(const std::vector<Coded>& lines, std::string& plain, std::string& nginx) {
  plain.assign(kMapHeader);
  nginx.assign(kMapHeader);
  std::size_t need = kMapHeader.size();
  for (const Coded& c : lines) need += c.key.size() + 4;
  plain.reserve(need);
  nginx.reserve(need + lines.size());
  for (const Coded& c : lines) {
    if (!safeKey(c.key)) continue;
    for (std::string* out : {&plain, &nginx}) {
      *out += c.key;
      *out += ' ';
      *out += c.code;
    }
    plain += '\n';
    nginx += ";\n";
  }
}

std::uint64_t mix(std::uint64_t h, std::string_view s) {
  // FNV-1a, one byte at a time: run only when the store changed.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return (h ^ 0xff) * 0x100000001b3ull;
}

// Replaces a map file atomically. The maps are made again from the state at every start, so
// they are not flushed to the disk: a crash loses nothing the next start does not write anew.
base::Result<void> writeMap(const std::string& path, const char* name, std::string_view bytes) {
  sys::WriteOptions opts;
  opts.mode = 0644;
  opts.tmp_prefix = std::string(".") + name + ".tmp";
  opts.fsync = [](int) { return 0; };
  return sys::WriteAtomic(path, bytes, opts);
}

std::string path(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

}  // namespace

std::vector<std::string> UniqSorted(std::vector<std::string> names) {
  for (std::string& n : names) {
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

MapContents RenderMaps(const Store& store, base::Time now,
                       const std::vector<std::string>& always_passed) {
  // The store hands its addresses over in the order of their texts.
  std::vector<Coded> ips;
  store.EachIP([&](const IPEntry& e) {
    if (!(e.until > now)) return;
    if (e.state == "passed") {
      ips.push_back({e.ip, 'p'});
    } else if (e.state == "challenge" || e.state == "tarpit") {
      ips.push_back({e.ip, 'c'});
    }
  });
  const auto by_key = [](const Coded& a, const Coded& b) { return a.key < b.key; };
  std::vector<Coded> extra;
  for (const std::string& a : always_passed) {
    auto it = std::lower_bound(ips.begin(), ips.end(), a,
                               [](const Coded& c, const std::string& k) { return c.key < k; });
    if (it == ips.end() || it->key != a) extra.push_back({a, 'p'});
  }
  if (!extra.empty()) {
    std::sort(extra.begin(), extra.end(), by_key);
    extra.erase(std::unique(extra.begin(), extra.end(),
                            [](const Coded& a, const Coded& b) { return a.key == b.key; }),
                extra.end());
    const auto mid = static_cast<std::ptrdiff_t>(ips.size());
    ips.insert(ips.end(), extra.begin(), extra.end());
    std::inplace_merge(ips.begin(), ips.begin() + mid, ips.end(), by_key);
  }
  std::vector<std::string> names;
  for (const SiteEntry& s : store.Sites()) {
    if (!(s.until > now)) continue;
    names.insert(names.end(), s.names.begin(), s.names.end());
  }
  std::vector<Coded> sites;
  for (std::string& n : UniqSorted(std::move(names))) sites.push_back({std::move(n), 'c'});
  std::vector<Coded> wl;
  for (const WhitelistEntry& w : store.Whitelist()) wl.push_back({w.domain, '1'});
  std::sort(wl.begin(), wl.end(), by_key);

  MapContents out;
  renderLines(ips, out[0], out[3]);
  renderLines(wl, out[1], out[4]);
  renderLines(sites, out[2], out[5]);
  return out;
}

NginxView ViewOf(const MapContents& contents) {
  NginxView v;
  v.site_checks = contents[5].size() > kMapHeader.size();
  std::string_view rest = std::string_view(contents[3]).substr(kMapHeader.size());
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // "address code;"
    if (line.size() < 4) continue;
    const std::uint64_t h = mix(0xcbf29ce484222325ull, line.substr(0, line.size() - 3));
    (line[line.size() - 2] == 'p' ? v.passed : v.checked).push_back(h);
  }
  std::sort(v.checked.begin(), v.checked.end());
  std::sort(v.passed.begin(), v.passed.end());
  v.names = mix(mix(0xcbf29ce484222325ull, contents[4]), contents[5]);
  return v;
}

bool NeedsReload(const NginxView& loaded, const NginxView& now) {
  if (loaded.names != now.names) return true;
  auto in = [](const std::vector<std::uint64_t>& v, std::uint64_t h) {
    return std::binary_search(v.begin(), v.end(), h);
  };
  for (const std::uint64_t h : now.checked) {
    if (!in(loaded.checked, h)) return true;
  }
  for (const std::uint64_t h : now.passed) {
    if ((now.site_checks || in(loaded.checked, h)) && !in(loaded.passed, h)) return true;
  }
  return false;
}

base::Partial<bool> WriteMaps(const MapContents& contents, const std::string& dir) {
  bool nginx = false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string p = path(dir, kMapFiles[i]);
    auto old = sys::ReadFile(p, kMaxMapFile);
    if (old && *old == contents[i]) continue;
    if (auto r = writeMap(p, kMapFiles[i], contents[i]); !r) return {nginx, std::move(r).error()};
    if (i >= 3) nginx = true;
  }
  return nginx;
}

base::Result<void> EnsureMaps(const std::string& dir) {
  for (const char* name : kMapFiles) {
    const std::string p = path(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) continue;
    QM_CHECK(WriteAtomicFile(p, kMapHeader, 0644));
  }
  return base::ok();
}

}  // namespace quillmar::shield
