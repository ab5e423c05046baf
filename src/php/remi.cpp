// The Remi packages' systemd drop-ins make nginx and httpd want every installed PHP-FPM service.
// The agent starts a version's service itself once the version has pools, so those drop-ins
// would only start pool-less services that fail: they are overwritten (or overridden) with a
// comment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "php/internal.h"
#include "php/php.h"
#include "sys/files.h"

namespace quillmar::php {

namespace {

// Silences the web servers' PHP-FPM drop-ins, then clears the failed state of versions without
// pools. An active file under /etc is overwritten in place; one under /usr/lib stays as it is and
// is hidden by a file of the same name under /etc, which systemd prefers. The text written holds
// no "Wants=", so a later run finds nothing active and writes nothing.
constexpr std::string_view kNeutral =
    "# Disabled by Quillmar: it starts each PHP-FPM version itself once the\n"
    "# version has pools; starting it without pools only leaves a failed unit.\n";

constexpr std::string_view kWebUnits[] = {"nginx", "httpd"};

bool writeNeutral(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  return base::write_all(fd.get(), kNeutral, path).ok();
}

// A file that cannot be read counts as inactive and is left alone.
bool active(const base::Result<std::string>& text) {
  return text.ok() && text->find("Wants=") != std::string::npos;
}

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

bool Manager::DisableRemiWants(const base::Context& ctx) const {
  bool wrote = false;
  for (std::string_view unit : kWebUnits) {
    const std::string etc_dir = fmt::format("{}/{}.service.d", internal::kUnitDir, unit);
    for (const auto& path : internal::glob(etc_dir + "/php*-php-fpm.conf")) {
      if (active(sys::ReadFile(path, sys::kTextFileCap)) && writeNeutral(path)) wrote = true;
    }
    for (const auto& path : internal::glob(
             fmt::format("/usr/lib/systemd/system/{}.service.d/php*-php-fpm.conf", unit))) {
      if (!active(sys::ReadFile(path, sys::kTextFileCap))) continue;
      const std::string override_path = etc_dir + "/" + baseName(path);
      struct stat st {};
      // Whatever already has this name, even a dangling link, is kept, including the neutral file
      // of an earlier run.
      if (::lstat(override_path.c_str(), &st) == 0) continue;
      if (auto made = sys::Mkdir(etc_dir, 0755);
          !made.ok() && !base::is(made.error(), base::errc::exists)) {
        continue;
      }
      if (writeNeutral(override_path)) wrote = true;
    }
  }
  // Needed only after a write; a failure is ignored and does not change the result.
  if (wrote) (void)Env.Run.Run(ctx, {.Name = "systemctl", .Args = {"daemon-reload"}});

  for (const auto& dir : internal::glob("/etc/opt/remi/php*/php-fpm.d")) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string name = baseName(parent);
    // Takes names such as "php83", five characters long.
    if (name.size() != 5 || !name.starts_with("php")) continue;
    if (internal::hasConf(dir)) continue;
    (void)Env.Run.Run(ctx,
                      {.Name = "systemctl",
                       .Args = {"reset-failed", fmt::format("php{}-php-fpm", name.substr(3))}});
  }
  return wrote;
}

}  // namespace quillmar::php
