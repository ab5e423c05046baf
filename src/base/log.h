// The structured logger: one JSON object per line, as Go's log/slog JSON handler writes them.
//
//   {"time":"2026-12-14T09:18:59.123+01:00","level":"INFO","msg":"job done","id":"j1","ms":12}
//
// time is the local time with milliseconds, level one of DEBUG, INFO, WARN, ERROR, then the
// message and the attributes in the order given. Records below INFO are not written. Strings are
// escaped as in JSON but without the HTML escapes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace quillmar::base {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

// One attribute of a record: a key and its value, kept as the JSON text that is written.
struct Attr {
  Attr(std::string_view key, std::string_view v);
  Attr(std::string_view key, const char* v) : Attr(key, std::string_view(v)) {}
  Attr(std::string_view key, const std::string& v) : Attr(key, std::string_view(v)) {}
  Attr(std::string_view key, bool v);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view key, I v)
      : key(key) {
    if constexpr (std::is_signed_v<I>) {
      value = std::to_string(static_cast<long long>(v));
    } else {
      value = std::to_string(static_cast<unsigned long long>(v));
    }
  }
  // A float as encoding/json writes it; NaN and infinities as the text "!ERROR:json: ...".
  Attr(std::string_view key, double v);
  // A duration as integer nanoseconds.
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : Attr(key, static_cast<long long>(std::chrono::duration_cast<Duration>(d).count())) {}
  // A time as the local time with milliseconds.
  Attr(std::string_view key, Time t);

  // A value given as JSON text, written as it is (for example json::encode of a record with
  // escape_html off, as slog writes nested values).
  static Attr raw(std::string_view key, std::string json_text);

  std::string key;
  std::string value;  // the value as JSON text

 private:
  Attr() = default;
};

// The attribute "err" holding the error's text.
Attr err(const Error& e);

// Thread-safe; copies and loggers made by with() share one output, and each record reaches it in
// one piece (one write on a file descriptor), so lines never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to the file descriptor (standard error by default), which stays open.
  explicit Logger(int fd = 2, const Clock& clock = real_clock());
  // Hands each line, with its final line feed, to the sink (under the logger's lock).
  explicit Logger(Sink sink, const Clock& clock = real_clock());

  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::debug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::info, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::warn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::error, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void log(Level level, std::string_view msg, std::span<const Attr> attrs = {}) const;

  // A logger that writes these attributes before each record's own (slog's With).
  Logger with(std::initializer_list<Attr> attrs) const;

  bool enabled(Level level) const { return level >= Level::info; }

 private:
  struct Output;
  std::shared_ptr<Output> out_;
  std::string prefix_;  // the with() attributes, each as ,"key":value
};

}  // namespace quillmar::base
