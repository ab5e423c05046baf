#include "state/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/json.h"

namespace quillmar::state {

using base::Error;
using base::Result;

namespace {

// The file is Data encoded with two-space indentation. It is put together from pieces encoded
// separately so that a change re-encodes only what changed: an account's piece is the account
// encoded on its own with each line moved in by the depth it sits at. Encoded JSON has no raw line
// breaks inside strings, so every '\n' starts a new line.
constexpr std::string_view kDepth1 = "  ";
constexpr std::string_view kDepth2 = "    ";

const json::EncodeOptions& file_options() {
  static const json::EncodeOptions opts{.escape_html = true, .indent = "  "};
  return opts;
}

template <class T>
std::string encode_at(const T& v, std::string_view prefix) {
  std::string flat = json::encode(v, file_options());
  size_t lines = std::count(flat.begin(), flat.end(), '\n');
  std::string out;
  out.reserve(flat.size() + lines * prefix.size());
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out.append(prefix);
  }
  return out;
}

void append_key(std::string& out, std::string_view key) {
  out.append(kDepth2);
  json::append_string(out, key, true);
  out.append(": ");
}

std::string done_json(std::string_view id, base::Time at) {
  std::string out;
  append_key(out, id);
  out.push_back('"');
  out.append(base::format_rfc3339_nano(at));
  out.push_back('"');
  return out;
}

// Opens (making it and its directory when missing) the lock file of the state file at path and
// takes its lock, without waiting.
Result<base::unique_fd> lock_state_file(const std::string& path) {
  const std::string lock_path = path + std::string(kLockSuffix);
  auto open_lock = [&] {
    return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                  kFileMode);
  };
  base::unique_fd fd(open_lock());
  if (!fd && errno == ENOENT) {
    // The state's directory does not exist yet (the first start on a fresh node).
    const std::filesystem::path dir = std::filesystem::path(lock_path).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return Error::os("mkdir", dir.string(), ec.value());
    fd.reset(open_lock());
  }
  if (!fd) return Error::os("open", lock_path, errno);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Error(ErrInUse, "state file " + path + " is in use by another quillmar-agent");
    }
    return Error::os("flock", lock_path, errno);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const sys::Env& env, std::string path,
                                           const base::Clock& clock) {
  std::unique_ptr<Store> s(new Store(env, std::move(path), clock));
  // Locked before reading: a second agent must not act on a state the first one is changing.
  s->lock_ = QM_TRY(lock_state_file(s->path_));
  base::unique_fd fd(::open(s->path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  int open_errno = errno;
  std::optional<std::string> text;
  if (fd) {
    text = QM_TRY(base::read_all(fd.get(), s->path_));
    fd.reset();
    Data d;
    if (auto r = json::decode(*text, d); !r) {
      return base::wrap("decode state file " + s->path_, std::move(r).error());
    }
    s->settings_ = std::move(d.settings);
    for (auto& [name, account] : d.accounts) {
      s->accounts_.emplace_hint(
          s->accounts_.end(), name,
          Entry{std::make_shared<const model::Account>(std::move(account)), {}});
    }
    for (const auto& [id, at] : d.done_jobs) {
      s->done_jobs_.emplace_hint(s->done_jobs_.end(), id, Done{at, done_json(id, at)});
    }
  } else if (open_errno != ENOENT) {
    return Error::os("open", s->path_, open_errno);
  }

  if (s->settings_.web_server.empty()) s->settings_.web_server = kDefaultWebServer;
  if (s->settings_.default_php.empty()) s->settings_.default_php = kDefaultPHP;

  // Whether a save has anything to write: the file is missing, or its bytes are not what the
  // store would write now (an older format, defaults filled in, another writer).
  if (text) {
    s->encodeLocked(s->scratch_);
    s->dirty_ = s->scratch_ != *text;
  }
  return s;
}

model::NodeSettings Store::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<void> Store::SetSettings(model::NodeSettings settings) {
  std::string piece = encode_at(settings, kDepth1);
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
  setSettingsJsonLocked(std::move(piece));
  return saveLocked();
}

Result<void> Store::UpdateSettings(const std::function<void(model::NodeSettings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
  setSettingsJsonLocked(encode_at(settings_, kDepth1));
  return saveLocked();
}

// Readers take the stored records under the lock and copy them after releasing it.
std::optional<model::Account> Store::Account(std::string_view username) const {
  std::shared_ptr<const model::Account> found;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(username);
    if (it == accounts_.end()) return std::nullopt;
    found = it->second.account;
  }
  return *found;
}

std::vector<model::Account> Store::Accounts() const {
  std::vector<std::shared_ptr<const model::Account>> stored;
  {
    std::lock_guard lock(mu_);
    stored.reserve(accounts_.size());
    for (const auto& [name, e] : accounts_) stored.push_back(e.account);
  }
  std::vector<model::Account> out;
  out.reserve(stored.size());
  for (const auto& a : stored) out.push_back(*a);
  // The map's order is the user names' order unless a file stored an account under another key.
  auto by_name = [](const model::Account& a, const model::Account& b) {
    return a.username < b.username;
  };
  if (!std::is_sorted(out.begin(), out.end(), by_name)) {
    std::stable_sort(out.begin(), out.end(), by_name);
  }
  return out;
}

Result<void> Store::PutAccount(model::Account account) {
  std::string piece = encode_at(account, kDepth2);
  std::string name = account.username;
  Entry e{std::make_shared<const model::Account>(std::move(account)), std::move(piece)};
  std::lock_guard lock(mu_);
  auto it = accounts_.find(name);
  if (it == accounts_.end()) {
    accounts_.emplace(std::move(name), std::move(e));
    dirty_ = true;
  } else {
    if (it->second.json != e.json) dirty_ = true;
    it->second = std::move(e);
  }
  return saveLocked();
}

Result<void> Store::DeleteAccount(std::string_view username) {
  std::lock_guard lock(mu_);
  if (auto it = accounts_.find(username); it != accounts_.end()) {
    accounts_.erase(it);
    dirty_ = true;
  }
  return saveLocked();
}

bool Store::JobDone(std::string_view id) const {
  std::lock_guard lock(mu_);
  return done_jobs_.find(id) != done_jobs_.end();
}

Result<void> Store::MarkJobDone(std::string_view id) {
  std::lock_guard lock(mu_);
  base::Time now(clock_.wall());
  if (auto it = done_jobs_.find(id); it != done_jobs_.end()) {
    it->second = Done{now, done_json(id, now)};
  } else {
    done_jobs_.emplace(std::string(id), Done{now, done_json(id, now)});
  }
  dirty_ = true;

  if (done_jobs_.size() > kMaxDoneJobs) {
    using It = decltype(done_jobs_)::iterator;
    std::vector<It> all;
    all.reserve(done_jobs_.size());
    for (auto it = done_jobs_.begin(); it != done_jobs_.end(); ++it) all.push_back(it);
    size_t drop = done_jobs_.size() - kMaxDoneJobs;
    std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(drop - 1), all.end(),
                     [](It a, It b) { return a->second.at < b->second.at; });
    for (size_t i = 0; i < drop; ++i) done_jobs_.erase(all[i]);
  }
  return saveLocked();
}

void Store::setSettingsJsonLocked(std::string piece) {
  if (piece != settings_json_) dirty_ = true;
  settings_json_ = std::move(piece);
}

void Store::encodeLocked(std::string& out) {
  out.clear();
  out.append("{\n  \"settings\": ");
  if (settings_json_.empty()) settings_json_ = encode_at(settings_, kDepth1);
  out.append(settings_json_);

  out.append(",\n  \"accounts\": ");
  if (accounts_.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    bool first = true;
    for (auto& [name, e] : accounts_) {
      if (!first) out.append(",\n");
      first = false;
      append_key(out, name);
      if (e.json.empty()) e.json = encode_at(*e.account, kDepth2);
      out.append(e.json);
    }
    out.append("\n  }");
  }

  out.append(",\n  \"done_jobs\": ");
  if (done_jobs_.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    bool first = true;
    for (const auto& [id, done] : done_jobs_) {
      if (!first) out.append(",\n");
      first = false;
      out.append(done.json);
    }
    out.append("\n  }");
  }
  out.append("\n}");
}

// The store knows whether its state changed since the file was last read or written, so an
// unchanged state costs nothing; a failed write leaves dirty_ set for the next save.
Result<void> Store::saveLocked() {
  if (!dirty_) return base::ok();
  encodeLocked(scratch_);
  QM_CHECK(env_.ReplaceFile(path_, scratch_, kFileMode));
  dirty_ = false;
  return base::ok();
}

}  // namespace quillmar::state
