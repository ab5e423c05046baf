#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/json.h"

namespace quillmar::base {

namespace {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s, false);
  return out;
}

void append_attr(std::string& line, const Attr& a) {
  line += ',';
  json::append_string(line, a.key, false);
  line += ':';
  line += a.value;
}

}  // namespace

Attr::Attr(std::string_view key, std::string_view v) : key(key), value(quoted(v)) {}

Attr::Attr(std::string_view key, bool v) : key(key), value(v ? "true" : "false") {}

Attr::Attr(std::string_view key, double v) : key(key) {
  if (auto r = json::append_float(value, v); !r) value = quoted("!ERROR:" + r.error().message());
}

Attr::Attr(std::string_view key, Time t) : key(key) {
  value = '"' + format_rfc3339_millis_local(t) + '"';
}

Attr Attr::raw(std::string_view key, std::string json_text) {
  Attr a;
  a.key = key;
  a.value = std::move(json_text);
  return a;
}

Attr err(const Error& e) {
  return Attr("err", std::string_view(e.message()));
}

struct Logger::Output {
  std::mutex mu;
  int fd = -1;
  Sink sink;
  const Clock* clock;

  void write(const std::string& line) {
    std::lock_guard lock(mu);
    if (sink) {
      sink(line);
      return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report it
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

Logger::Logger(int fd, const Clock& clock) : out_(std::make_shared<Output>()) {
  out_->fd = fd;
  out_->clock = &clock;
}

Logger::Logger(Sink sink, const Clock& clock) : out_(std::make_shared<Output>()) {
  out_->sink = std::move(sink);
  out_->clock = &clock;
}

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!enabled(level)) return;
  Time now(std::chrono::time_point_cast<std::chrono::nanoseconds>(out_->clock->wall()));
  std::string line;
  line.reserve(96 + msg.size() + prefix_.size() + attrs.size() * 24);
  line += "{\"time\":\"";
  line += format_rfc3339_millis_local(now);
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"msg\":";
  json::append_string(line, msg, false);
  line += prefix_;
  for (const Attr& a : attrs) append_attr(line, a);
  line += "}\n";
  out_->write(line);
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) append_attr(l.prefix_, a);
  return l;
}

}  // namespace quillmar::base
