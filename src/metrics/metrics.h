// One sample of the node's health, read from /proc and file-system statistics.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/sys.h"

namespace quillmar::metrics {

// One measured file system.
struct Disk {
  std::string mount{};
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // blocks reserved for root count as used
  std::uint64_t inodes_total = 0;
  std::uint64_t inodes_used = 0;
};
BOOST_DESCRIBE_STRUCT(Disk, (), (mount, total, used, inodes_total, inodes_used))

// One sample.
struct Node {
  std::string hostname{};
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  int cpu_count = 0;
  double cpu_percent = 0;  // since the previous sample, one decimal
  std::int64_t mem_total = 0;
  std::int64_t mem_used = 0;
  std::int64_t swap_total = 0;
  std::int64_t swap_used = 0;
  std::vector<Disk> disks{};
  std::int64_t uptime_sec = 0;
  std::string kernel{};
  int http_conns = 0;
  base::Time collected_at{};
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (hostname, load1, load5, load15, cpu_count, cpu_percent, mem_total, mem_used,
                       swap_total, swap_used, disks, uptime_sec, kernel, http_conns, collected_at))
constexpr auto json_options(const Node*) {
  return std::array{json::Opt{"disks", json::nullempty}};
}

// Reads the kernel's files (/proc).
class Reader {
 public:
  virtual ~Reader() = default;
  // The whole file.
  virtual base::Result<std::string> Read(const std::string& path) const = 0;
};

// The reader of real files.
const Reader& RealFiles();

// Takes samples. Safe to use from several tasks at once: each sample measures the CPU share since
// the previous one, whichever task took it.
class Collector {
 public:
  // mounts: the mount points to measure ("/" and "/home" when empty). read: how /proc files are
  // read (tests hand in fixtures).
  explicit Collector(const sys::Env& env, std::vector<std::string> mounts = {},
                     const Reader& read = RealFiles());

  // One sample. Never fails: a source that cannot be read leaves its fields zero or empty.
  Node Collect();

  const sys::Env& Env;
  const std::vector<std::string> Mounts;

 private:
  const Reader& read_;
  std::mutex mu_;
  std::uint64_t prev_idle_ = 0;
  std::uint64_t prev_total_ = 0;
};

// The established TCP connections on local port 80 or 443 in the kernel's TCP tables at paths.
int httpConns(const Reader& read, const std::vector<std::string>& paths);

}  // namespace quillmar::metrics
