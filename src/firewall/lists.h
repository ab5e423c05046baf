// The downloaded lists the firewall drops traffic from: block lists and per-country address
// lists, each cached as one file and read into prefixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json.h"
#include "base/time.h"
#include "firewall/config.h"

namespace quillmar::firewall {

// Where the cached copies live.
inline constexpr std::string_view kListsDir = "/var/lib/quillmar/firewall/lists";
// The per-country zone-list service.
inline constexpr std::string_view kCountryListBase = "https://www.ipdeny.com";
// Bytes a download may bring at most.
inline constexpr std::size_t kListCap = 20971520;

// The state of one list after the last render.
struct ListInfo {
  std::string key{};
  std::int64_t entries = 0;
  base::Time updated_at{};
  std::string error{};
  bool operator==(const ListInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListInfo, (), (key, entries, updated_at, error))
constexpr auto json_options(const ListInfo*) {
  return std::array{json::Opt{"error", json::omitempty}};
}

namespace internal {

// One downloadable list.
struct ListSource {
  std::string key;
  std::string url;
  std::int64_t max = 0;  // prefixes read at most; 0 or less: all
  std::chrono::seconds maxAge{0};
  int family = 0;  // 0 any, 4 IPv4 only, 6 IPv6 only

  // The prefixes of a copy's content.
  std::vector<Prefix> parse(std::string_view content) const;
};

struct Sources {
  std::vector<ListSource> block, deny, allow;
};

// The lists the settings name: enabled block lists, then the denied and the allowed countries
// (an IPv4 and an IPv6 list each).
Sources sources(const Config& cfg, std::string_view country_base = kCountryListBase);

// The prefixes of a list's content: per line, the first field before ";" or "#", when it parses;
// at most cap of them (cap 0 or less: all), those the filter refuses left out. Reading stops at a
// line of 1 MiB or more.
std::vector<Prefix> parseList(std::string_view content, std::int64_t cap,
                              const std::function<bool(const Prefix&)>& keep = nullptr);

}  // namespace internal
}  // namespace quillmar::firewall
