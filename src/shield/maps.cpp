#include "shield/maps.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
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

// One line of a map in both forms: "key code" and nginx's "key code;" (none for a key that may
// not be written).
void addLine(std::string_view key, char code, std::string& plain, std::string& nginx) {
  if (!safeKey(key)) return;
  for (std::string* out : {&plain, &nginx}) {
    *out += key;
    *out += ' ';
    *out += code;
  }
  plain += '\n';
  nginx += ";\n";
}

// The lines of a map in both forms.
void renderLines(const std::vector<Coded>& lines, std::string& plain, std::string& nginx) {
  plain.assign(kMapHeader);
  nginx.assign(kMapHeader);
  std::size_t need = kMapHeader.size();
  for (const Coded& c : lines) need += c.key.size() + 4;
  plain.reserve(need);
  nginx.reserve(need + lines.size());
  for (const Coded& c : lines) addLine(c.key, c.code, plain, nginx);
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

// The stamp of the regular file at path; none for anything else or when it cannot be looked at.
std::optional<MapStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return MapStamp{.dev = st.st_dev,
                  .ino = st.st_ino,
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .mtime_ns = ns(st.st_mtim),
                  .ctime_ns = ns(st.st_ctim)};
}

void remember(MapsWritten& w, std::size_t i, const std::string& path, const std::string& content) {
  w.stamps[i] = stampOf(path);
  w.contents[i] = w.stamps[i] ? content : std::string();
}

// Replaces a map file by exchanging a new file for it, then removing the old one: readers see the
// old or the new content, as with a rename over it. A rename over a file makes ext4 start writing
// the new file's data out (its guard against empty files after a crash), which the maps, made
// again at every start, do not need. Where the exchange cannot be made, the new file is renamed
// over the old one.
base::Result<void> swapMap(const std::string& path, const char* name, std::string_view bytes) {
  const std::string tmp_prefix = sys::DirOf(path) + "/." + name + ".tmp";
  std::string tmp;
  base::unique_fd fd;
  for (int tries = 0;; ++tries) {
    tmp = tmp_prefix + std::to_string(::arc4random());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) break;
    if (errno != EEXIST || tries == 100) return base::Error::os("open", tmp, errno);
  }
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return base::Error::os(op, tmp, err);
  };
  if (auto w = base::write_all(fd.get(), bytes, tmp); !w) {
    ::unlink(tmp.c_str());
    return std::move(w).error();
  }
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());  // the old content
    return base::ok();
  }
  if (auto r = sys::Rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return base::ok();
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

namespace {

// The code the address maps give an entry's state: 'p', 'c', or none.
char codeOf(std::string_view state) {
  if (state == "passed") return 'p';
  if (state == "challenge" || state == "tarpit") return 'c';
  return 0;
}

// The six files' contents from the address entries that each_ip hands to its callback, in the order
// of their texts, as (address, code, until), and the store's sites and whitelist.
template <class EachIP>
MapContents render(EachIP&& each_ip, const Store& store, base::Time now,
                   const std::vector<std::string>& always_passed) {
  MapContents out;
  // The addresses always passed are merged in, in the same order, where the entries give them no
  // code. The lines are written as the entries go by.
  std::vector<std::string> extra = always_passed;
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  std::string& plain = out[0];
  std::string& nginx = out[3];
  plain.assign(kMapHeader);
  nginx.assign(kMapHeader);
  std::size_t next = 0;
  each_ip([&](const std::string& ip, char code, base::Time until) {
    if (!(until > now)) code = 0;
    for (; next < extra.size() && extra[next] < ip; ++next) {
      addLine(extra[next], 'p', plain, nginx);
    }
    if (next < extra.size() && extra[next] == ip) {
      if (code == 0) code = 'p';
      ++next;
    }
    if (code != 0) addLine(ip, code, plain, nginx);
  });
  for (; next < extra.size(); ++next) addLine(extra[next], 'p', plain, nginx);
  const auto by_key = [](const Coded& a, const Coded& b) { return a.key < b.key; };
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

  renderLines(wl, out[1], out[4]);
  renderLines(sites, out[2], out[5]);
  return out;
}

// The code MapAddrs keeps for a state: the maps' code, or 'b' for a ban.
char trackedCode(std::string_view state) {
  return state == "ban" ? 'b' : codeOf(state);
}

}  // namespace

MapContents RenderMaps(const Store& store, base::Time now,
                       const std::vector<std::string>& always_passed) {
  return render(
      [&](const auto& fn) {
        store.EachIP([&](const IPEntry& e) { fn(e.ip, codeOf(e.state), e.until); });
      },
      store, now, always_passed);
}

void MapAddrs::Update(Store& store) {
  auto changes = store.TakeIPChanges();
  if (!changes) {
    addrs_.clear();
    store.EachIP([&](const IPEntry& e) {
      if (const char code = trackedCode(e.state); code != 0) {
        addrs_.push_back({e.ip, code, e.until});
      }
    });
    return;
  }
  std::sort(changes->begin(), changes->end());
  changes->erase(std::unique(changes->begin(), changes->end()), changes->end());
  const auto by_ip = [](const Addr& a, const std::string& ip) { return a.ip < ip; };
  for (const std::string& ip : *changes) {
    auto it = std::lower_bound(addrs_.begin(), addrs_.end(), ip, by_ip);
    const bool here = it != addrs_.end() && it->ip == ip;
    const auto e = store.FindIP(ip);
    const char code = e ? trackedCode(e->state) : 0;
    if (code == 0) {
      if (here) addrs_.erase(it);
    } else if (here) {
      *it = {ip, code, e->until};
    } else {
      addrs_.insert(it, {ip, code, e->until});
    }
  }
}

MapContents MapAddrs::Render(const Store& store, base::Time now,
                             const std::vector<std::string>& always_passed) const {
  return render(
      [&](const auto& fn) {
        for (const Addr& a : addrs_) fn(a.ip, a.code == 'b' ? '\0' : a.code, a.until);
      },
      store, now, always_passed);
}

std::vector<std::string> MapAddrs::Held(base::Time now) const {
  std::vector<std::string> out;
  for (const Addr& a : addrs_) {
    if (a.code == 'b' && a.until > now) out.push_back(a.ip);
  }
  return out;
}

std::optional<base::Time> MapAddrs::NextEnd(base::Time now) const {
  std::optional<base::Time> end;
  for (const Addr& a : addrs_) {
    if (a.until > now && (!end || a.until < *end)) end = a.until;
  }
  return end;
}

NginxView ViewOf(const MapContents& contents, const std::vector<std::string>& held) {
  NginxView v;
  for (const std::string& ip : held) v.held.push_back(mix(0xcbf29ce484222325ull, ip));
  std::sort(v.held.begin(), v.held.end());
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
  for (const std::uint64_t h : loaded.checked) {
    if (!in(now.checked, h) && !in(now.held, h)) return true;
  }
  if (now.site_checks) {
    for (const std::uint64_t h : now.passed) {
      if (!in(loaded.passed, h)) return true;
    }
    for (const std::uint64_t h : loaded.passed) {
      if (!in(now.passed, h) && !in(now.checked, h) && !in(now.held, h)) return true;
    }
  }
  return false;
}

base::Partial<bool> WriteMaps(const MapContents& contents, const std::string& dir,
                              MapsWritten* written) {
  bool nginx = false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string p = path(dir, kMapFiles[i]);
    // Whether the file is still the one last written, holding what was written into it.
    bool known = false;
    if (written != nullptr) {
      const auto now = stampOf(p);
      known = now && written->stamps[i] == now;
      if (!known) written->stamps[i].reset();
    }
    if (known) {
      if (written->contents[i] == contents[i]) continue;
    } else if (auto old = sys::ReadFile(p, kMaxMapFile); old && *old == contents[i]) {
      if (written != nullptr) remember(*written, i, p, contents[i]);
      continue;
    }
    // A file known as written is a regular file of the daemon's own: it is swapped for the new
    // one, which spares the file system the flush that a rename over a file starts.
    auto r = known ? swapMap(p, kMapFiles[i], contents[i]) : writeMap(p, kMapFiles[i], contents[i]);
    if (!r) return {nginx, std::move(r).error()};
    if (written != nullptr) remember(*written, i, p, contents[i]);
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
