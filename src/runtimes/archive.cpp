// Downloading a runtime archive and unpacking it beneath a fresh directory (archive package).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runtimes/runtimes.h"
#include "sys/beneath.h"
#include "sys/files.h"

namespace quillmar::runtimes::internal {

// Maps an archive member name to its path below the target. An empty result means there is nothing
// to place, as for "README" or "python/", and "../" marks a name that must be refused. Otherwise
// the first element is dropped and the rest cleaned: "python/./lib//x/" gives "lib/x".
std::string stripTop(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = name.substr(slash + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return "";
  // This has to come before clean(), which would fold ".." away: "x/a/.." would end up as a
  // harmless-looking path instead of being refused. Whole elements are compared, so "a..b" passes.
  for (const auto& part : base::split(rest, "/")) {
    if (part == "..") return "../";
  }
  return base::paths::clean(rest);
}

// Streams the URL into a new file at path and returns the SHA-256 of the body. On failure a partly
// written file may stay behind, and the caller removes it, as Install does through its cleanup.
base::Result<std::string> download(const base::Context& ctx, const fetch::Transport& transport,
                                   std::string_view url, const std::string& path,
                                   const Limits& limits) {
  QM_CHECK(fetch::CheckURL(url));
  fetch::Client client(fetch::ClientOptions{transport, std::chrono::nanoseconds::zero(), 5, true});
  base::unique_fd fd;
  std::optional<base::Error> failure;

  // Opens the file on first use, so a request that brings no body leaves nothing on disk. O_EXCL
  // makes an existing file an error instead of overwriting it. The reason is kept in failure,
  // because the sink can report only true or false.
  auto create = [&]() -> bool {
    if (fd) return true;
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) failure = base::Error::os("open", path, errno);
    return static_cast<bool>(fd);
  };
  // The digest is taken on the way in; bytes past the cap are never written.
  auto resp = client.Do(
      ctx, url,
      [&](std::string_view chunk) {
        if (!create()) return false;
        if (auto w = base::write_all(fd.get(), chunk, path); !w) {
          failure = std::move(w).error();
          return false;
        }
        return true;
      },
      fetch::BodyOptions{static_cast<size_t>(limits.max_download), true});
  if (!resp) return std::move(resp).error();
  if (resp->status != 200)
    return base::Error(fmt::format("download {}: HTTP {}", url, resp->status));
  // An empty body never reaches the sink, so the file is created here. After an earlier failure
  // this is skipped, which keeps the first error.
  if (!failure) create();
  if (failure) return *failure;
  if (resp->capped) {
    // The shift rounds down to whole MiB, so a cap of 1000 bytes is reported as 0 MB.
    return base::Error(fmt::format("download is larger than {} MB", limits.max_download >> 20));
  }
  // Closed by hand because a delayed write error can first show up in close(). release() gives up
  // ownership beforehand, so the destructor does not close the descriptor again.
  if (::close(fd.release()) != 0) return base::Error::os("close", path, errno);
  return resp->sha256;
}

base::Result<void> extract(const std::string& archive_path, const std::string& dir,
                           const Limits& limits) {
  // The reader works on this descriptor without owning it, so in must stay open until Extract
  // returns.
  base::unique_fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Error::os("open", archive_path, errno);
  auto reader = QM_TRY(archive::Reader::Open(in.get(), archive::Format::TarGz));

  // dir must not exist yet, so members of an earlier unpacking cannot mix with these. It starts
  // with mode 0700, and Install widens it later.
  QM_CHECK(sys::Mkdir(dir, 0700));
  // Links in the archive may point anywhere beneath the directory, and are followed there.
  sys::Beneath root = QM_TRY(sys::Beneath::Open(dir, sys::Links::Beneath));

  archive::Options opts;
  opts.place = [](std::string_view name) -> base::Result<std::string> {
    std::string rel = stripTop(name);
    if (rel.empty()) return rel;
    // This is where the "../" from stripTop is turned into an error. The message quotes the name
    // as it stands in the archive, not the shortened one.
    if (!sys::IsLocal(rel)) return base::Error(fmt::format("unsafe path {}", base::quote(name)));
    return rel;
  };
  opts.links = archive::Links::Create;
  opts.modes = archive::Modes::FromArchive;
  // The limit covers the members together: with 10 bytes allowed, files of 5 and 5 pass, while 5
  // and 6 are refused.
  opts.max_bytes = limits.max_file_bytes;
  opts.too_large = "the archive is too large";
  opts.max_count = limits.max_members;
  // Members that place skips count as well, so a long run of top-level entries cannot get past the
  // limit.
  opts.count = archive::Count::Members;
  opts.too_many = "too many files in the archive";
  return reader.Extract(root, opts);
}

}  // namespace quillmar::runtimes::internal
