// The area of full archives at a destination: how rclone is run for it, which archives in it are
// whole (and so restore points), and retention over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal.h"

namespace quillmar::backup::internal {

// rclone with "--config" and config first, then args, then the retries and timeouts every call
// has, in the environment the job means (rcloneEnv).
execx::Cmd rcloneCmd(const std::string& config, std::vector<std::string> args,
                     std::chrono::nanoseconds timeout = {});

// The retries and timeouts of every rclone call: a connection (TCP and TLS or SSH handshake) that
// is not made within 15 s, or one that moves no byte for 2 minutes, fails its request; a request
// is tried again once. A slow but live link is well within both; a destination that stops
// answering fails a call within minutes, with rclone saying which timeout it met.
inline const std::vector<std::string> kRcloneLimits = {
    "--contimeout", "15s", "--timeout", "2m", "--low-level-retries", "1"};

// The agent's environment for rclone: that of engineEnv, and the AWS_* variables as well. The S3
// back end's SDK reads AWS_* variables of its own: a CA bundle named there (set machine-wide for
// other tools) stops it before the first request
// ("unable to load custom CA bundle, HTTPClient's transport unsupported type"), and the others
// would put the SDK's settings over what the destination's configuration says. Each one present
// is passed empty, which the SDK reads as unset. A private CA is trusted through SSL_CERT_FILE or
// SSL_CERT_DIR, which pass unchanged.
std::vector<std::string> rcloneEnv();

// Whether a destination's objects appear only once whole: an S3 object exists only after its
// upload completed, while over SFTP and in a local folder a file grows as it is written.
bool atomicFulls(const Dest& d);

// The seal beside a full archive this agent completed, or that was read through to its end:
// "." + archive + "." + size + ".ok". Its mark when it was found cut off: the same with ".bad".
// Hidden, and no archive name, so no listing takes either for a restore point.
std::string sealName(std::string_view archive, std::int64_t size);
std::string brokenName(std::string_view archive, std::int64_t size);

// A listing's entries (Path relative to the listed folder) less the archives (names ending in
// ".tar.gz") that are not known whole: at a destination whose objects are not atomic, an archive
// is whole when its seal, of its size, is listed beside it.
std::vector<RemoteFile> wholeFulls(std::vector<RemoteFile> entries, bool atomic);

// Reads the gzipped tar at path to its end: true when it is whole, false when it is cut off or
// damaged.
bool readsThrough(const std::string& path);
// readsThrough with the reason it is not whole.
base::Result<void> readThrough(const std::string& path);

// Downloads the archive id of the folder remote (an account's) into path, and makes sure it is
// whole before anyone reads it: where objects are not atomic, an archive without its seal is
// read through, and one that is cut off is refused as incomplete.
base::Result<void> fetchWhole(const Manager& m, const base::Context& ctx, const Dest& dest,
                              const std::string& config, const std::string& remote,
                              std::string_view id, const std::string& path);

// Aborts the unfinished multipart uploads of an S3 destination whose keys begin with the key of
// remote (an rclone path below "quillmar:") and that began more than max_age ago, giving up after
// limit. A failure is left for a later upload of the account to mend.
void abortUploads(const Manager& m, const base::Context& ctx, const std::string& config,
                  const std::string& remote, std::chrono::seconds max_age,
                  std::chrono::nanoseconds limit);

}  // namespace quillmar::backup::internal
