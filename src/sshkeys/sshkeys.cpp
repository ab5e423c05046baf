/*
 * Manages the SSH keys in an account's ~/.ssh folder: lists, shows, creates, imports and deletes
 * them, and switches their login right on and off. Reading and writing go through fileOp, which
 * acts with the account's login, while making a key and deriving its public half go through
 * keygen, which runs ssh-keygen with an Askpass channel for the passphrase. ParsePublic turns key
 * text into a PublicKey, and its decoded Blob, not its text or comment, decides whether two keys
 * are the same. Operations that take a key name pass it through ValidName before it becomes part
 * of a path. Nothing is cached here, so each operation reads the folder again.
 */
#include "sshkeys/sshkeys.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "sshkeys/internal.h"
#include "userexec/userexec.h"

namespace quillmar::sshkeys {

using base::Error;
using base::Result;

namespace {

// Files with a meaning of their own to ssh or sshd. ValidName refuses them as key names, since a
// key called "config" would otherwise be written over the client's settings, and List passes them
// by.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "authorized_keys", "authorized_keys2", "known_hosts", "known_hosts.old",
    "config",          "environment",      "rc"};
// The type words accepted before the key data. They are matched whole, and the same word must be
// the first field inside the decoded data.
constexpr std::array<std::string_view, 8> kKeyTypes = {"ssh-rsa",
                                                       "ssh-ed25519",
                                                       "ecdsa-sha2-nistp256",
                                                       "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp521",
                                                       "ssh-dss",
                                                       "sk-ssh-ed25519@openssh.com",
                                                       "sk-ecdsa-sha2-nistp256@openssh.com"};

// Import applies both text limits after trimming, so surrounding blank space does not count.
constexpr std::size_t kMaxPrivate = 32768;
constexpr std::size_t kMaxPublic = 16384;
constexpr std::int64_t kMaxListedSize = 65536;
// Counts the files List tries to read, not keys: a full pair costs two, so 200 reads cover 100
// pairs.
constexpr int kMaxReads = 200;
constexpr auto kKeygenLimit = std::chrono::minutes(2);

constexpr const char* kPrintable = "the comment and passphrase may contain printable ASCII only";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

bool reserved(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

bool keyType(std::string_view word) {
  return std::find(kKeyTypes.begin(), kKeyTypes.end(), word) != kKeyTypes.end();
}

// ^[\x20-\x7e]{0,200}$
bool printable(std::string_view s) {
  // The lambda needs no cast: a byte above 0x7e fails the upper bound where char is unsigned, and
  // one above 0x7f is negative and fails the lower bound where char is signed.
  if (s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// One length-prefixed field of the SSH wire form at pos; false when it runs past the end.
bool wireField(std::string_view data, std::size_t& pos, std::string_view& field) {
  // Testing size against pos first keeps the unsigned subtraction from wrapping.
  if (data.size() < pos || data.size() - pos < 4) return false;
  std::uint32_t n = 0;
  // Big-endian length. The cast stops a byte above 0x7f from being sign-extended into the higher
  // bits. For example, 00 00 00 07 followed by "ssh-rsa" gives n = 7 and moves pos from 0 to 11.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(data[pos + i]);
  pos += 4;
  // The length comes from the data, so it is compared with what remains instead of being added to
  // pos, which could overflow. On this failure pos already stands behind the length.
  if (data.size() - pos < n) return false;
  field = data.substr(pos, n);
  pos += n;
  return true;
}

// The bit length of an unsigned big-endian number.
int bitLength(std::string_view n) {
  // The wire form puts a zero byte before a number whose top bit is set, and that byte must not
  // count. A 2048-bit RSA modulus takes 257 bytes: i becomes 1, the 255 bytes after the first real
  // one give 2040 bits, and that byte adds 8.
  std::size_t i = 0;
  while (i < n.size() && n[i] == '\0') ++i;
  if (i == n.size()) return 0;
  int bits = static_cast<int>(n.size() - i - 1) * 8;
  for (unsigned b = static_cast<unsigned char>(n[i]); b != 0; b >>= 1) ++bits;
  return bits;
}

bool notFound(const Error& err) {
  return err.message().find("no such file") != std::string::npos ||
         base::is(err, base::errc::not_found);
}

std::string keyFile(std::string_view name) {
  return ".ssh/" + std::string(name);
}

// The white-space separated words of text with where each starts.
std::vector<std::pair<std::size_t, std::string_view>> words(std::string_view text) {
  // The views point into text, which must outlive the result. The offsets let leftOut cut the
  // original text: " a  bc" gives (1, "a") and (4, "bc").
  std::vector<std::pair<std::size_t, std::string_view>> out;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // After trailing white space start equals i, and no empty word is added.
    if (i > start) out.emplace_back(start, text.substr(start, i - start));
  }
  return out;
}

// Whether type and data are a key: a key type word and base64 data whose first field names it.
bool keyPair(std::string_view type, std::string_view data) {
  if (!keyType(type)) return false;
  auto blob = base::base64_decode(data);
  if (!blob) return false;
  std::size_t pos = 0;
  std::string_view field;
  return wireField(*blob, pos, field) && field == type;
}

// What of a pasted public key text the stored line leaves out, or the refusal of a text with more
// than one key (ssh reads one key per line; the first alone would be stored, the others lost).
Result<std::string> leftOut(std::string_view text) {
  const auto w = words(text);
  // The size of the list stands for "no key found".
  std::size_t at = w.size();
  std::size_t keys = 0;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (!keyPair(w[i].second, w[i + 1].second)) continue;
    // Only the first key sets the position; later ones just raise the count for the refusal.
    if (keys++ == 0) at = i;
    // Steps over the data word, so it is not tried as the type of a next key.
    ++i;
  }
  if (keys > 1) {
    return Error(fmt::format("the public key text holds {} keys; import one key at a time", keys));
  }
  // With at == 0 the text begins with its key and nothing was dropped. For "no-pty ssh-ed25519
  // AAAA… me" at is 1, and the note names "no-pty".
  if (at == w.size() || at == 0) return std::string();
  return fmt::format("the options before the key type were left out: {}",
                     base::trim_space(text.substr(0, w[at].first)));
}

}  // namespace

namespace internal {

// The BEGIN mark must be the very first text, which is why Import trims before asking.
bool isPrivateKey(std::string_view text) {
  return text.starts_with("-----BEGIN ") && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

bool isEncrypted(std::string_view text) {
  // Covers both PEM forms, which say it in clear text: the "Proc-Type: 4,ENCRYPTED" header and the
  // "BEGIN ENCRYPTED PRIVATE KEY" line. An OpenSSH key tells it only inside its data, so that has
  // to be decoded below.
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("OPENSSH PRIVATE KEY") == std::string_view::npos) return false;
  std::size_t start = text.find("-----\n");
  if (start == std::string_view::npos) return false;
  // Skips the five dashes and the newline that end the BEGIN line.
  start += 6;
  std::size_t end = text.find("-----END", start);
  // Without an END line the count is npos, and substr takes all the rest.
  std::string_view body = text.substr(start, end == std::string_view::npos ? end : end - start);
  // The body is broken into lines; they are joined into one run before decoding.
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
      compact += c;
    }
  }
  auto data = base::base64_decode(compact);
  // The length is given because the mark includes its closing NUL: 14 characters and the zero
  // byte. Built from the bare literal, the view would stop before the NUL and the fields would be
  // read one byte too early.
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!data || !std::string_view(*data).starts_with(kMagic)) return false;
  std::size_t pos = kMagic.size();
  std::string_view cipher;
  // The cipher name is the first field after the mark.
  if (!wireField(*data, pos, cipher)) return false;
  return cipher != "none";
}

}  // namespace internal

Result<void> ValidName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The name becomes part of a path and of ssh-keygen's arguments. Without a slash it stays inside
  // .ssh, and a letter or digit in front rules out "..", hidden files and anything that looks like
  // an option. The ending ".pub" is refused because a key "id.pub" would share its file with the
  // public half of "id".
  bool ok = !name.empty() && name.size() <= 64 && alnum(name[0]) &&
            std::all_of(name.begin(), name.end(),
                        [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }) &&
            !name.ends_with(".pub") && !reserved(name);
  if (!ok) {
    return Error(fmt::format("invalid key name {} (letters, digits, dot, dash, underscore)",
                             base::quote(name)));
  }
  return base::ok();
}

// Takes the first type word that has a word after it, so options in front of the key are skipped
// and do not reach the result. Only that first key is looked at; Import calls leftOut as well to
// learn of dropped options and to refuse further keys.
Result<PublicKey> ParsePublic(std::string_view text) {
  std::vector<std::string> f = base::fields(text);
  std::size_t at = f.size();
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (keyType(f[i])) {
      at = i;
      break;
    }
  }
  if (at == f.size()) {
    return Error("not an OpenSSH public key (expected e.g. \"ssh-ed25519 AAAA\u2026 comment\")");
  }
  auto blob = base::base64_decode(f[at + 1]);
  if (!blob) return Error("the public key is not valid base64");
  std::size_t pos = 0;
  std::string_view type;
  // The data repeats its type in its first field; a label that differs from it, such as "ssh-rsa"
  // before ed25519 data, is refused.
  if (!wireField(*blob, pos, type) || type != f[at]) {
    return Error("the public key data does not match its type");
  }
  PublicKey key;
  key.Type = f[at];
  key.Blob = std::move(*blob);
  // The remaining words are the comment, joined by single spaces whatever stood between them.
  for (std::size_t i = at + 2; i < f.size(); ++i) {
    if (!key.Comment.empty()) key.Comment += ' ';
    key.Comment += f[i];
  }
  return key;
}

// Rebuilt from the decoded data, so it holds no options and no newline; callers that write a file
// add the newline.
std::string PublicKey::Line() const {
  std::string line = Type + " " + base::base64_encode(Blob);
  if (!Comment.empty()) line += " " + Comment;
  return line;
}

// Hashes the decoded data, so the comment has no influence. The 32-byte sum encodes to 44
// characters, and dropping the one "=" leaves the 43 that OpenSSH shows.
std::string PublicKey::Fingerprint() const {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(Blob.data()), Blob.size(), sum);
  std::string b64 = base::base64_encode(std::span<const unsigned char>(sum, sizeof sum));
  while (b64.ends_with('=')) b64.pop_back();
  return "SHA256:" + b64;
}

// For all but RSA the size follows from the type word. The sk-ecdsa type is compared whole because
// it ends in "@openssh.com" and not in its curve. 0 means an unknown type or RSA data that cannot
// be read.
int PublicKey::Bits() const {
  std::string_view t = Type;
  if (t.find("ed25519") != std::string_view::npos) return 256;
  if (t.ends_with("nistp256") || t == "sk-ecdsa-sha2-nistp256@openssh.com") return 256;
  if (t.ends_with("nistp384")) return 384;
  if (t.ends_with("nistp521")) return 521;
  if (t == "ssh-rsa") {
    // The RSA fields come in the order type, exponent, modulus, so the first two must be read to
    // reach the third.
    std::size_t pos = 0;
    std::string_view type, e, n;
    if (!wireField(Blob, pos, type) || !wireField(Blob, pos, e) || !wireField(Blob, pos, n)) {
      return 0;
    }
    return bitLength(n);
  }
  if (t == "ssh-dss") return 1024;
  return 0;
}

// ---- the account's files, through the file manager's child ----

base::Partial<files::Response> Manager::fileOp(const base::Context& ctx, files::Request req) const {
  // The login is looked up anew on each call by both name and uid; if that fails, no file
  // operation is started. Paths in requests are relative to the account's home.
  auto who = files::LoginOf(acct_.username, acct_.uid);
  if (!who) return {files::Response{}, std::move(who).error()};
  return files::Run(ctx, *who, acct_.home, req);
}

Result<std::string> Manager::read(const base::Context& ctx, const std::string& path) const {
  auto [resp, err] = fileOp(ctx, {.Op = "read", .Path = path});
  if (err) return std::move(*err);
  return std::move(resp.Content);
}

Result<void> Manager::write(const base::Context& ctx, const std::string& path, std::string content,
                            const char* mode) const {
  if (auto [r, err] = fileOp(ctx, {.Op = "write", .Path = path, .Content = std::move(content)});
      err) {
    return std::move(*err);
  }
  // Setting the mode as a step of its own applies it to a file that existed before, such as
  // authorized_keys.
  if (auto [r, err] = fileOp(ctx, {.Op = "chmod", .Path = path, .Mode = mode}); err) {
    return std::move(*err);
  }
  return base::ok();
}

// Also called when .ssh is already there, so it relies on the mkdir operation accepting an
// existing folder. The mode is set each time because sshd, in its strict mode, ignores keys in a
// folder that others can write to.
Result<void> Manager::ensureDir(const base::Context& ctx) const {
  if (auto [r, err] = fileOp(ctx, {.Op = "mkdir", .Path = ".ssh"}); err) return std::move(*err);
  if (auto [r, err] = fileOp(ctx, {.Op = "chmod", .Path = ".ssh", .Mode = "0700"}); err) {
    return std::move(*err);
  }
  return base::ok();
}

Result<std::vector<files::Entry>> Manager::entries(const base::Context& ctx) const {
  auto [resp, err] = fileOp(ctx, {.Op = "list", .Path = ".ssh"});
  std::vector<files::Entry> out;
  if (err) {
    // An account without a .ssh folder simply has no keys yet.
    if (notFound(*err)) return out;
    return std::move(*err);
  }
  for (auto& e : resp.Entries) {
    // Only regular files pass, so folders and links appear neither in List nor in exists.
    if (e.Type == "file") out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::string>> Manager::authorized(const base::Context& ctx) const {
  auto text = read(ctx, ".ssh/authorized_keys");
  if (!text) {
    if (text.error().message().find("no such file") != std::string::npos) {
      // A missing file reads as one empty line, which both List and Authorize skip.
      return std::vector<std::string>{""};
    }
    // The file manager never follows a link; say what stood in the way rather than its lstat.
    if (auto [resp, err] = fileOp(ctx, {.Op = "list", .Path = ".ssh"}); !err) {
      for (const auto& e : resp.Entries) {
        if (e.Name != "authorized_keys" || e.Type == "file") continue;
        return Error(fmt::format(
            "refusing ~/.ssh/authorized_keys: it is a {}, not a regular file; remove it to manage "
            "keys",
            e.Type == "dir" ? "folder" : e.Type));
      }
    }
    return std::move(text).error();
  }
  return base::split(*text, "\n");
}

// Either half takes the name: with only "work.pub" present, "work" counts as existing, so a new
// pair cannot replace half of another.
Result<bool> Manager::exists(const base::Context& ctx, std::string_view name) const {
  auto list = QM_TRY(entries(ctx));
  const std::string pub = std::string(name) + ".pub";
  return std::any_of(list.begin(), list.end(),
                     [&](const files::Entry& e) { return e.Name == name || e.Name == pub; });
}

Result<void> Manager::remove(const base::Context& ctx, const std::string& path) const {
  if (auto [r, err] = fileOp(ctx, {.Op = "delete", .Path = path}); err) return std::move(*err);
  return base::ok();
}

// ---- ssh-keygen ----

Result<std::string> Manager::keygen(const base::Context& ctx, std::string_view passphrase,
                                    std::vector<std::string> args) const {
  const files::Login who = QM_TRY(files::LoginOf(acct_.username, acct_.uid));
  // The passphrase travels in a file and not in the arguments, which other processes could see.
  // ask must live until Run has returned, since its destructor removes that file and the script.
  auto ask = QM_TRY(internal::Askpass::Make(acct_.home, static_cast<uid_t>(who.UID),
                                            static_cast<gid_t>(who.GID), passphrase));
  std::vector<std::string> argv{kKeygen};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  // SSH_ASKPASS_REQUIRE=force makes ssh-keygen call the script instead of asking on a terminal,
  // and the script prints the file named by QUILLMAR_PASS_FILE. The command runs for the account,
  // which owns both files.
  execx::Cmd cmd = userexec::Cmd(acct_,
                                 {"SSH_ASKPASS=" + ask.Script(), "SSH_ASKPASS_REQUIRE=force",
                                  "DISPLAY=none", "QUILLMAR_PASS_FILE=" + ask.PassFile()},
                                 argv);
  cmd.Timeout = kKeygenLimit;
  auto [res, err] = run_->Run(ctx, cmd);
  if (err) {
    // ssh-keygen's own words are preferred over the runner's error; Import searches this text for
    // "passphrase" to recognise a wrong one.
    std::string text = base::trim_space(res.Stderr);
    if (text.empty()) text = err->message();
    return Error(std::move(text));
  }
  return std::move(res.Stdout);
}

// ---- operations ----

Result<std::vector<Key>> Manager::List(const base::Context& ctx) const {
  auto list = QM_TRY(entries(ctx));
  std::set<std::string> authorised;
  for (const auto& line : QM_TRY(authorized(ctx))) {
    // Lines that are not keys fail to parse and are left out. Comparing by Blob finds a key
    // whatever options or comment its line carries.
    if (auto k = ParsePublic(line)) authorised.insert(std::move(k->Blob));
  }
  // "work" and "work.pub" fill the same entry, in whichever order they are listed, and the map
  // returns the keys sorted by name.
  std::map<std::string, Key> keys;
  int reads = 0;
  for (const auto& e : list) {
    if (reserved(e.Name) || e.Size > kMaxListedSize) continue;
    if (reads >= kMaxReads) continue;
    const bool pub = e.Name.ends_with(".pub");
    // Cuts the four characters of ".pub": "work.pub" becomes "work". The check that follows is
    // made on this shortened name.
    const std::string name = pub ? e.Name.substr(0, e.Name.size() - 4) : e.Name;
    if (!ValidName(name)) continue;
    // Counted before the read, so failed reads use up the limit too.
    ++reads;
    auto text = read(ctx, ".ssh/" + e.Name);
    // One unreadable file is left out and does not fail the whole list.
    if (!text) continue;
    if (pub) {
      auto k = ParsePublic(*text);
      if (!k) continue;
      Key& key = keys[name];
      key.Name = name;
      key.Public = true;
      key.Type = k->Type;
      key.Bits = k->Bits();
      key.Fingerprint = k->Fingerprint();
      key.Comment = k->Comment;
      key.Authorized = authorised.contains(k->Blob);
    } else if (internal::isPrivateKey(*text)) {
      // Only the two private flags are set here; type, size, fingerprint and comment come from the
      // public half alone.
      Key& key = keys[name];
      key.Name = name;
      key.Private = true;
      key.Encrypted = internal::isEncrypted(*text);
    }
  }
  std::vector<Key> out;
  out.reserve(keys.size());
  for (auto& [name, key] : keys) out.push_back(std::move(key));
  return out;
}

Result<std::string> Manager::View(const base::Context& ctx, std::string_view name,
                                  bool private_key) const {
  QM_CHECK(ValidName(name));
  return read(ctx, keyFile(name) + (private_key ? "" : ".pub"));
}

Result<void> Manager::Generate(const base::Context& ctx, std::string_view name,
                               std::string_view type, int bits, std::string_view passphrase,
                               std::string_view comment) const {
  QM_CHECK(ValidName(name));
  if (!printable(comment) || !printable(passphrase)) return Error(kPrintable);
  // ssh-keygen itself refuses a non-empty passphrase of fewer than 5 characters; checking first
  // gives a clear message.
  if (!passphrase.empty() && passphrase.size() < 5) {
    return Error("the passphrase must have at least 5 characters (or leave it empty)");
  }
  std::vector<std::string> args;
  if (type == "rsa") {
    if (bits != 2048 && bits != 3072 && bits != 4096) {
      return Error("RSA keys must be 2048, 3072 or 4096 bits");
    }
    args = {"-t", "rsa", "-b", std::to_string(bits)};
  } else if (type == "ecdsa") {
    // Unlike RSA, a size that does not fit falls back to 256, so a caller may pass 0. For ed25519
    // the size is ignored.
    if (bits != 256 && bits != 384 && bits != 521) bits = 256;
    args = {"-t", "ecdsa", "-b", std::to_string(bits)};
  } else if (type == "ed25519") {
    args = {"-t", "ed25519"};
  } else {
    return Error(fmt::format("unsupported key type {}", base::quote(type)));
  }
  // -C is passed even when the comment is empty, because ssh-keygen would otherwise put in user
  // and host name.
  args.insert(args.end(),
              {"-q", "-f", acct_.home + "/.ssh/" + std::string(name), "-C", std::string(comment)});
  // ssh-keygen would ask before overwriting a file, and nobody is there to answer.
  if (QM_TRY(exists(ctx, name))) {
    return Error(fmt::format("a key named {} already exists", name));
  }
  QM_CHECK(ensureDir(ctx));
  QM_CHECK(keygen(ctx, passphrase, std::move(args)));
  return base::ok();
}

Result<std::string> Manager::Import(const base::Context& ctx, std::string_view name,
                                    std::string_view private_key, std::string_view passphrase,
                                    std::string_view public_key) const {
  QM_CHECK(ValidName(name));
  std::string priv;
  priv.reserve(private_key.size());
  for (std::size_t i = 0; i < private_key.size(); ++i) {
    // Drops a carriage return only before a newline: "a\r\nb\rc" becomes "a\nb\rc".
    if (private_key[i] == '\r' && i + 1 < private_key.size() && private_key[i + 1] == '\n') {
      continue;
    }
    priv += private_key[i];
  }
  priv = base::trim_space(priv);
  const std::string pub = base::trim_space(public_key);
  if (priv.empty() && pub.empty()) return Error("paste a private key, a public key or both");
  if (priv.size() > kMaxPrivate || pub.size() > kMaxPublic) return Error("the key is too large");
  if (!printable(passphrase)) return Error(kPrintable);
  std::optional<PublicKey> pasted;
  std::string note;
  if (!pub.empty()) {
    // Both checks run before anything is written, so a refused public key leaves no file behind.
    pasted = QM_TRY(ParsePublic(pub));
    note = QM_TRY(leftOut(pub));
  }
  if (!priv.empty() && !internal::isPrivateKey(priv)) {
    return Error(
        "the private key must be in OpenSSH or PEM format (-----BEGIN \u2026 PRIVATE KEY-----); "
        "convert PuTTY .ppk keys first");
  }
  if (QM_TRY(exists(ctx, name))) {
    return Error(fmt::format("a key named {} already exists", name));
  }
  QM_CHECK(ensureDir(ctx));
  PublicKey kept;
  if (!priv.empty()) {
    const std::string file = keyFile(name);
    // The file must be in place before ssh-keygen can read it. The newline lost in trimming is put
    // back, and the mode is 0600 because ssh-keygen rejects a private key that others can read.
    QM_CHECK(write(ctx, file, priv + "\n", "0600"));
    // -y prints the public half of the private key. It has to decrypt the key for that, so this
    // also tests the passphrase.
    auto derived_out =
        keygen(ctx, passphrase, {"-y", "-f", acct_.home + "/.ssh/" + std::string(name)});
    // From here to the comparison of the two halves, each failure removes the private file again;
    // otherwise a second try would be refused because the name exists.
    if (!derived_out) {
      (void)remove(ctx, file);
      const std::string& text = derived_out.error().message();
      if (text.find("passphrase") != std::string::npos) {
        return Error("the passphrase is not correct for this private key");
      }
      return Error("the private key could not be read: " + text);
    }
    auto derived = ParsePublic(*derived_out);
    if (!derived) {
      (void)remove(ctx, file);
      return std::move(derived).error();
    }
    if (pasted) {
      // Compared by data, since the pasted comment may differ. On a match the pasted key is kept
      // for the sake of its comment; a derived one gets the key's name as comment.
      if (pasted->Blob != derived->Blob) {
        (void)remove(ctx, file);
        return Error("the public key does not belong to this private key");
      }
      kept = *std::move(pasted);
    } else {
      kept = *std::move(derived);
      kept.Comment = std::string(name);
    }
  } else {
    kept = *std::move(pasted);
  }
  // Written through Line, so options in the pasted text are not stored; the returned note names
  // them and is empty if there were none.
  QM_CHECK(write(ctx, keyFile(name) + ".pub", kept.Line() + "\n", "0644"));
  return note;
}

Result<void> Manager::Delete(const base::Context& ctx, std::string_view name, bool public_key,
                             bool private_key) const {
  QM_CHECK(ValidName(name));
  // Authorize reads the .pub file to know which lines to take out, so it must run before that file
  // is deleted. If deleting the public file fails, the private one is not touched.
  if (public_key) {
    (void)Authorize(ctx, name, false);
    QM_CHECK(remove(ctx, keyFile(name) + ".pub"));
  }
  if (private_key) QM_CHECK(remove(ctx, keyFile(name)));
  return base::ok();
}

Result<void> Manager::Authorize(const base::Context& ctx, std::string_view name, bool add) const {
  QM_CHECK(ValidName(name));
  auto text = read(ctx, keyFile(name) + ".pub");
  if (!text) return Error(fmt::format("public key {} not found", name));
  PublicKey key = QM_TRY(ParsePublic(*text));
  std::vector<std::string> lines = QM_TRY(authorized(ctx));
  std::vector<std::string> kept;
  bool found = false;
  for (auto& line : lines) {
    if (base::trim_space(line).empty()) continue;
    // A match is by data, so lines with options or another comment count, and removal takes out
    // every duplicate. Lines that do not parse as a key are kept as they stand.
    if (auto k = ParsePublic(line); k && k->Blob == key.Blob) {
      found = true;
      if (add) kept.push_back(std::move(line));
      continue;
    }
    kept.push_back(std::move(line));
  }
  // An authorized key is left alone without a write, so options on its existing line survive.
  if (add && found) return base::ok();
  if (add) kept.push_back(key.Line());
  QM_CHECK(ensureDir(ctx));
  std::string content;
  // Each line gets its newline, so the last one is closed too.
  for (const auto& l : kept) content += l + "\n";
  return write(ctx, ".ssh/authorized_keys", std::move(content), "0600");
}

}  // namespace quillmar::sshkeys
