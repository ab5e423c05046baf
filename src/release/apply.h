// Self-update: verify and unpack a release archive of one of the node's programs and hand its
// installer to a transient systemd unit that starts a few seconds later.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "release/release.h"
#include "sys/sys.h"

namespace quillmar::release {

// The job's payload; every field is needed.
struct ApplyPayload {
  std::string component;
  std::string version;
  std::string url;
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(ApplyPayload, (), (component, version, url, sha256))

// A program the job can update.
struct Component {
  std::string pkg;      // package name, and stem of the archive and unpacked directory names
  std::string script;   // installer script inside the unpacked directory
  std::string current;  // installed program; prints its version when run with "version"
};

// The table of updatable components ("agent", "lve"); nullptr for any other name.
const Component* FindComponent(std::string_view name);

// The job's result: an update that was started, or nothing to do.
struct ApplyResult {
  bool started = false;
  std::string from;     // started: the version that was installed
  std::string to;       // started: the target version
  std::string unit;     // started: the transient unit's name
  std::string log;      // started: the installer's log file
  std::string current;  // nothing to do: the installed version
  std::string message;  // nothing to do: "already at VERSION"

  // The result object: {"started":true,"from","to","unit","log"} or
  // {"started":false,"current","message"}.
  std::string json() const;
};

struct ApplyDeps {
  // Runs the programs and writes the wrapper script.
  const sys::Env& env;
  // The agent's own version (the installed version of "agent").
  std::string agent_version;
  // The configuration's release_base; empty means DefaultBase().
  std::string release_base;
  // The release key and TLS roots of the download.
  Options options{};
  // Where archives are downloaded and unpacked.
  std::string work_dir = "/var/lib/quillmar/updates";
  // Where the installer's log "quillmar-update-COMPONENT.log" goes.
  std::string log_dir = "/var/log";
  // The wall clock whose seconds since the Unix epoch name the unit.
  const base::Clock* clock = &base::real_clock();
};

// The steps of the job: payload checks, the installed version, the download (URL within the
// release base, SHA-256, signature), unpacking with tar, the unpacked program's version, the
// wrapper script and the transient unit through systemd-run.
base::Result<ApplyResult> Apply(const base::Context& ctx, const ApplyDeps& deps,
                                const ApplyPayload& payload);

}  // namespace quillmar::release
