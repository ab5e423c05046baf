// The Rspamd controller client: statistics, scan history and training, over the controller's
// unix socket.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "fetch/transfer.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "sys/files.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBody = 32u << 20;
constexpr size_t kMaxLearn = 20u << 20;

double number(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return std::isfinite(v->as_double()) ? v->as_double() : 0;
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return 0;
}

std::vector<std::string> texts(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

}  // namespace

Result<std::vector<HistoryRow>> ParseHistory(std::string_view body, std::string_view query_in,
                                             std::string_view action, int limit) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec) return Error(fmt::format("decode rspamd history: {}", ec.message()));
  if (!doc.is_object()) return Error("decode rspamd history: not an object");
  std::vector<HistoryRow> rows;
  const std::string query = base::to_lower_ascii(base::trim_space(query_in));
  auto* list = doc.as_object().if_contains("rows");
  if (list != nullptr && !list->is_null() && !list->is_array())
    return Error("decode rspamd history: rows is not a list");
  if (list != nullptr && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (!v.is_object()) return Error("decode rspamd history: a row is not an object");
      const auto& o = v.as_object();
      HistoryRow r;
      r.time = internal::wholeNumber(number(o, "unix_time"));
      r.size = internal::wholeNumber(number(o, "size"));
      r.message_id = internal::text(o, "message-id");
      r.ip = internal::text(o, "ip");
      r.from = internal::text(o, "sender_smtp");
      if (r.from.empty()) r.from = internal::text(o, "sender_mime");
      r.subject = internal::text(o, "subject");
      r.action = internal::text(o, "action");
      r.score = number(o, "score");
      r.required = number(o, "required_score");
      r.user = internal::text(o, "user");
      if (r.user == "unknown") r.user.clear();
      r.scan_time = number(o, "time_real");
      r.rcpt = texts(o, "rcpt_smtp");
      if (r.rcpt.empty()) r.rcpt = texts(o, "rcpt_mime");
      if (!action.empty() && r.action != action) continue;
      if (!query.empty()) {
        std::string hay = r.from + " " + r.subject + " " + r.ip + " " + r.message_id;
        for (const auto& to : r.rcpt) hay += " " + to;
        if (base::to_lower_ascii(hay).find(query) == std::string::npos) continue;
      }
      if (auto* sym = o.if_contains("symbols"); sym && sym->is_object()) {
        for (const auto& [name, sv] : sym->as_object()) {
          HistorySymbol s{.name = std::string(name)};
          if (sv.is_object()) {
            s.score = number(sv.as_object(), "score");
            s.description = internal::text(sv.as_object(), "description");
            s.options = texts(sv.as_object(), "options");
            if (s.options.size() > 5) s.options.resize(5);
          }
          r.symbols.push_back(std::move(s));
        }
        std::sort(r.symbols.begin(), r.symbols.end(), [](const auto& a, const auto& b) {
          if (std::fabs(a.score) != std::fabs(b.score))
            return std::fabs(a.score) > std::fabs(b.score);
          return a.name < b.name;
        });
      }
      rows.push_back(std::move(r));
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HistoryRow& a, const HistoryRow& b) { return a.time > b.time; });
  const size_t keep = limit >= 1 && limit <= 2000 ? size_t(limit) : 500;
  if (rows.size() > keep) rows.resize(keep);
  return rows;
}

Result<std::string> Manager::Controller(const base::Context& ctx, std::string_view method,
                                        std::string_view path, std::string_view body) const {
  if (!Installed()) return Error("the mail server is not installed on this node");
  fetch::Transport transport;
  transport.unix_socket = Files.controller;
  fetch::Request req{.method = std::string(method),
                     .url = fmt::format("http://rspamd{}", path),
                     .headers = {"Content-Type:", "Expect:"},
                     .body = std::string(body)};
  fetch::Options opts;
  opts.timeout = 60s;
  opts.max_body = kMaxBody;
  auto resp = fetch::Perform(ctx, transport, req, opts);
  if (!resp) return base::wrap("rspamd controller", resp.error());
  if (resp->body_error) return std::move(*resp->body_error);
  if (resp->status >= 300)
    return Error(fmt::format("rspamd {}: {}", resp->status_line, base::trim_space(resp->body)));
  return std::move(resp->body);
}

Result<boost::json::object> Manager::SpamStats(const base::Context& ctx,
                                               std::string_view period_in) const {
  const std::string stat_body = QM_TRY(Controller(ctx, "GET", "/stat", ""));
  boost::system::error_code ec;
  auto stat = boost::json::parse(stat_body, ec);
  if (ec) return Error(fmt::format("decode rspamd stat: {}", ec.message()));
  if (!stat.is_object()) return Error("decode rspamd stat: not an object");
  std::string period = "day";
  for (const char* p : {"day", "week", "month", "year"})
    if (period_in == p) period = p;
  boost::json::object out;
  out["stat"] = std::move(stat);
  out["period"] = period;
  if (auto graph = Controller(ctx, "GET", "/graph?type=" + period, "")) {
    auto g = boost::json::parse(*graph, ec);
    if (!ec) out["graph"] = std::move(g);
  }
  int64_t queued = 0;
  int dir = ::open(Files.learn_spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    for (const auto& name : internal::listDir(dir))
      if (name.size() > 3 && name.ends_with(".eml")) ++queued;
    ::close(dir);
  }
  out["queued_learning"] = queued;
  return out;
}

Result<std::vector<HistoryRow>> Manager::SpamHistory(const base::Context& ctx,
                                                     std::string_view query,
                                                     std::string_view action, int limit) const {
  const std::string body = QM_TRY(Controller(ctx, "GET", "/history", ""));
  return ParseHistory(body, query, action, limit);
}

Result<void> Manager::UISession(std::string_view token) const {
  const std::string& dir = Files.rspamd_sso;
  // The directory and its missing parents, owner only.
  QM_CHECK(sys::MkdirAll(dir, 0700, 0700));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  const std::string name =
      base::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  const auto now = std::chrono::system_clock::now();
  const int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 60;
  auto written = env_->WriteFile(dir + "/" + name, std::to_string(expiry), 0600);
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    for (const auto& entry : internal::listDir(fd)) {
      struct stat st {};
      if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto mtime =
          std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (now - mtime > std::chrono::minutes(10)) (void)::unlinkat(fd, entry.c_str(), 0);
    }
    ::close(fd);
  }
  if (!written) return std::move(written).error();
  return base::ok();
}

Result<void> Manager::Learn(const base::Context& ctx, std::string_view kind,
                            std::string_view message) const {
  if (kind != "spam" && kind != "ham") return Error("learn spam or ham");
  if (message.empty() || message.size() > kMaxLearn)
    return Error("the message must be between 1 byte and 20 MB");
  auto r = Controller(ctx, "POST", fmt::format("/learn{}", kind), message);
  if (!r && base::to_lower_ascii(r.error().message()).find("already learned") == std::string::npos)
    return std::move(r.error());
  return base::ok();
}

std::string internal::text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace quillmar::mail
