// The state file and its journal as a crash, an older agent or a hand edit may have left them,
// each case in a fresh directory on tmpfs. The first byte picks the case.
//
// State file (bit 0 clear): the rest is the file. The store's own reader must agree with the
// general decoder of the file's record: it opens exactly the files that decode, with the same
// settings, accounts and finished jobs; after one change and a close (which rewrites the file
// whole) the file opens again to the same state.
//
// Journal (bit 0 set): a fixed state file, and a journal made of the rest: records of a 2-byte
// little-endian length and a body, each framed with good checksums. Bit 1 puts them in the
// journal of an unfinished fold instead; bit 2 damages the last record's checksum; bit 3 appends
// the bytes left after the last whole record unframed (a torn end). Open may refuse, but must not
// crash; a store it gives must close, and when every record is one the store could have written
// the file must open again.
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "execx/execx.h"
#include "model/model.h"
#include "state/store.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;

constexpr std::string_view kStateFile = R"({
  "settings": {"web_server": "apache", "default_php": "8.2"},
  "accounts": {
    "alice": {"username": "alice", "uid": 1001},
    "bob": {"username": "bob", "uid": 1002}
  },
  "done_jobs": {"j-1": "2026-01-02T03:04:05.123Z"}
})";

class Dir {
 public:
  Dir() {
    // tmpfs keeps the store's syncs cheap; /tmp where there is none.
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string tmpl = std::string(base) + "/quillmar-fuzz-state-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
    std::abort();
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) std::abort();
}

std::uint32_t crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

struct Env {
  execx::OS runner;
  sys::Env env{runner};
};

Env& env() {
  static Env e;
  return e;
}

std::string encodeSettings(const model::NodeSettings& s) {
  return json::encode(s);
}

void stateFile(std::string_view text) {
  Dir dir;
  const std::string path = dir.path() + "/state.json";
  writeFile(path, text);

  state::Data want;
  const bool decodes = json::decode(text, want).ok();
  auto opened = state::Store::Open(env().env, path);
  if (opened.ok() != decodes) std::abort();
  if (!decodes) return;
  if (want.settings.web_server.empty()) want.settings.web_server = state::kDefaultWebServer;
  if (want.settings.default_php.empty()) want.settings.default_php = state::kDefaultPHP;

  auto check = [&](const state::Store& s) {
    if (encodeSettings(s.Settings()) != encodeSettings(want.settings)) std::abort();
    if (s.AccountCount() != want.accounts.size()) std::abort();
    for (const auto& [name, account] : want.accounts) {
      auto got = s.Account(name);
      if (!got || json::encode(*got) != json::encode(account)) std::abort();
    }
    for (const auto& [id, at] : want.done_jobs) {
      if (!s.JobDone(id)) std::abort();
    }
  };
  {
    auto store = std::move(*opened);
    check(*store);
    (void)store->Accounts();
    if (want.done_jobs.size() < state::kMaxDoneJobs) {
      if (!store->MarkJobDone("fuzz-job").ok()) std::abort();
      want.done_jobs.emplace("fuzz-job", base::Time{});
    }
  }
  auto again = state::Store::Open(env().env, path);
  if (!again.ok()) std::abort();
  check(**again);
}

void journal(uint8_t mode, std::string_view rest) {
  Dir dir;
  const std::string path = dir.path() + "/state.json";
  writeFile(path, kStateFile);

  std::string journal;
  std::string last;
  // Whether every record is one the store could have written: accounts that decode, times that
  // a clock gives.
  bool store_made = true;
  while (rest.size() >= 2) {
    size_t len = uint8_t(rest[0]) | (size_t(uint8_t(rest[1])) << 8);
    if (len > rest.size() - 2) break;
    std::string_view body = rest.substr(2, len);
    rest.remove_prefix(2 + len);
    if (body.size() > 5 && body[0] == 'A') {
      std::uint32_t n = uint8_t(body[1]) | uint8_t(body[2]) << 8 | uint8_t(body[3]) << 16 |
                        std::uint32_t(uint8_t(body[4])) << 24;
      model::Account a;
      if (n <= body.size() - 5 && !json::decode(body.substr(5 + n), a).ok()) store_made = false;
    }
    if (body.size() >= 13 && body[0] == 'J') {
      std::int64_t sec = 0;
      for (int i = 8; i >= 1; --i) sec = std::int64_t(std::uint64_t(sec) << 8 | uint8_t(body[i]));
      std::uint32_t nsec = 0;
      for (int i = 12; i >= 9; --i) nsec = nsec << 8 | uint8_t(body[i]);
      // Years 1 to 9999.
      if (sec < -62135596800 || sec > 253402300799 || nsec >= 1000000000) store_made = false;
    }
    journal += last;
    last.clear();
    std::string len_bytes;
    putU32(len_bytes, std::uint32_t(body.size()));
    last += len_bytes;
    putU32(last, crc32(body));
    putU32(last, crc32(len_bytes));
    last += body;
  }
  if ((mode & 4) && !last.empty()) last[4] = char(last[4] ^ 0x5a);
  journal += last;
  if (mode & 8) journal += rest;
  const std::string journal_path =
      path + std::string(state::kJournalSuffix) +
      ((mode & 2) ? std::string(state::kFoldingSuffix) : std::string());
  writeFile(journal_path, journal);

  {
    auto opened = state::Store::Open(env().env, path);
    if (!opened.ok()) return;
    auto& store = **opened;
    (void)store.Accounts();
    (void)store.Settings();
  }
  auto again = state::Store::Open(env().env, path);
  if (store_made && !again.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    journal(data[0], rest);
  } else {
    stateFile(rest);
  }
  return 0;
}
