// DNS zones in the one record shape that crosses both ways: the controller's account manifest
// carries them to the layout writer, and the migration's zone reader turns zone files back into
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace quillmar::pkgacct {

// One record of a DNS zone. As the zone reader gives it: the absolute lower-case owner with its
// trailing dot, the upper-case type, the TTL in seconds and the data in its normal form.
struct Record {
  std::string name{};
  std::string type{};
  std::int64_t ttl = 0;  // seconds
  std::string content{};

  bool operator==(const Record&) const = default;
};
BOOST_DESCRIBE_STRUCT(Record, (), (name, type, ttl, content))

// A DNS zone and its records.
struct Zone {
  std::string zone{};
  std::vector<Record> records{};

  bool operator==(const Zone&) const = default;
};
BOOST_DESCRIBE_STRUCT(Zone, (), (zone, records))

}  // namespace quillmar::pkgacct
