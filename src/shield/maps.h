// The six map files under /etc/quillmar-shield/maps that tell the web servers which clients to
// check or let pass, which sites are under a site-wide check and which hosts never see it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quillmar::shield {

class Store;

inline constexpr const char* kMapsDir = "/etc/quillmar-shield/maps";
inline constexpr std::string_view kMapHeader = "# Managed by quillmar-shield. Do not edit.\n";
// ip.map, wl.map, site.map (rewrite maps), ip.geo, wl.nginx, site.nginx (nginx includes).
inline constexpr std::array<const char*, 6> kMapFiles = {"ip.map", "wl.map",   "site.map",
                                                         "ip.geo", "wl.nginx", "site.nginx"};

using MapContents = std::array<std::string, 6>;

// The six files' contents for the store at now; always_passed addresses get "p" unless the
// store gives them a code.
MapContents RenderMaps(const Store& store, base::Time now,
                       const std::vector<std::string>& always_passed);

// The address entries of the maps (passed, challenge and tarpit), kept up to date from the store's
// changes, so that making the maps again after a change need not walk every stored entry.
// RenderMaps' contents. Used by one reader of the store's changes.
class MapAddrs {
 public:
  // Takes in the store's changes since the last update; every entry when they are not known.
  void Update(Store& store);
  // RenderMaps(store, now, always_passed) for the entries as last updated.
  MapContents Render(const Store& store, base::Time now,
                     const std::vector<std::string>& always_passed) const;
  // The banned addresses at now: the firewall drops them, whatever the maps say.
  std::vector<std::string> Held(base::Time now) const;
  // The earliest end after now of an entry (banned ones too): the maps say something else from
  // then on. None when no entry ends.
  std::optional<base::Time> NextEnd(base::Time now) const;

 private:
  struct Addr {
    std::string ip;
    char code;  // 'p', 'c', or 'b' (banned: no line)
    base::Time until;
  };
  std::vector<Addr> addrs_;  // in the order of the texts
};

// What nginx does with the three nginx files: the addresses it sends to the check and those it
// lets through (as hashes, sorted), and a digest of the site checks and the whitelist; with them
// the banned addresses, which never reach nginx.
struct NginxView {
  std::vector<std::uint64_t> checked, passed, held;
  std::uint64_t names = 0;
  bool site_checks = false;
  friend bool operator==(const NginxView&, const NginxView&) = default;
};
NginxView ViewOf(const MapContents& contents, const std::vector<std::string>& held = {});

// Whether nginx, having loaded the files of loaded, must be reloaded to act as now says: a new
// check; a check lifted (passed, run out, cleared); a pass begun or ended while sites are under a
// check (without one nginx lets every address through that it does not check); any change of the
// site checks or of the whitelist. Only what happens to a banned address changes nothing a client
// would see (the firewall drops it) and goes with the next reload.
bool NeedsReload(const NginxView& loaded, const NginxView& now);

// A map file as it was left: its inode, size and times.
struct MapStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const MapStamp&, const MapStamp&) = default;
};

// What a writer of the map files last left in them: each file's content with the stamp the file
// had then (none until it is known). A file whose stamp is still the same holds that content and
// is neither read back nor written for it; one that another hand changed, replaced or removed is
// read and written as without the memory.
struct MapsWritten {
  MapContents contents{};
  std::array<std::optional<MapStamp>, 6> stamps{};
};

// Writes the files whose content differs (atomically, 0644) into dir; returns whether one of the
// nginx files changed. The first write error stops the pass. With written, what it remembers
// spares the reading of unchanged files, and it is kept up to date.
base::Partial<bool> WriteMaps(const MapContents& contents, const std::string& dir = kMapsDir,
                              MapsWritten* written = nullptr);

// Creates every missing map file with the header alone.
base::Result<void> EnsureMaps(const std::string& dir = kMapsDir);

// The texts lower-cased, without empty ones and duplicates, sorted.
std::vector<std::string> UniqSorted(std::vector<std::string> names);

}  // namespace quillmar::shield
