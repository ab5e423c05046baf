// The agent's configuration file, /etc/quillmar/agent.json by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/describe/class.hpp>

#include "base/error.h"

namespace quillmar::config {

inline constexpr std::string_view kDefaultPath = "/etc/quillmar/agent.json";
inline constexpr std::string_view kStandaloneToken = "standalone";

struct Config {
  // Base URLs of the controller, tried in this order.
  std::vector<std::string> controllers;
  // URL prefix under which release archives of the update job must lie; empty: the built-in base.
  std::string release_base;
  // The node's bearer token; "standalone" runs the node without a controller.
  std::string node_token;
  // One-time enrolment token, used while node_token is empty.
  std::string enroll_token;
  // PEM file whose certificates become the only trusted roots for the controller.
  std::string ca_file;
  std::string client_cert;
  std::string client_key;
  // Concurrency slots of the job runner.
  int concurrency = 0;
  std::string home_base;
  std::string quota_tool;
  std::string quota_mount;
  std::string io_device;
  std::string local_socket;
  std::string state_path;

  // Fills every member that has a default.
  void applyDefaults();
  // Checks the record, stopping at the first failure.
  base::Result<void> validate() const;
  // Writes the record as JSON indented by two spaces, mode 0600, atomically.
  base::Result<void> Save(const std::string& path) const;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (controllers, release_base, node_token, enroll_token, ca_file, client_cert,
                       client_key, concurrency, home_base, quota_tool, quota_mount, io_device,
                       local_socket, state_path))

// Reads, completes and checks the file.
base::Result<Config> Load(const std::string& path);

// The rule every controller URL must satisfy: HTTPS, or HTTP to an exact loopback destination.
base::Result<void> ValidateControllerURL(std::string_view raw);
// "localhost" in any case, or an IP literal that is a loopback address.
bool IsLoopbackHost(std::string_view host);

namespace internal {
// The fsync that Save calls; tests put a recorder here.
inline int (*Fsync)(int fd) = ::fsync;
}  // namespace internal

}  // namespace quillmar::config
