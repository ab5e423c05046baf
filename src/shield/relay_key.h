// The relay key: a secret that only the web server's own configuration carries to the check
// socket. The web server's users may ask the check for any address and site, and under Apache an
// account's .htaccess can make the server relay a request of its own there (RewriteRule [P]), so
// the daemon believes a web-server request only when it carries the key. The agent makes the key
// once, in a file of root's alone (0600), and writes it into the server-level files it renders
// (files no account can read); the daemon reads it from the same file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::shield {

inline constexpr const char* kRelayKeyPath = "/etc/quillmar-shield/relay.key";
// nginx sends the key in this request header (a query would be written into the error log's
// "upstream" part of a failed request); Apache and LiteSpeed put it first in the query as key=,
// as their rewrite rules can only carry a literal in the URL.
inline constexpr std::string_view kRelayKeyHeader = "X-Quillmar-Shield-Key";
inline constexpr std::string_view kRelayKeyParam = "key";

// Whether text is a key: 64 lowercase hexadecimal digits.
bool IsRelayKey(std::string_view text);

// The key kept in the file at path (the key on one line); empty when there is no file or it holds
// no key. Other failures to read it are returned.
base::Result<std::string> ReadRelayKey(const std::string& path = kRelayKeyPath);

// A new key: 32 random bytes in hexadecimal. Its file is written with the web server's files that
// carry it, in their transaction.
base::Result<std::string> NewRelayKey();

// The key as the daemon checks it: read from its file when first needed, and again when a value
// does not match and the file changed since (the agent may make the key after the daemon
// started). The daemon never writes the file.
class RelayKey {
 public:
  explicit RelayKey(std::string path = kRelayKeyPath) : path_(std::move(path)) {}
  RelayKey(const RelayKey&) = delete;
  RelayKey& operator=(const RelayKey&) = delete;

  // Whether the request carries the key: in the header value, or as the first value of key in
  // the query. While there is no key file at all, the web server's rules were written before the
  // agent made a key and carry none: every request is taken, as it was before there were keys.
  // A file that is there but holds no key matches nothing.
  bool Carried(std::string_view header, std::string_view query) const;

 private:
  bool matches(std::string_view value) const;  // under mu_
  void reload() const;                         // under mu_

  const std::string path_;
  mutable std::mutex mu_;
  mutable std::string key_;
  // The file the key was read from; a key is read again only when one of these changed.
  mutable bool read_ = false;
  mutable bool absent_ = false;  // no file at the path when last looked
  mutable dev_t dev_ = 0;
  mutable ino_t ino_ = 0;
  mutable off_t size_ = 0;
  mutable timespec mtime_{};
  mutable timespec ctime_{};
};

}  // namespace quillmar::shield
