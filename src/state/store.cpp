#include "state/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/json.h"
#include "sys/files.h"

#include <fmt/format.h>

namespace quillmar::state {

using base::Error;
using base::Result;

namespace {

// The file is Data encoded with two-space indentation. It is written piece by piece: an account's
// piece is the account encoded on its own with each line moved in by the depth it sits at. Encoded
// JSON has no raw line breaks inside strings, so every '\n' starts a new line.
constexpr std::string_view kDepth1 = "  ";
constexpr std::string_view kDepth2 = "    ";

// The journal is a sequence of records, each a 12-byte header (the body's length, the body's
// CRC-32 and the CRC-32 of the length, little-endian) and the body: one kind byte and its data.
constexpr size_t kHeader = 12;
constexpr char kPutAccount = 'A';
constexpr char kDeleteAccount = 'D';
constexpr char kSettings = 'S';
constexpr char kJobDone = 'J';

// The journal is folded once it outgrows a quarter of the state file, and never below this size.
constexpr std::uint64_t kMinFoldBytes = 64 * 1024;
// The size of the pieces a fold writes and compares in.
constexpr size_t kChunk = 1 << 20;

const json::EncodeOptions& fileOptions() {
  static const json::EncodeOptions opts{.escape_html = true, .indent = "  "};
  return opts;
}

const json::EncodeOptions& recordOptions() {
  static const json::EncodeOptions opts{.escape_html = true};
  return opts;
}

std::uint32_t crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint64_t getU64(const char* p) {
  return getU32(p) | (static_cast<std::uint64_t>(getU32(p + 4)) << 32);
}

// A whole journal record with the given body.
std::string frame(std::string_view body) {
  std::string out;
  out.reserve(kHeader + body.size());
  std::string len;
  putU32(len, static_cast<std::uint32_t>(body.size()));
  out.append(len);
  putU32(out, crc32(body));
  putU32(out, crc32(len));
  out.append(body);
  return out;
}

std::string record(char kind, std::string_view data) {
  std::string body(1, kind);
  body.append(data);
  return frame(body);
}

std::string doneRecord(std::string_view id, base::Time at) {
  std::string body(1, kJobDone);
  putU64(body, static_cast<std::uint64_t>(at.unix_seconds()));
  putU32(body, static_cast<std::uint32_t>(at.nanosecond()));
  body.append(id);
  return frame(body);
}

template <class T>
std::string encodeAt(const T& v, std::string_view prefix) {
  std::string flat = json::encode(v, fileOptions());
  size_t lines = std::count(flat.begin(), flat.end(), '\n');
  std::string out;
  out.reserve(flat.size() + lines * prefix.size());
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out.append(prefix);
  }
  return out;
}

// Where a fold's output goes: a file, or a comparison with the file that is there.
class Sink {
 public:
  virtual ~Sink() = default;
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kChunk) flush();
  }
  // s with prefix after each line break.
  void putIndented(std::string_view s, std::string_view prefix) {
    size_t from = 0;
    for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', from)) {
      buf_.append(s.substr(from, nl + 1 - from));
      buf_.append(prefix);
      from = nl + 1;
    }
    buf_.append(s.substr(from));
    if (buf_.size() >= kChunk) flush();
  }
  void putKey(std::string_view key) {
    buf_.append(kDepth2);
    json::append_string(buf_, key, true);
    buf_.append(": ");
  }
  virtual Result<void> finish() = 0;

 protected:
  Sink() { buf_.reserve(kChunk + 64 * 1024); }
  virtual void flush() = 0;
  std::string buf_;
};

class FileSink final : public Sink {
 public:
  FileSink(int fd, const std::string& name) : fd_(fd), name_(name) {}
  Result<void> finish() override {
    flush();
    return err_ ? Result<void>(std::move(*err_)) : base::ok();
  }
  std::uint64_t size() const { return size_; }

 private:
  void flush() override {
    if (!err_ && !buf_.empty()) {
      if (auto r = base::write_all(fd_, buf_, name_); !r) err_ = std::move(r).error();
    }
    size_ += buf_.size();
    buf_.clear();
  }
  int fd_;
  const std::string& name_;
  std::uint64_t size_ = 0;
  std::optional<Error> err_;
};

class CompareSink final : public Sink {
 public:
  explicit CompareSink(int fd) : fd_(fd) { file_.resize(kChunk + 64 * 1024); }
  Result<void> finish() override {
    flush();
    char c;
    if (same_ && ::read(fd_, &c, 1) != 0) same_ = false;
    return base::ok();
  }
  bool same() const { return same_; }

 private:
  void flush() override {
    if (same_ && !buf_.empty()) {
      size_t got = 0;
      while (got < buf_.size()) {
        ssize_t n = ::read(fd_, file_.data() + got, buf_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      same_ = got == buf_.size() && std::memcmp(file_.data(), buf_.data(), got) == 0;
    }
    buf_.clear();
  }
  int fd_;
  std::string file_;
  bool same_ = true;
};

// Opens (making it and its directory when missing) the lock file of the state file at path and
// takes its lock, without waiting.
Result<base::unique_fd> lockStateFile(const std::string& path) {
  const std::string lock_path = path + std::string(kLockSuffix);
  auto open_lock = [&] {
    return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                  kFileMode);
  };
  base::unique_fd fd(open_lock());
  if (!fd && errno == ENOENT) {
    // The state's directory does not exist yet (the first start on a fresh node).
    QM_CHECK(sys::MkdirAll(sys::DirOf(lock_path), 0755));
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

std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The start of the names of the temporary files a fold writes the state file at path to.
std::string tempName(const std::string& path) {
  return std::string(sys::kTempPrefix) + std::filesystem::path(path).filename().string() + "-";
}

// Removes the temporary files of folds of the state file at path that a crash left behind: the
// names of temp_name followed by digits only, and nothing else.
void removeStaleTemps(const std::string& path) {
  const std::string dir = dirOf(path);
  const std::string prefix = tempName(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  auto closer = base::defer([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
}

// The whole content of the file fd, mapped when it can be (no copy, no fresh pages to fault in).
class FileText {
 public:
  static Result<FileText> read(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::os("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return Error::os("read", path, EISDIR);
    FileText t;
    const size_t size = static_cast<size_t>(st.st_size);
    if (S_ISREG(st.st_mode) && size > 0) {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        t.map_ = p;
        t.size_ = size;
        return t;
      }
    }
    if (!S_ISREG(st.st_mode)) {
      t.buf_ = QM_TRY(base::read_all(fd, path));
      return t;
    }
    // One read of the size the file has; a file that grew meanwhile is read to its end.
    t.buf_.resize(size);
    size_t got = 0;
    for (;;) {
      if (got == t.buf_.size()) t.buf_.resize(t.buf_.size() + 4096);
      ssize_t n = ::read(fd, t.buf_.data() + got, t.buf_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::os("read", path, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    t.buf_.resize(got);
    return t;
  }
  FileText() = default;
  FileText(FileText&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), size_(o.size_), buf_(std::move(o.buf_)) {}
  FileText& operator=(FileText&&) = delete;
  ~FileText() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  std::string_view text() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : buf_;
  }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string buf_;
};

// The state file's bytes, read once into memory of exactly their size that is asked for in huge
// pages where the system has them: faulting in 4 KiB pages one by one costs more than the read.
class Buffer {
 public:
  static Result<std::shared_ptr<Buffer>> read(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::os("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return Error::os("read", path, EISDIR);
    auto b = std::make_shared<Buffer>();
    if (!S_ISREG(st.st_mode)) {
      b->own_ = QM_TRY(base::read_all(fd, path));
      b->text_ = b->own_;
      return b;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* at = nullptr;
    if (size >= (2u << 20)) {
      b->map_size_ = size;
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return Error::os("mmap", path, errno);
      b->map_ = p;
      ::madvise(p, size, MADV_HUGEPAGE);
      at = static_cast<char*>(p);
    } else {
      b->own_.resize(size);
      at = b->own_.data();
    }
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, at + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::os("read", path, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    b->text_ = std::string_view(at, got);
    return b;
  }
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
  }
  std::string_view text() const { return text_; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::string own_;
  std::string_view text_;
};

size_t skipWs(std::string_view t, size_t at) {
  while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\t' || t[at] == '\r')) ++at;
  return at;
}

bool asciiIequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Reads one JSON value at t[at...] into out; the offset after it, or nothing.
template <class T>
std::optional<size_t> readValue(std::string_view t, size_t at, T& out) {
  auto used = json::decode_first(t.substr(at), out);
  if (!used) return std::nullopt;
  return at + *used;
}

// Walks the members of the object at t[at] (after blanks), calling member(key, offset of the
// value) which returns the offset after the value; the offset after the object, or nothing.
template <class F>
std::optional<size_t> walkObject(std::string_view t, size_t at, F&& member) {
  at = skipWs(t, at);
  if (at >= t.size() || t[at] != '{') return std::nullopt;
  at = skipWs(t, at + 1);
  if (at < t.size() && t[at] == '}') return at + 1;
  for (;;) {
    std::string key;
    if (at >= t.size() || t[at] != '"') return std::nullopt;
    auto after_key = readValue(t, at, key);
    if (!after_key) return std::nullopt;
    at = skipWs(t, *after_key);
    if (at >= t.size() || t[at] != ':') return std::nullopt;
    auto after = member(key, skipWs(t, at + 1));
    if (!after) return std::nullopt;
    at = skipWs(t, *after);
    if (at >= t.size()) return std::nullopt;
    if (t[at] == '}') return at + 1;
    if (t[at] != ',') return std::nullopt;
    at = skipWs(t, at + 1);
  }
}

}  // namespace

Store::Piece Store::makePiece(std::string bytes) {
  auto t = std::make_shared<Text>();
  t->own = std::move(bytes);
  t->view = t->own;
  return t;
}

bool Store::readInPlace(std::string_view text, const std::shared_ptr<const void>& keep) {
  bool seen_settings = false, seen_accounts = false, seen_done = false;
  model::Account check;
  auto end = walkObject(text, 0, [&](const std::string& key, size_t at) -> std::optional<size_t> {
    if (asciiIequal(key, "settings")) {
      if (std::exchange(seen_settings, true)) return std::nullopt;
      return readValue(text, at, settings_);
    }
    if (asciiIequal(key, "done_jobs")) {
      if (std::exchange(seen_done, true)) return std::nullopt;
      std::map<std::string, base::Time> done;
      auto after = readValue(text, at, done);
      for (auto& [id, t] : done) done_jobs_.emplace_hint(done_jobs_.end(), id, t);
      return after;
    }
    if (asciiIequal(key, "accounts")) {
      if (std::exchange(seen_accounts, true)) return std::nullopt;
      return walkObject(text, at, [&](const std::string& name, size_t v) -> std::optional<size_t> {
        // Each account is decoded once to check it; the store keeps its bytes.
        if (text.substr(v, 4) == "null") return std::nullopt;
        check = model::Account{};
        auto after = readValue(text, v, check);
        if (!after) return std::nullopt;
        auto t = std::make_shared<Text>();
        t->view = text.substr(v, *after - v);
        t->keep = keep;
        accounts_.insert_or_assign(name, std::move(t));
        return after;
      });
    }
    // Keys of other records are not the store's; any other key is skipped, as decoding skips it.
    if (std::any_of(key.begin(), key.end(), [](char c) { return (c & 0x80) != 0; })) {
      return std::nullopt;
    }
    json::Raw skipped;
    return readValue(text, at, skipped);
  });
  if (end && skipWs(text, *end) == text.size()) return true;
  settings_ = {};
  accounts_.clear();
  done_jobs_.clear();
  return false;
}

// The state file's record with each account's bytes as they are.
struct RawData {
  model::NodeSettings settings;
  std::map<std::string, json::Raw> accounts;
  std::map<std::string, base::Time> done_jobs;
};
BOOST_DESCRIBE_STRUCT(RawData, (), (settings, accounts, done_jobs))

// What a fold writes: the state at one moment. Account pieces are shared with the store, never
// copied.
struct Store::Snapshot {
  model::NodeSettings settings;
  std::vector<std::pair<std::string, Piece>> accounts;
  std::vector<std::pair<std::string, base::Time>> done_jobs;

  void write(Sink& out) const {
    out.put("{\n  \"settings\": ");
    out.putIndented(json::encode(settings, fileOptions()), kDepth1);
    out.put(",\n  \"accounts\": ");
    if (accounts.empty()) {
      out.put("{}");
    } else {
      out.put("{\n");
      bool first = true;
      for (const auto& [name, piece] : accounts) {
        if (!first) out.put(",\n");
        first = false;
        out.putKey(name);
        out.put(piece->view);
      }
      out.put("\n  }");
    }
    out.put(",\n  \"done_jobs\": ");
    if (done_jobs.empty()) {
      out.put("{}");
    } else {
      out.put("{\n");
      bool first = true;
      for (const auto& [id, at] : done_jobs) {
        if (!first) out.put(",\n");
        first = false;
        out.putKey(id);
        out.put("\"");
        out.put(base::format_rfc3339_nano(at));
        out.put("\"");
      }
      out.put("\n  }");
    }
    out.put("\n}");
  }
};

Store::Store(const sys::Env& env, std::string path, const base::Clock& clock)
    : env_(env),
      path_(std::move(path)),
      journal_path_(path_ + std::string(kJournalSuffix)),
      clock_(clock),
      min_fold_bytes_(kMinFoldBytes) {}

Store::~Store() {
  if (compactor_.joinable()) {
    compactor_.request_stop();
    compact_cv_.notify_all();
    compactor_.join();
  }
  if (!lock_) return;
  std::lock_guard cl(compact_mu_);
  std::unique_lock lk(mu_);
  // A failure leaves the journal, which the next Open applies.
  (void)foldLocked(lk, false);
}

Result<std::unique_ptr<Store>> Store::Open(const sys::Env& env, std::string path,
                                           const base::Clock& clock) {
  std::unique_ptr<Store> s(new Store(env, std::move(path), clock));
  // Locked before reading: a second agent must not act on a state the first one is changing.
  base::unique_fd lock = QM_TRY(lockStateFile(s->path_));
  removeStaleTemps(s->path_);

  base::unique_fd fd(::open(s->path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd && errno != ENOENT) return Error::os("open", s->path_, errno);
  if (fd) {
    auto buffer = QM_TRY(Buffer::read(fd.get(), s->path_));
    fd.reset();
    s->file_ = FileState::Unverified;
    s->file_size_ = buffer->text().size();
    if (!s->readInPlace(buffer->text(), buffer)) {
      // Not in a layout readInPlace handles, or not valid: the general decoder reads it, and
      // words any error. Accounts are kept as the file has them; each is decoded to check it.
      RawData d;
      if (auto r = json::decode(buffer->text(), d); !r) {
        return base::wrap("decode state file " + s->path_, std::move(r).error());
      }
      buffer.reset();
      model::Account check;
      for (auto& [name, raw] : d.accounts) {
        check = model::Account{};
        if (auto r = json::decode(raw.text, check); !r) {
          return base::wrap("decode state file " + s->path_, std::move(r).error());
        }
        if (raw.text == "null") raw.text = encodeAt(check, kDepth2);
      }
      s->settings_ = std::move(d.settings);
      for (auto& [name, raw] : d.accounts) {
        s->accounts_.emplace_hint(s->accounts_.end(), name, makePiece(std::move(raw.text)));
      }
      for (const auto& [id, at] : d.done_jobs) {
        s->done_jobs_.emplace_hint(s->done_jobs_.end(), id, at);
      }
    }
  }

  // A fold that did not finish: its journal comes first.
  const std::string folding = s->journal_path_ + std::string(kFoldingSuffix);
  if (::access(folding.c_str(), F_OK) == 0) {
    QM_CHECK(s->replay(folding, false));
    s->folding_ = true;
  }
  const std::uint64_t replayed = s->journal_records_;
  QM_CHECK(s->replay(s->journal_path_, true));
  if (s->journal_ && s->journal_records_ == replayed) {
    // A crash between making the journal and writing its first whole record left it without
    // one: it goes, so that a clean close leaves the file alone. The next change makes a new one.
    ::unlink(s->journal_path_.c_str());
    s->journal_.reset();
  }

  if (s->settings_.web_server.empty()) s->settings_.web_server = kDefaultWebServer;
  if (s->settings_.default_php.empty()) s->settings_.default_php = kDefaultPHP;

  s->lock_ = std::move(lock);
  if (s->folding_) {
    std::lock_guard cl(s->compact_mu_);
    std::unique_lock lk(s->mu_);
    QM_CHECK(s->foldLocked(lk, false));
  }
  s->compactor_ = std::jthread([p = s.get()](std::stop_token stop) { p->compactLoop(stop); });
  return s;
}

Result<void> Store::replay(const std::string& path, bool cut) {
  base::unique_fd fd(::open(path.c_str(), (cut ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return base::ok();
    return Error::os("open", path, errno);
  }
  FileText text = QM_TRY(FileText::read(fd.get(), path));
  std::string_view all = text.text();
  size_t at = 0;
  while (at < all.size()) {
    std::string_view rest = all.substr(at);
    auto torn = [&] {
      // Nothing but zeros (space the file system gave the file before the crash) is torn too.
      return rest.size() < kHeader ||
             std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
    };
    if (torn()) break;
    const std::uint32_t len = getU32(rest.data());
    const bool header_ok = crc32(rest.substr(0, 4)) == getU32(rest.data() + 8);
    if (header_ok && len > rest.size() - kHeader) break;  // the last record, cut off
    if (!header_ok || crc32(rest.substr(kHeader, len)) != getU32(rest.data() + 4)) {
      // A damaged record is only forgiven at the very end.
      if (header_ok && kHeader + len == rest.size()) break;
      return Error(
          fmt::format("journal {}: damaged record at offset {} of {}", path, at, all.size()));
    }
    std::string_view body = rest.substr(kHeader, len);
    if (body.empty()) {
      return Error(fmt::format("journal {}: empty record at offset {}", path, at));
    }
    applyRecord(body);
    at += kHeader + len;
    ++journal_records_;
  }
  if (at < all.size() && cut) {
    // Cut the torn end off, so that new records follow the last whole one.
    if (::ftruncate(fd.get(), static_cast<off_t>(at)) != 0)
      return Error::os("truncate", path, errno);
    if (::fsync(fd.get()) != 0) return Error::os("sync", path, errno);
  }
  journal_bytes_ += at;
  if (cut) {
    base::unique_fd append(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
    if (!append) return Error::os("open", path, errno);
    journal_ = std::make_shared<base::unique_fd>(std::move(append));
  }
  return base::ok();
}

void Store::applyRecord(std::string_view body) {
  const char kind = body[0];
  std::string_view data = body.substr(1);
  switch (kind) {
    case kPutAccount:
      if (data.size() >= 4 && getU32(data.data()) <= data.size() - 4) {
        const std::uint32_t n = getU32(data.data());
        accounts_.insert_or_assign(std::string(data.substr(4, n)),
                                   makePiece(std::string(data.substr(4 + n))));
      }
      break;
    case kDeleteAccount:
      if (auto it = accounts_.find(data); it != accounts_.end()) accounts_.erase(it);
      break;
    case kSettings: {
      model::NodeSettings st;
      (void)json::decode(data, st);
      settings_ = std::move(st);
      break;
    }
    case kJobDone:
      if (data.size() >= 12) {
        // A time the state file cannot hold (years 1 to 9999) would make the next Open fail
        // once folded: a forged or corrupt record's time is held to that range.
        constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
        constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
        auto sec = static_cast<std::int64_t>(getU64(data.data()));
        auto nsec = static_cast<std::int64_t>(getU32(data.data() + 8));
        sec = std::clamp(sec, kFirstSecond, kLastSecond);
        nsec = std::clamp<std::int64_t>(nsec, 0, 999999999);
        markDoneLocked(data.substr(12), base::Time::from_unix(sec, nsec));
      }
      break;
    default:
      break;
  }
}

model::NodeSettings Store::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<void> Store::SetSettings(model::NodeSettings settings) {
  std::string rec = record(kSettings, json::encode(settings, recordOptions()));
  std::unique_lock lk(mu_);
  if (settings == settings_) rec.clear();
  settings_ = std::move(settings);
  return saveLocked(lk, std::move(rec));
}

Result<void> Store::UpdateSettings(const std::function<void(model::NodeSettings&)>& change) {
  std::unique_lock lk(mu_);
  model::NodeSettings before = settings_;
  change(settings_);
  std::string rec;
  if (settings_ != before) rec = record(kSettings, json::encode(settings_, recordOptions()));
  return saveLocked(lk, std::move(rec));
}

namespace {

model::Account decodePiece(std::string_view piece) {
  model::Account a;
  // Every piece was checked when it was read or made.
  (void)json::decode(piece, a);
  return a;
}

}  // namespace

// Readers take the stored pieces under the lock and decode them after releasing it.
std::optional<model::Account> Store::Account(std::string_view username) const {
  Piece found;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(username);
    if (it == accounts_.end()) return std::nullopt;
    found = it->second;
  }
  return decodePiece(found->view);
}

void Store::SetMinFoldBytes(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  min_fold_bytes_ = bytes;
}

std::size_t Store::AccountCount() const {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

std::uint64_t Store::AccountsVersion() const {
  std::lock_guard lock(mu_);
  return accounts_version_;
}

std::vector<model::Account> Store::Accounts() const {
  std::vector<Piece> stored;
  {
    std::lock_guard lock(mu_);
    stored.reserve(accounts_.size());
    for (const auto& [name, a] : accounts_) stored.push_back(a);
  }
  std::vector<model::Account> out;
  out.reserve(stored.size());
  for (const auto& a : stored) out.push_back(decodePiece(a->view));
  // The map's order is the user names' order unless a file stored an account under another key.
  auto by_name = [](const model::Account& a, const model::Account& b) {
    return a.username < b.username;
  };
  if (!std::is_sorted(out.begin(), out.end(), by_name)) {
    std::stable_sort(out.begin(), out.end(), by_name);
  }
  return out;
}

void Store::ForEachAccount(const std::function<void(const model::Account&)>& visit) const {
  std::vector<Piece> stored;
  {
    std::lock_guard lock(mu_);
    stored.reserve(accounts_.size());
    for (const auto& [name, a] : accounts_) stored.push_back(a);
  }
  for (const auto& a : stored) visit(decodePiece(a->view));
}

Result<void> Store::PutAccount(model::Account account) {
  Piece piece = makePiece(encodeAt(account, kDepth2));
  std::string data;
  putU32(data, static_cast<std::uint32_t>(account.username.size()));
  data.append(account.username);
  data.append(piece->view);
  std::string rec = record(kPutAccount, data);
  std::unique_lock lk(mu_);
  ++accounts_version_;
  auto it = accounts_.find(account.username);
  if (it == accounts_.end()) {
    accounts_.emplace(std::move(account.username), std::move(piece));
  } else {
    if (it->second->view == piece->view) rec.clear();
    it->second = std::move(piece);
  }
  return saveLocked(lk, std::move(rec));
}

Result<void> Store::DeleteAccount(std::string_view username) {
  std::unique_lock lk(mu_);
  ++accounts_version_;
  std::string rec;
  if (auto it = accounts_.find(username); it != accounts_.end()) {
    accounts_.erase(it);
    rec = record(kDeleteAccount, username);
  }
  return saveLocked(lk, std::move(rec));
}

bool Store::JobDone(std::string_view id) const {
  std::lock_guard lock(mu_);
  return done_jobs_.find(id) != done_jobs_.end();
}

Result<void> Store::MarkJobDone(std::string_view id) {
  std::unique_lock lk(mu_);
  base::Time now(clock_.wall());
  markDoneLocked(id, now);
  return saveLocked(lk, doneRecord(id, now));
}

void Store::markDoneLocked(std::string_view id, base::Time at) {
  if (auto it = done_jobs_.find(id); it != done_jobs_.end()) {
    it->second = at;
  } else {
    done_jobs_.emplace(std::string(id), at);
  }
  if (done_jobs_.size() > kMaxDoneJobs) {
    using It = decltype(done_jobs_)::iterator;
    std::vector<It> all;
    all.reserve(done_jobs_.size());
    for (auto it = done_jobs_.begin(); it != done_jobs_.end(); ++it) all.push_back(it);
    size_t drop = done_jobs_.size() - kMaxDoneJobs;
    std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(drop - 1), all.end(),
                     [](It a, It b) { return a->second < b->second; });
    for (size_t i = 0; i < drop; ++i) done_jobs_.erase(all[i]);
  }
}

Result<void> Store::saveLocked(std::unique_lock<std::mutex>& lk, std::string rec) {
  if (file_ == FileState::Missing || full_save_) {
    // The journal cannot carry the change: the file is written whole, as the change's save.
    lk.unlock();
    std::lock_guard cl(compact_mu_);
    lk.lock();
    Result<void> r = foldLocked(lk, false);
    lk.unlock();
    return r;
  }
  if (rec.empty()) {
    // Nothing changed; the first change after Open has the file's layout checked, in the
    // background.
    if (file_ == FileState::Unverified && !verify_) {
      verify_ = true;
      compact_wanted_ = true;
      compact_cv_.notify_all();
    }
    lk.unlock();
    return base::ok();
  }
  auto seq = appendLocked(rec);
  if (!seq) {
    full_save_ = true;
    lk.unlock();
    return std::move(seq).error();
  }
  if (journal_bytes_ > std::max(min_fold_bytes_, file_size_ / 4)) {
    compact_wanted_ = true;
    compact_cv_.notify_all();
  }
  lk.unlock();
  return waitDurable(*seq);
}

Result<std::uint64_t> Store::appendLocked(std::string_view rec) {
  if (!journal_) {
    auto open_journal = [&] {
      return ::open(journal_path_.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                    kFileMode);
    };
    base::unique_fd fd(open_journal());
    if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
      QM_CHECK(sys::MkdirAll(dirOf(path_), 0755));
      fd.reset(open_journal());
    }
    if (!fd) return Error::os("open", journal_path_, errno);
    // The new name must last as long as the records in it.
    QM_CHECK(sys::SyncDir(dirOf(path_)));
    journal_ = std::make_shared<base::unique_fd>(std::move(fd));
  }
  QM_CHECK(base::write_all(journal_->get(), rec, journal_path_));
  journal_bytes_ += rec.size();
  ++journal_records_;
  return ++written_;
}

Result<void> Store::waitDurable(std::uint64_t seq) {
  std::unique_lock sl(sync_mu_);
  for (;;) {
    if (durable_ >= seq) return base::ok();
    if (failed_upto_ >= seq && sync_error_) return *sync_error_;
    if (syncing_) {
      sync_cv_.wait(sl);
      continue;
    }
    // This caller flushes the journal for every record written so far.
    syncing_ = true;
    sl.unlock();
    std::shared_ptr<base::unique_fd> fd;
    std::uint64_t target;
    {
      std::lock_guard lk(mu_);
      fd = journal_;
      target = written_;
    }
    int rc = fd ? ::fdatasync(fd->get()) : 0;
    int err = errno;
    if (rc != 0) {
      std::lock_guard lk(mu_);
      full_save_ = true;
    }
    sl.lock();
    syncing_ = false;
    if (rc == 0) {
      durable_ = std::max(durable_, target);
    } else {
      failed_upto_ = std::max(failed_upto_, target);
      sync_error_ = Error::os("sync", journal_path_, err);
    }
    sync_cv_.notify_all();
  }
}

void Store::allDurableLocked() {
  std::lock_guard sl(sync_mu_);
  durable_ = std::max(durable_, written_);
  sync_cv_.notify_all();
}

Store::Snapshot Store::snapshotLocked() const {
  Snapshot s;
  s.settings = settings_;
  s.accounts.reserve(accounts_.size());
  for (const auto& [name, a] : accounts_) s.accounts.emplace_back(name, a);
  s.done_jobs.assign(done_jobs_.begin(), done_jobs_.end());
  return s;
}

void Store::normalizeLocked(std::unique_lock<std::mutex>& lk, bool in_background) {
  std::vector<std::pair<std::string, Piece>> pieces(accounts_.begin(), accounts_.end());
  if (in_background) lk.unlock();
  std::vector<std::pair<std::string, std::pair<Piece, Piece>>> changed;  // name, old, new
  for (auto& [name, piece] : pieces) {
    auto own = encodeAt(decodePiece(piece->view), kDepth2);
    if (own != piece->view) {
      changed.push_back({std::move(name), {std::move(piece), makePiece(std::move(own))}});
    }
  }
  pieces.clear();
  if (in_background) lk.lock();
  // A piece put meanwhile is in the store's own layout already.
  for (auto& [name, old_new] : changed) {
    auto it = accounts_.find(name);
    if (it != accounts_.end() && it->second == old_new.first)
      it->second = std::move(old_new.second);
  }
}

Result<void> Store::foldLocked(std::unique_lock<std::mutex>& lk, bool in_background) {
  const bool must_write = file_ == FileState::Missing || full_save_ || folding_;
  if (!must_write && journal_records_ == 0 && (file_ != FileState::Unverified || !verify_)) {
    return base::ok();
  }
  if (file_ == FileState::Unverified) normalizeLocked(lk, in_background);
  if (!must_write && journal_records_ == 0) {
    // Only the file's layout is in doubt: compare it with the store's own before writing.
    Snapshot snap = snapshotLocked();
    if (in_background) lk.unlock();
    bool same = false;
    if (base::unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)); fd) {
      CompareSink cmp(fd.get());
      snap.write(cmp);
      (void)cmp.finish();
      same = cmp.same();
    }
    if (in_background) lk.lock();
    if (same) {
      if (file_ == FileState::Unverified) file_ = FileState::Current;
      verify_ = false;
      return base::ok();
    }
  }

  // With a fold in the background, the journal so far is renamed aside and changes go on into a
  // new one; otherwise (or when the journal cannot be trusted) mu_ is held throughout.
  bool rotated = false;
  if (in_background && !must_write && journal_records_ > 0) {
    const std::string folding = journal_path_ + std::string(kFoldingSuffix);
    if (::fdatasync(journal_->get()) == 0 && sys::Rename(journal_path_, folding).ok()) {
      allDurableLocked();
      journal_.reset();
      journal_bytes_ = 0;
      journal_records_ = 0;
      folding_ = true;
      rotated = true;
    } else {
      in_background = false;
    }
  }
  if (!in_background || !rotated) in_background = false;

  Snapshot snap = snapshotLocked();
  if (in_background) lk.unlock();
  std::uint64_t size = 0;
  Result<void> wrote = env_.ReplaceFileWith(path_, kFileMode, tempName(path_),
                                            [&](int fd, const std::string& tmp) -> Result<void> {
                                              FileSink out(fd, tmp);
                                              snap.write(out);
                                              QM_CHECK(out.finish());
                                              size = out.size();
                                              return base::ok();
                                            });
  if (in_background) lk.lock();
  if (!wrote) {
    if (!in_background) full_save_ = true;
    return wrote;
  }
  file_ = FileState::Current;
  file_size_ = size;
  verify_ = false;
  if (folding_) {
    ::unlink((journal_path_ + std::string(kFoldingSuffix)).c_str());
    folding_ = false;
  }
  if (!in_background) {
    // Every change is in the file now.
    allDurableLocked();
    full_save_ = false;
    if (journal_ || journal_records_ > 0) {
      ::unlink(journal_path_.c_str());
      journal_.reset();
      journal_bytes_ = 0;
      journal_records_ = 0;
    }
  }
  return base::ok();
}

void Store::compactLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!compact_cv_.wait(lk, stop, [&] { return compact_wanted_; })) return;
      compact_wanted_ = false;
    }
    std::lock_guard cl(compact_mu_);
    std::unique_lock lk(mu_);
    // A failed fold leaves the journals; the next one (at the latest on close) tries again.
    (void)foldLocked(lk, true);
  }
}

}  // namespace quillmar::state
