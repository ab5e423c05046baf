// The node side of the mail stack itself: the checks of the node-wide mail settings, the
// Dovecot and Rspamd configuration, the outgoing-mail limits, the Postfix settings, the Rspamd
// allow/block lists, and the readers of the mail log and queue.
//
// Everything here is pure text in, text out; the Manager (mail.h) writes the files and runs the
// programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "model/model.h"

namespace quillmar::mail {

// ---- Settings and configuration ----------------------------------------------------------------

// The node-wide mail settings; the first rule that fails gives the error.
base::Result<void> ValidSettings(const model::MailSettings& s);

// The built-in node-wide settings: those of a node that never stored any, and the values of the
// keys an installation is not given.
model::MailSettings DefaultSettings();

// Postfix's authorized_submit_users for the "block nobody" setting.
std::string SubmitUsers(bool block_nobody);

// The DKIM keys as Rspamd's signing reads them (Paths::dkim of mail.h holds them).
inline constexpr std::string_view kDkimKeyPath = "/var/lib/rspamd/dkim/$domain.$selector.key";

// Rspamd's map of the accounts' mail domains and logins, as the signing rule reads it
// (SignersMap in mail.h renders it).
inline constexpr std::string_view kSignersMap = "/etc/rspamd/local.d/quillmar_signers.map";

// Postfix's {daemon_name} for Milters of mail that the sendmail command submitted (the cleanup
// service's own value): such mail's envelope sender is bound to the local user that submitted it
// (local_login_sender_maps), so it names the sender; no SMTP service carries this name.
inline constexpr std::string_view kSendmailDaemonName = "quillmar-sendmail";

// The Rspamd Lua script of the outgoing limits (per-domain hourly limit, spammer hold/reject) and
// of the DKIM and ARC signing rule: a message is signed only for its From domain, and only when
// that domain belongs to the account that sent it, known by the authenticated login's domain or,
// for mail submitted with sendmail, by its envelope sender (a domain of the account, or the bare
// login qualified with origin, Postfix's myorigin). signers is the SignersMap file. The script
// registers its rules once however often it is loaded.
std::string OutboundRules(const model::MailSettings& s, std::string_view origin = "",
                          std::string_view signers = kSignersMap);

// local.d/rspamd.lua: loads the outgoing-limits script at lua_path for Rspamd releases that read
// no lua.local.d (Debian's 3.4 among them); newer releases load it from there as well.
std::string RspamdLoader(std::string_view lua_path);

// The key-value server that only Rspamd uses: its unit (redis or valkey), its unix socket in the
// unit's run-time directory, and the agent's part of its configuration (no TCP listener; the
// socket reachable by the server's group, which Rspamd's user joins).
std::string KeyValueSocket(std::string_view unit);
std::string KeyValueConf(std::string_view unit);

// Dovecot's whole dovecot.conf.
std::string DovecotConf(std::string_view host, std::string_view cert, std::string_view key);

// Where the Rspamd allow/block map files live (their absolute paths are written into the
// multimap configuration).
inline constexpr std::string_view kRspamdLocal = "/etc/rspamd/local.d";

// The six map files by "LIST_KIND" (allow_ip ... block_domain).
const std::map<std::string, std::string>& ListFiles();

// The multimap configuration of the six map files under dir.
std::string MultimapConf(std::string_view dir = kRspamdLocal);

// Rspamd's milter, the proxy worker that Postfix hands every message to: a unix socket in a
// directory of Postfix's queue that only Rspamd's user (its owner) and the postfix group enter
// (kMilterDirMode; new files in it take the postfix group). Postfix names it relative to its queue
// directory, which is also a chrooted smtpd's root: the one name serves chrooted and unchrooted
// services alike.
inline constexpr std::string_view kMilterDir = "/var/spool/postfix/rspamd";
inline constexpr mode_t kMilterDirMode = 02750;
inline constexpr std::string_view kMilterSocket = "/var/spool/postfix/rspamd/milter.sock";
inline constexpr std::string_view kPostfixMilter = "unix:rspamd/milter.sock";

// The files of /etc/rspamd/local.d by name, each without the managed-file line (ratelimit.conf
// and multimap.conf included); Rspamd reaches its key-value server on redis_socket and binds its
// milter on milter_socket.
std::map<std::string, std::string> RspamdFiles(
    const model::MailSettings& s, std::string_view map_dir = kRspamdLocal,
    std::string_view redis_socket = "/run/redis/redis.sock",
    std::string_view milter_socket = kMilterSocket);

// Where Postfix's relay for outgoing mail goes: "[host]:port" (587 when the smarthost has none).
std::string RelayDestination(std::string_view smarthost);

// The entries of the one "postconf -e" run that sets main.cf (relay entries included); type is
// Postfix's map type and dir the directory of the system's tables.
std::vector<std::string> MainEntries(std::string_view host, std::string_view cert,
                                     std::string_view key, const model::MailSettings& s,
                                     std::string_view type, std::string_view protocols,
                                     std::string_view dir = "/etc/postfix/quillmar");

// The postconf runs (arguments only) that set master.cf's submission and smtps services and the
// cleanup service's {daemon_name} (kSendmailDaemonName).
std::vector<std::vector<std::string>> MasterRuns();

// ---- Allow and block lists ---------------------------------------------------------------------

// The payload of the list job.
struct Lists {
  std::vector<std::string> allow{};
  std::vector<std::string> block{};
};
BOOST_DESCRIBE_STRUCT(Lists, (), (allow, block))

// One list sorted into its kinds; entries are lower-cased, networks have their host bits cleared.
struct SplitEntries {
  std::vector<std::string> addresses;
  std::vector<std::string> domains;
  std::vector<std::string> networks;
};
base::Result<SplitEntries> SplitList(const std::vector<std::string>& entries);

struct HistorySymbol {
  std::string name{};
  double score = 0;
  std::string description{};
  std::vector<std::string> options{};
};
BOOST_DESCRIBE_STRUCT(HistorySymbol, (), (name, score, description, options))
constexpr auto json_options(const HistorySymbol*) {
  return std::array{json::Opt{"description", json::omitempty},
                    json::Opt{"options", json::omitempty}};
}

// One message of the spam filter's scan history.
struct HistoryRow {
  int64_t time = 0;
  std::string message_id{};
  std::string ip{};
  std::string from{};
  std::vector<std::string> rcpt{};
  std::string subject{};
  std::string action{};
  double score = 0;
  double required = 0;
  int64_t size = 0;
  std::string user{};
  std::vector<HistorySymbol> symbols{};
  double scan_time = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryRow, (),
                      (time, message_id, ip, from, rcpt, subject, action, score, required, size,
                       user, symbols, scan_time))
constexpr auto json_options(const HistoryRow*) {
  return std::array{json::Opt{"rcpt", json::nullempty}, json::Opt{"user", json::omitempty},
                    json::Opt{"symbols", json::nullempty}};
}

// The rows of the controller's /history answer, filtered by action (exact) and query (any case),
// newest first, at most limit (500 when limit is outside 1..2000).
base::Result<std::vector<HistoryRow>> ParseHistory(std::string_view body, std::string_view query,
                                                   std::string_view action, int limit);

// One mailbox's quota use.
struct MailboxUsage {
  std::string address{};
  int64_t bytes = 0;
  int64_t limit = 0;
  int64_t messages = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxUsage, (), (address, bytes, limit, messages))

// Reads "doveadm -f json quota get" output into usage; false when it is not a list of objects.
bool ParseQuota(std::string_view out, MailboxUsage& usage);

// ---- Mail log and queue ------------------------------------------------------------------------

struct Delivery {
  std::string time{};
  std::string queue_id{};
  std::string from{};
  std::string to{};
  std::string status{};
  std::string relay{};
  std::string message{};
};
BOOST_DESCRIBE_STRUCT(Delivery, (), (time, queue_id, from, to, status, relay, message))
constexpr auto json_options(const Delivery*) {
  return std::array{json::Opt{"queue_id", json::omitempty}, json::Opt{"relay", json::omitempty},
                    json::Opt{"message", json::omitempty}};
}

// The deliveries and rejections of the domains in log lines, newest first, at most limit (250
// when limit is outside 1..1000); search narrows them to sender, recipient or queue id.
std::vector<Delivery> ParseDeliveries(const std::vector<std::string_view>& lines,
                                      const std::vector<std::string>& domains,
                                      std::string_view search, int limit);

// The last n lines of a mail log file, reading at most its last 16 MiB. buf holds the bytes the
// views point into. Fails when the file cannot be opened.
base::Result<std::vector<std::string_view>> TailLines(const std::string& path, size_t n,
                                                      std::string& buf);

struct QueueItem {
  std::string id{};
  std::string queue{};
  int64_t arrival = 0;
  int64_t size = 0;
  std::string sender{};
  std::vector<std::string> recipients{};
  std::string reason{};
};
BOOST_DESCRIBE_STRUCT(QueueItem, (), (id, queue, arrival, size, sender, recipients, reason))
constexpr auto json_options(const QueueItem*) {
  return std::array{json::Opt{"recipients", json::nullempty}, json::Opt{"reason", json::omitempty}};
}

struct QueueSummary {
  int64_t total = 0;
  int64_t active = 0;
  int64_t deferred = 0;
  int64_t hold = 0;
  int64_t oldest = 0;
};
BOOST_DESCRIBE_STRUCT(QueueSummary, (), (total, active, deferred, hold, oldest))
constexpr auto json_options(const QueueSummary*) {
  return std::array{json::Opt{"oldest", json::omitempty}};
}

// The items of "postqueue -j" output, newest first, cut to limit when limit is above 0.
std::vector<QueueItem> ParseQueue(std::string_view out, int limit);
// The counts of a queue listing.
QueueSummary Summarize(const std::vector<QueueItem>& items);

// The program and arguments of a queue action, or the error that refuses it.
base::Result<std::vector<std::string>> QueueCommand(std::string_view action, std::string_view id);

}  // namespace quillmar::mail
