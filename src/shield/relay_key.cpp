#include "shield/relay_key.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "sys/files.h"

namespace quillmar::shield {

namespace {

constexpr std::size_t kKeyBytes = 32;
// A key file is one line; anything longer is not a key.
constexpr std::size_t kMaxKeyFile = 256;

// The key of a file's text: the text without one final newline.
std::string_view keyOf(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// Compares in a time that does not depend on where the texts differ.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The first value of name in a query, undecoded; none when the query has no such part.
std::optional<std::string_view> firstValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

bool IsRelayKey(std::string_view text) {
  if (text.size() != 2 * kKeyBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> ReadRelayKey(const std::string& path) {
  auto text = sys::ReadFile(path, kMaxKeyFile);
  if (!text.ok()) {
    if (base::is(text.error(), base::errc::not_found)) return std::string();
    if (base::is(text.error(), base::errc::permission)) return std::move(text).error();
    return std::string();  // too long, or no file: not a key
  }
  const std::string_view key = keyOf(*text);
  return IsRelayKey(key) ? std::string(key) : std::string();
}

base::Result<std::string> NewRelayKey() {
  auto bytes = base::random_bytes(kKeyBytes);
  if (!bytes.ok()) return std::move(bytes).error();
  return base::hex_encode(*bytes);
}

bool RelayKey::Carried(std::string_view header, std::string_view query) const {
  const auto param = firstValue(query, kRelayKeyParam);
  std::lock_guard lk(mu_);
  if (!read_ || absent_) reload();
  if (absent_) return true;
  return (!header.empty() && matches(header)) || (param && !param->empty() && matches(*param));
}

bool RelayKey::matches(std::string_view value) const {
  if (!read_) reload();
  if (!key_.empty() && sameKey(key_, value)) return true;
  // The file may have changed since it was read.
  reload();
  return !key_.empty() && sameKey(key_, value);
}

void RelayKey::reload() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    key_.clear();
    read_ = false;
    absent_ = errno == ENOENT;
    return;
  }
  absent_ = false;
  if (read_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
      st.st_ctim.tv_sec == ctime_.tv_sec && st.st_ctim.tv_nsec == ctime_.tv_nsec) {
    return;
  }
  key_.clear();
  read_ = false;
  base::unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::array<char, kMaxKeyFile> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view text = keyOf(std::string_view(buf.data(), got));
  if (IsRelayKey(text)) key_ = std::string(text);
  read_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  ctime_ = st.st_ctim;
}

}  // namespace quillmar::shield
