// The texts of the mail stack's configuration: settings checks, dovecot.conf, the Rspamd files,
// the outgoing-limits script, the Postfix entries and the allow/block lists.
#include <re2/re2.h>

#include <algorithm>

#include <fmt/core.h>

#include "base/netaddr.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "validate/validate.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using internal::plainNumber;

// ---- Settings ----------------------------------------------------------------------------------

namespace {

bool badCredential(std::string_view s) {
  return s.size() > 200 || s.find_first_of(std::string_view(" \t\r\n:\0", 6)) != s.npos;
}

}  // namespace

Result<void> ValidSettings(const model::MailSettings& s) {
  if (!s.hostname.empty()) {
    if (auto r = validate::Domain(s.hostname); !r) return base::wrap("mail hostname", r.error());
  }
  static const re2::RE2 smarthost(R"(^[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?$)");
  if (!s.smarthost.empty() && !re2::RE2::FullMatch(s.smarthost, smarthost))
    return Error(
        fmt::format("invalid smarthost {} (use host or host:port)", base::quote(s.smarthost)));
  if (badCredential(s.smarthost_user) || badCredential(s.smarthost_pass))
    return Error("smarthost username/password may not contain spaces or ':'");
  if (s.hourly_limit < 0 || s.hourly_limit > 100000)
    return Error(
        fmt::format("invalid limits: hourly_limit must be 0 to 100000, not {}", s.hourly_limit));
  if (s.max_message_mb < 1 || s.max_message_mb > 500)
    return Error(
        fmt::format("invalid limits: max_message_mb must be 1 to 500, not {}", s.max_message_mb));
  if (!(s.spam_score >= 0 && s.spam_score <= 100) ||
      !(s.reject_score >= 0 && s.reject_score <= 1000))
    return Error("invalid spam scores");
  if (s.domain_hourly_limit < 0 || s.domain_hourly_limit > 1000000)
    return Error("invalid domain hourly limit");
  if (!s.spammer_action.empty() && s.spammer_action != "hold" && s.spammer_action != "reject")
    return Error(fmt::format("invalid spammer action {}", base::quote(s.spammer_action)));
  if (s.spammer_threshold < 0 || s.spammer_threshold > 10000)
    return Error("invalid spammer threshold");
  return base::ok();
}

model::MailSettings DefaultSettings() {
  return {.hourly_limit = 300, .max_message_mb = 50, .spam_score = 6, .reject_score = 15};
}

// ---- Outgoing limits ---------------------------------------------------------------------------

std::string SubmitUsers(bool block_nobody) {
  if (!block_nobody) return "static:anyone";
  return "!nobody, !apache, !nginx, !lsadm, static:anyone";
}

std::string OutboundRules(const model::MailSettings& s, std::string_view origin,
                          std::string_view signers) {
  const int64_t threshold = s.spammer_threshold > 0 ? s.spammer_threshold : 5;
  const std::string score = s.spam_score > 0 ? plainNumber(s.spam_score) : "6";
  std::string out = fmt::format(
      R"(-- Managed by Quillmar agent. Do not edit.
-- Outgoing mail rules from Admin > Tweak Settings > Mail.
local lua_maps = require "lua_maps"
local lua_redis = require "lua_redis"
local lua_util = require "lua_util"
local rspamd_logger = require "rspamd_logger"

local DOMAIN_LIMIT = {} -- messages per sender domain and hour; 0 means unlimited
local SPAM_ACTION = {} -- "hold", "reject" or "" (senders are not flagged)
local SPAM_THRESHOLD = {} -- spam-scored messages per hour that flag a sender
local SPAM_SCORE = {} -- the score from which an outgoing message counts as spam
local SIGNERS_MAP = {} -- "@DOMAIN USER" and "USER USER" lines: the account of a domain or login
local SENDMAIL_MTA = {} -- Postfix's daemon name for mail submitted with sendmail
local ORIGIN = {} -- the domain Postfix gives a bare login
local DKIM_KEY = {}
)",
      s.domain_hourly_limit, base::quote(s.spammer_action), threshold, score, base::quote(signers),
      base::quote(kSendmailDaemonName), base::quote(base::to_lower_ascii(origin)),
      base::quote(kDkimKeyPath));
  out += R"lua(
-- Rspamd releases that read lua.local.d load this file from there, older ones through the
-- agent's local.d/rspamd.lua: the rules are registered once.
if rawget(_G, 'QUILLMAR_OUTBOUND_RULES') then
  return
end
rawset(_G, 'QUILLMAR_OUTBOUND_RULES', true)

-- DKIM and ARC signing (the sign_condition of dkim_signing.conf and arc.conf): a message is
-- signed for its From domain only when that domain belongs to the account that sent it. Which
-- account that is: the one of the authenticated login's domain; for mail submitted with the
-- sendmail command, whose envelope sender Postfix holds to the submitting user's own login and
-- domains, the one of the envelope sender. Mail from other servers and over SMTP without a login
-- names no account and is not signed; so is mail with an empty envelope sender. Mail that a
-- mailbox's Sieve filter redirects leaves through sendmail with the mailbox as its sender, but it
-- is not the account's own: Pigeonhole marks every redirect with X-Sieve-Redirected-From, and
-- such mail goes on with the signatures it came with and no new one.
local SIGNERS = lua_maps.map_add_from_ucl(SIGNERS_MAP, 'map', 'mail domains and logins of accounts')

local function account_of(key)
  if not SIGNERS or not key then
    return nil
  end
  return SIGNERS:get_key(key)
end

local function sending_account(task)
  local user = task:get_user()
  if user and user ~= '' then
    return account_of(string.match(string.lower(user), '(@[^@]+)$'))
  end
  local mta = task:get_request_header('MTA-Name')
  if not mta or tostring(mta) ~= SENDMAIL_MTA then
    return nil
  end
  local from = (task:get_from('smtp') or {})[1]
  if not from or not from.domain or from.domain == '' then
    return nil
  end
  local domain = string.lower(from.domain)
  local by_domain = account_of('@' .. domain)
  if domain ~= ORIGIN then
    return by_domain
  end
  -- A bare login with the origin added (an address extension dropped). Where the origin is also
  -- an account's mail domain and the name another account's login, the sender is not known.
  local by_login = account_of(string.match(string.lower(from.user or ''), '^[^+]*'))
  if by_login and by_domain and by_login ~= by_domain then
    return nil
  end
  return by_login or by_domain
end

rawset(_G, 'quillmar_signing', function(task)
  if task:has_pre_result() then
    local action = task:get_metric_action()
    if action == 'reject' or action == 'soft reject' or action == 'drop' then
      return nil
    end
  end
  if task:get_header('X-Sieve-Redirected-From') then
    return nil
  end
  local from = task:get_from('mime')
  if not from or #from ~= 1 or not from[1].domain or from[1].domain == '' then
    return nil
  end
  local domain = string.lower(from[1].domain)
  local account = sending_account(task)
  if not account or account_of('@' .. domain) ~= account then
    return nil
  end
  return {domain = domain, selector = 'default', key = DKIM_KEY}
end)

if DOMAIN_LIMIT <= 0 and SPAM_ACTION == "" then
  return
end

local redis_params = lua_redis.parse_redis_server('quillmar')
if not redis_params then
  rspamd_logger.errx(rspamd_config, 'quillmar: no redis servers; outgoing mail limits are off')
  return
end

-- The sender whose outgoing mail is limited: the authenticated user, or the envelope sender of
-- mail submitted on this node. Mail from other servers has none.
local function outbound_sender(task)
  local user = task:get_user()
  if user and user ~= '' then
    return string.lower(user)
  end
  local ip = task:get_from_ip()
  if ip and ip:is_valid() and not ip:is_local() then
    return nil
  end
  local from = task:get_from('smtp')
  if from and from[1] and from[1].addr and from[1].addr ~= '' then
    return string.lower(from[1].addr)
  end
  return nil
end

if DOMAIN_LIMIT > 0 then
  local domain_script = lua_redis.add_redis_script([[
    local n = tonumber(redis.call('GET', KEYS[1]) or '0')
    if n >= tonumber(KEYS[2]) then
      return -1
    end
    n = redis.call('INCR', KEYS[1])
    redis.call('EXPIRE', KEYS[1], 3700)
    return n
  ]], redis_params)

  rspamd_config:register_symbol({
    name = 'QUILLMAR_DOMAIN_HOURLY_LIMIT',
    type = 'prefilter',
    priority = lua_util.symbols_priorities.medium,
    flags = 'empty,nostat',
    callback = function(task)
      local sender = outbound_sender(task)
      if not sender then
        return
      end
      local domain = sender:match('.*@(.+)$')
      if not domain then
        return
      end
      local key = 'quillmar_dom:' .. domain .. ':' .. os.date('!%Y%m%d%H')
      lua_redis.exec_redis_script(domain_script, {task = task, is_write = true},
        function(err, data)
          if err then
            rspamd_logger.errx(task, 'quillmar: domain limit check failed: ' .. tostring(err))
            return
          end
          if tonumber(data) == -1 then
            task:set_pre_result('soft reject', domain .. ' has reached its limit of ' ..
              DOMAIN_LIMIT .. ' emails per hour; try again later', 'quillmar')
          end
        end, {key, tostring(DOMAIN_LIMIT)})
    end,
  })
end

if SPAM_ACTION ~= "" then
  local read_script = lua_redis.add_redis_script([[
    return tonumber(redis.call('GET', KEYS[1]) or '0')
  ]], redis_params)
  local count_script = lua_redis.add_redis_script([[
    local n = redis.call('INCR', KEYS[1])
    redis.call('EXPIRE', KEYS[1], 3600)
    return n
  ]], redis_params)

  rspamd_config:register_symbol({
    name = 'QUILLMAR_OUTBOUND_SPAMMER',
    type = 'prefilter',
    priority = lua_util.symbols_priorities.medium,
    flags = 'empty,nostat',
    callback = function(task)
      local sender = outbound_sender(task)
      if not sender then
        return
      end
      lua_redis.exec_redis_script(read_script, {task = task, is_write = false},
        function(err, data)
          if err then
            rspamd_logger.errx(task, 'quillmar: spammer check failed: ' .. tostring(err))
            return
          end
          local n = tonumber(data) or 0
          if n < SPAM_THRESHOLD then
            return
          end
          task:cache_set('quillmar_spammer_flagged', true)
          local verb = SPAM_ACTION == 'hold' and 'holding' or 'rejecting'
          rspamd_logger.infox(task, 'quillmar: ' .. sender .. ' is a potential spammer (' ..
            n .. ' spam messages in the last hour); ' .. verb)
          if SPAM_ACTION == 'hold' then
            task:set_pre_result('quarantine',
              'Message held for review: this account was flagged as a potential spammer',
              'quillmar')
          else
            task:set_pre_result('reject',
              'Outgoing mail blocked: this account was flagged as a potential spammer; ' ..
              'contact your hosting provider', 'quillmar')
          end
        end, {'quillmar_spammer:' .. sender})
    end,
  })

  rspamd_config:register_symbol({
    name = 'QUILLMAR_OUTBOUND_SPAM_COUNT',
    type = 'postfilter',
    priority = lua_util.symbols_priorities.medium,
    flags = 'empty,nostat',
    callback = function(task)
      if task:cache_get('quillmar_spammer_flagged') then
        return
      end
      local sender = outbound_sender(task)
      if not sender then
        return
      end
      local score = task:get_metric_score('default')
      if not score or score[1] < SPAM_SCORE then
        return
      end
      lua_redis.exec_redis_script(count_script, {task = task, is_write = true},
        function(err, data)
          if err then
            rspamd_logger.errx(task, 'quillmar: spam count failed: ' .. tostring(err))
            return
          end
          local n = tonumber(data) or 0
          if n == SPAM_THRESHOLD then
            rspamd_logger.infox(task, 'quillmar: ' .. sender .. ' reached ' .. n ..
              ' spam messages this hour and is now a potential spammer')
          end
        end, {'quillmar_spammer:' .. sender})
    end,
  })
end
)lua";
  return out;
}

std::string RspamdLoader(std::string_view lua_path) {
  return fmt::format(
      "-- Managed by Quillmar agent. Do not edit.\n"
      "-- The outgoing mail rules, for Rspamd releases that read no lua.local.d.\n"
      "dofile({})\n",
      base::quote(lua_path));
}

// ---- Key-value server --------------------------------------------------------------------------

std::string KeyValueSocket(std::string_view unit) {
  return fmt::format("/run/{}/{}.sock", unit, unit);
}

std::string KeyValueConf(std::string_view unit) {
  return fmt::format(
      "# Managed by Quillmar agent. Do not edit.\n"
      "# Only Rspamd uses this server: no TCP listener, only a unix socket that the server's own\n"
      "# group reaches (Rspamd's user is in that group). Hosting accounts cannot connect.\n"
      "port 0\n"
      "unixsocket {}\n"
      "unixsocketperm 660\n",
      KeyValueSocket(unit));
}

// ---- Dovecot -----------------------------------------------------------------------------------

namespace {

// One listener of a Dovecot service; an empty mode turns it off. Names without a slash at the
// start are beneath base_dir (/run/dovecot); login/ and token-login/ are its directories for the
// login processes (user dovenull).
struct DovecotListener {
  std::string_view service, kind, name, mode, user, group;
};

// Grouped by service, in doveconf's order. Off: Dovecot's own LMTP socket (mail goes in through
// Postfix only), the indexer (no full-text search here) and URLAUTH (not offered), which are
// open to every local user by default; the director's and replicator's admin sockets are off
// already.
constexpr DovecotListener kDovecotListeners[] = {
    {"aggregator", "fifo", "replication-notify-fifo", "0600", "root", "root"},
    {"aggregator", "unix", "replication-notify", "0600", "root", "root"},
    {"anvil", "unix", "anvil-auth-penalty", "0600", "root", "root"},
    {"anvil", "unix", "anvil", "0600", "root", "root"},
    // Postfix's SASL authentication for submission.
    {"auth", "unix", "/var/spool/postfix/private/auth", "0660", "postfix", "postfix"},
    {"auth", "unix", "auth-client", "0600", "dovecot", "root"},
    {"auth", "unix", "auth-login", "0600", "dovecot", "root"},
    {"auth", "unix", "auth-master", "0600", "root", "root"},
    {"auth", "unix", "auth-userdb", "0600", "dovecot", "root"},
    {"auth", "unix", "login/login", "0600", "dovenull", "root"},
    {"auth", "unix", "token-login/tokenlogin", "", "", ""},
    {"auth-worker", "unix", "auth-worker", "0600", "dovecot", "root"},
    {"config", "unix", "config", "0600", "root", "root"},
    {"dict", "unix", "dict", "0660", "root", "dovecot"},
    {"dict-async", "unix", "dict-async", "0660", "root", "dovecot"},
    {"director", "fifo", "login/proxy-notify", "", "", ""},
    {"director", "unix", "director-admin", "0600", "root", "root"},
    {"director", "unix", "login/director", "", "", ""},
    {"dns-client", "unix", "dns-client", "0660", "root", "dovecot"},
    {"dns-client", "unix", "login/dns-client", "0600", "dovenull", "root"},
    {"doveadm", "unix", "doveadm-server", "0600", "root", "root"},
    {"imap-hibernate", "unix", "imap-hibernate", "0660", "root", "dovecot"},
    {"imap-urlauth-login", "unix", "imap-urlauth", "", "", ""},
    {"imap-urlauth-worker", "unix", "imap-urlauth-worker", "0600", "dovecot", "root"},
    {"imap-urlauth", "unix", "token-login/imap-urlauth", "", "", ""},
    {"imap", "unix", "imap-master", "0600", "root", "root"},
    {"imap", "unix", "login/imap", "0600", "dovenull", "root"},
    {"indexer-worker", "unix", "indexer-worker", "0600", "dovecot", "root"},
    {"indexer", "unix", "indexer", "", "", ""},
    {"ipc", "unix", "ipc", "0600", "dovecot", "root"},
    {"ipc", "unix", "login/ipc-proxy", "0600", "dovenull", "root"},
    // Postfix's delivery (virtual_transport); the private directory is Postfix's alone.
    {"lmtp", "unix", "/var/spool/postfix/private/dovecot-lmtp", "0600", "postfix", "postfix"},
    {"lmtp", "unix", "lmtp", "", "", ""},
    {"log", "unix", "log-errors", "0600", "root", "root"},
    {"managesieve", "unix", "login/sieve", "0600", "dovenull", "root"},
    {"old-stats", "fifo", "old-stats-mail", "0600", "root", "root"},
    {"old-stats", "fifo", "old-stats-user", "0600", "root", "root"},
    {"old-stats", "unix", "old-stats", "0600", "root", "root"},
    {"pop3", "unix", "login/pop3", "0600", "dovenull", "root"},
    {"replicator", "unix", "replicator-doveadm", "", "", ""},
    {"replicator", "unix", "replicator", "0600", "dovecot", "root"},
    {"stats", "unix", "login/stats-writer", "0600", "dovenull", "root"},
    {"stats", "unix", "stats-reader", "0600", "root", "root"},
    {"stats", "unix", "stats-writer", "0660", "root", "dovecot"},
};

}  // namespace

std::string DovecotConf(std::string_view host, std::string_view cert, std::string_view key) {
  std::string out =
      "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
      "# Virtual mailboxes of hosting accounts; system users cannot log in.\n";
  const std::pair<std::string_view, std::string> top[] = {
      {"protocols", "imap pop3 lmtp sieve"},
      {"listen", "*, ::"},
      {"ssl", "required"},
      {"ssl_cert", fmt::format("<{}", cert)},
      {"ssl_key", fmt::format("<{}", key)},
      {"ssl_min_protocol", "TLSv1.2"},
      {"ssl_prefer_server_ciphers", "yes"},
      {"disable_plaintext_auth", "yes"},
      {"auth_mechanisms", "plain login"},
      {"auth_username_format", "%Lu"},
      {"first_valid_uid", "1000"},
      {"mail_location", "maildir:~"},
      {"mail_plugins", "$mail_plugins quota"},
      {"log_path", "syslog"},
      {"syslog_facility", "mail"},
      {"login_greeting", "Mail server ready."},
  };
  for (const auto& [k, v] : top) out += fmt::format("{} = {}\n", k, v);

  out += "\nnamespace inbox {\n  inbox = yes\n";
  const std::pair<std::string_view, std::string_view> boxes[] = {{"Drafts", "subscribe"},
                                                                 {"Sent", "subscribe"},
                                                                 {"Junk", "subscribe"},
                                                                 {"Trash", "subscribe"},
                                                                 {"Archive", "create"}};
  for (const auto& [name, aut] : boxes)
    out += fmt::format("  mailbox {} {{\n    special_use = \\{}\n    auto = {}\n  }}\n", name, name,
                       aut);
  out += "}\n";

  out +=
      "\npassdb {\n  driver = passwd-file\n"
      "  args = scheme=SHA512-CRYPT username_format=%Lu /etc/dovecot/quillmar/users/%Ld\n}\n"
      "# Random webmail sign-on passwords made by the agent, good for 12 hours; tried only\n"
      "# after the mailbox password was refused.\n"
      "passdb {\n  driver = passwd-file\n"
      "  args = scheme=SHA256 username_format=%Lu /etc/dovecot/quillmar/sso\n}\n"
      "userdb {\n  driver = passwd-file\n"
      "  args = username_format=%Lu /etc/dovecot/quillmar/users/%Ld\n}\n";

  // Every listener of every service Dovecot runs here, with its owner and mode. Nothing is open
  // to every local user, hosting accounts included: mail goes in only through Postfix (and so
  // through Rspamd, its limits and its records), and Dovecot's own sockets are for root, its
  // internal user, its login processes and its mail processes (which run as the mailbox's owner
  // with Dovecot's group added). Mode 0 turns a listener off; base_dir and its login directories
  // are world-readable or Dovecot's login group's, so the modes here are what keeps others out.
  std::string_view service;
  for (const auto& l : kDovecotListeners) {
    if (l.service != service) {
      if (!service.empty()) out += "}\n";
      service = l.service;
      out += fmt::format("service {} {{\n", service);
    }
    out += fmt::format("  {}_listener {} {{\n", l.kind, l.name);
    if (l.mode.empty()) {
      out += "    mode = 0\n  }\n";
      continue;
    }
    out += fmt::format("    mode = {}\n    user = {}\n    group = {}\n  }}\n", l.mode, l.user,
                       l.group);
  }
  out += "}\n";
  out +=
      "service imap-login {\n"
      "  inet_listener imap {\n    port = 143\n  }\n"
      "  inet_listener imaps {\n    port = 993\n    ssl = yes\n  }\n}\n"
      "service pop3-login {\n"
      "  inet_listener pop3 {\n    port = 110\n  }\n"
      "  inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }\n}\n"
      // Only the webmail on this node manages filters, with the mailbox's password: on a
      // loopback port below 1024, so no account holds the port while Dovecot restarts.
      "service managesieve-login {\n"
      "  inet_listener sieve {\n    address = 127.0.0.1\n    port = 220\n  }\n}\n";

  out += fmt::format(
      "\n# Folders made by filters show up in mail clients and webmail.\n"
      "lda_mailbox_autocreate = yes\n"
      "lda_mailbox_autosubscribe = yes\n"
      "protocol lmtp {{\n  mail_plugins = $mail_plugins sieve\n"
      "  postmaster_address = postmaster@{}\n}}\n"
      "protocol imap {{\n  mail_plugins = $mail_plugins imap_quota imap_sieve\n"
      "  mail_max_userip_connections = 30\n}}\n",
      host);

  out += "\nplugin {\n";
  const std::pair<std::string_view, std::string_view> plugin[] = {
      {"quota", "maildir:User quota"},
      {"quota_rule", "*:storage=0"},
      {"quota_status_success", "DUNNO"},
      {"sieve", "file:~/sieve;active=~/.dovecot.sieve"},
      {"sieve_before", "/etc/dovecot/quillmar/sieve/%Ld/%Ln.sieve"},
      {"sieve_extensions", "+vacation-seconds"},
      {"sieve_vacation_min_period", "1h"},
      {"sieve_max_redirects", "10"},
      // Redirects and vacation replies leave with the mailbox's own address as envelope sender:
      // the only senders besides the empty one that the account's sendmail may use, and the
      // ones its DKIM signature goes with.
      {"sieve_redirect_envelope_from", "recipient"},
      {"sieve_vacation_send_from_recipient", "yes"},
      {"", ""},
      {"sieve_plugins", "sieve_imapsieve sieve_extprograms"},
      {"sieve_global_extensions", "+vnd.dovecot.pipe +vnd.dovecot.environment"},
      {"sieve_pipe_bin_dir", "/etc/dovecot/quillmar-learn"},
      {"imapsieve_mailbox1_name", "Junk"},
      {"imapsieve_mailbox1_causes", "COPY APPEND"},
      {"imapsieve_mailbox1_before",
       "file:/etc/dovecot/quillmar-learn/report-spam.sieve;bindir=~/quillmar-learn-bin"},
      {"imapsieve_mailbox2_name", "*"},
      {"imapsieve_mailbox2_from", "Junk"},
      {"imapsieve_mailbox2_causes", "COPY"},
      {"imapsieve_mailbox2_before",
       "file:/etc/dovecot/quillmar-learn/report-ham.sieve;bindir=~/quillmar-learn-bin"},
  };
  for (const auto& [k, v] : plugin) {
    if (k.empty()) {
      out += "  # Spam training: moving mail into Junk reports spam, out of Junk reports ham.\n";
      continue;
    }
    out += fmt::format("  {} = {}\n", k, v);
  }
  out += "}\n";
  return out;
}

// ---- Rspamd ------------------------------------------------------------------------------------

namespace {

struct ListMap {
  std::string_view key, symbol, type, filter;
};
constexpr ListMap kMaps[] = {
    {"allow_ip", "QUILLMAR_ALLOW_IP", "ip", ""},
    {"allow_from", "QUILLMAR_ALLOW_FROM", "from", "email:addr"},
    {"allow_domain", "QUILLMAR_ALLOW_DOMAIN", "from", "email:domain"},
    {"block_ip", "QUILLMAR_BLOCK_IP", "ip", ""},
    {"block_from", "QUILLMAR_BLOCK_FROM", "from", "email:addr"},
    {"block_domain", "QUILLMAR_BLOCK_DOMAIN", "from", "email:domain"},
};

}  // namespace

const std::map<std::string, std::string>& ListFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> m;
    for (const auto& l : kMaps) m.emplace(l.key, fmt::format("quillmar_{}.map", l.key));
    return m;
  }();
  return files;
}

std::string MultimapConf(std::string_view dir) {
  std::string out;
  for (const auto& l : kMaps) {
    out += fmt::format("{} {{\n  type = \"{}\";\n", l.symbol, l.type);
    if (!l.filter.empty()) out += fmt::format("  filter = \"{}\";\n", l.filter);
    out += fmt::format("  map = \"{}/{}\";\n", dir, ListFiles().at(std::string(l.key)));
    if (l.key.starts_with("allow")) {
      out += "  score = -20.0;\n  description = \"Quillmar server allow list\";\n";
    } else {
      out +=
          "  prefilter = true;\n  action = \"reject\";\n"
          "  message = \"Message rejected by the server's block list\";\n"
          "  description = \"Quillmar server block list\";\n";
    }
    out += "}\n";
  }
  return out;
}

std::map<std::string, std::string> RspamdFiles(const model::MailSettings& s,
                                               std::string_view map_dir,
                                               std::string_view redis_socket,
                                               std::string_view milter_socket) {
  std::map<std::string, std::string> f;
  // The socket's group is its directory's (postfix); the directory keeps everyone else out.
  f["worker-proxy.inc"] = fmt::format(
      "milter = yes;\ntimeout = 120s;\nbind_socket = \"{} mode=0660\";\n"
      "upstream \"local\" {{\n  default = yes;\n  self_scan = yes;\n}}\n",
      milter_socket);
  f["worker-controller.inc"] =
      "bind_socket = \"/run/rspamd/controller.sock mode=0600 owner=root\";\n";
  // No TCP port at all: Rspamd does not start while another process holds one of its ports.
  f["worker-normal.inc"] = "bind_socket = \"/run/rspamd/normal.sock mode=0600\";\n";
  f["redis.conf"] = fmt::format("servers = {};\n", base::quote(redis_socket));
  f["milter_headers.conf"] =
      "use = [\"x-spamd-bar\", \"x-spam-status\", \"authentication-results\"];\n"
      "authenticated_headers = [\"authentication-results\"];\n";
  // Rspamd's own options cannot tie a From domain to the account behind a login or a local user:
  // the rule in the outgoing-mail script (OutboundRules) decides which account signs for what.
  const std::string signing = fmt::format(
      "enabled = true;\n"
      "sign_condition = \"return function(task) return quillmar_signing(task) end\";\n"
      "use_esld = false;\nselector = \"default\";\npath = {};\n",
      base::quote(kDkimKeyPath));
  f["dkim_signing.conf"] = signing;
  f["arc.conf"] = signing;
  f["actions.conf"] = fmt::format(
      "reject = {};\nadd_header = {};\ngreylist = {};\nquarantine {{\n  flags = "
      "[\"no_threshold\"];\n}}\n",
      s.reject_score > 0 ? plainNumber(s.reject_score) : "null", plainNumber(s.spam_score),
      s.greylisting ? "4" : "null");
  f["greylist.conf"] = s.greylisting ? "enabled = true;\n" : "enabled = false;\n";
  f["history_redis.conf"] = "nrows = 2000;\nsubject_privacy = false;\n";
  f["multimap.conf"] = MultimapConf(map_dir);
  if (s.hourly_limit > 0) {
    f["ratelimit.conf"] = fmt::format(
        "rates {{\n  quillmar_mailbox {{\n    selector = \"user.lower\";\n    bucket = {{\n"
        "      burst = {};\n      rate = \"{} / 1h\";\n    }}\n  }}\n}}\n",
        s.hourly_limit, s.hourly_limit);
  } else {
    f["ratelimit.conf"] = "rates {\n}\n";
  }
  return f;
}

// ---- Postfix -----------------------------------------------------------------------------------

std::string RelayDestination(std::string_view smarthost) {
  std::string_view host = smarthost;
  std::string_view port = "587";
  if (auto colon = smarthost.rfind(':'); colon != smarthost.npos && colon != 0) {
    host = smarthost.substr(0, colon);
    port = smarthost.substr(colon + 1);
  }
  return fmt::format("[{}]:{}", host, port);
}

std::vector<std::string> MainEntries(std::string_view host, std::string_view cert,
                                     std::string_view key, const model::MailSettings& s,
                                     std::string_view type, std::string_view protocols,
                                     std::string_view dir) {
  auto map = [&](std::string_view name) { return fmt::format("{}:{}/{}", type, dir, name); };
  std::vector<std::string> e = {
      fmt::format("myhostname={}", host),
      "myorigin=$myhostname",
      "inet_interfaces=all",
      fmt::format("inet_protocols={}", protocols),
      "smtp_address_preference=ipv4",
      "mydestination=$myhostname, localhost.$mydomain, localhost",
      "mynetworks=127.0.0.0/8 [::1]/128",
      "smtpd_banner=$myhostname ESMTP",
      "biff=no",
      "append_dot_mydomain=no",
      "recipient_delimiter=+",
      "virtual_mailbox_domains=" + map("domains"),
      "virtual_mailbox_maps=" + map("mailboxes"),
      "virtual_alias_maps=" + map("aliases"),
      "virtual_transport=lmtp:unix:private/dovecot-lmtp",
      "smtpd_sender_login_maps=" + map("senders"),
      "smtpd_sasl_type=dovecot",
      "smtpd_sasl_path=private/auth",
      "smtpd_sasl_auth_enable=no",
      "smtpd_sasl_security_options=noanonymous, noplaintext",
      "smtpd_sasl_tls_security_options=noanonymous",
      fmt::format("smtpd_tls_cert_file={}", cert),
      fmt::format("smtpd_tls_key_file={}", key),
      "smtpd_tls_security_level=may",
      "smtpd_tls_auth_only=yes",
      "smtpd_tls_mandatory_protocols=!SSLv2, !SSLv3, !TLSv1, !TLSv1.1",
      "smtpd_tls_protocols=!SSLv2, !SSLv3, !TLSv1, !TLSv1.1",
      "smtpd_tls_loglevel=1",
      "smtp_tls_security_level=may",
      "smtp_tls_loglevel=1",
      "smtpd_helo_required=yes",
      "disable_vrfy_command=yes",
      // Port 25 relays for no one: a client on loopback may be any local process, a hosting
      // account's too, and would send in anyone's name from the node's address. The node's own
      // mail leaves through sendmail (its sender bound to the local user) or authenticated
      // submission; on port 25 loopback is an outside client like any other.
      "smtpd_recipient_restrictions=reject_non_fqdn_recipient, reject_unknown_recipient_domain, "
      "check_recipient_access " +
          map("rcpt_access") + ", permit_sasl_authenticated, reject_unauth_destination",
      "smtpd_relay_restrictions=permit_sasl_authenticated, defer_unauth_destination",
      fmt::format("message_size_limit={}", s.max_message_mb * 1048576),
      "mailbox_size_limit=0",
      // Mail to a hosting account's own name at the node's host name goes to local delivery,
      // which reads the account's ~/.forward: there it may forward to addresses, but a program
      // or a file named there would be run or written as the account outside its cage and its
      // limits, also while it is suspended. Only the system's aliases may name them.
      "allow_mail_to_commands=alias",
      "allow_mail_to_files=alias",
      "milter_protocol=6",
      "milter_default_action=accept",
      "milter_mail_macros=i {mail_addr} {client_addr} {client_name} {auth_authen}",
      fmt::format("smtpd_milters={}", kPostfixMilter),
      fmt::format("non_smtpd_milters={}", kPostfixMilter),
      "quillmar_submission_sender_restrictions=reject_sender_login_mismatch, check_sasl_access " +
          map("sasl_access"),
      // A hosting account's sendmail may use its login, the empty sender and addresses of its
      // own mail domains only; other local users any sender.
      "local_login_sender_maps=" + map("login_senders") + ", static:*",
      "authorized_submit_users=" + SubmitUsers(s.block_nobody),
  };
  if (s.smarthost.empty()) {
    e.push_back("relayhost=");
    e.push_back("smtp_sasl_auth_enable=no");
  } else {
    e.push_back("relayhost=" + RelayDestination(s.smarthost));
    if (s.smarthost_user.empty()) {
      e.push_back("smtp_sasl_auth_enable=no");
    } else {
      e.push_back("smtp_sasl_auth_enable=yes");
      e.push_back("smtp_sasl_password_maps=" + map("relay_passwd"));
      e.push_back("smtp_sasl_security_options=noanonymous");
      e.push_back("smtp_sasl_tls_security_options=noanonymous");
      e.push_back("smtp_tls_security_level=encrypt");
    }
  }
  return e;
}

std::vector<std::vector<std::string>> MasterRuns() {
  std::vector<std::vector<std::string>> runs;
  for (std::string_view svc : {"submission", "smtps"}) {
    runs.push_back({"-M", fmt::format("{}/inet={} inet n - n - - smtpd", svc, svc)});
    std::vector<std::string> settings = {
        fmt::format("syslog_name=postfix/{}", svc),
        "smtpd_tls_security_level=encrypt",
        "smtpd_sasl_auth_enable=yes",
        "smtpd_client_restrictions=permit_sasl_authenticated,reject",
        "smtpd_sender_restrictions=$quillmar_submission_sender_restrictions",
        "smtpd_recipient_restrictions=permit_sasl_authenticated,reject",
        "smtpd_relay_restrictions=permit_sasl_authenticated,reject",
        "milter_macro_daemon_name=ORIGINATING"};
    if (svc == "smtps") settings.push_back("smtpd_tls_wrappermode=yes");
    for (const auto& st : settings) runs.push_back({"-P", fmt::format("{}/inet/{}", svc, st)});
  }
  // The cleanup service runs the Milters only for mail that no smtpd received: mail of the
  // sendmail command. Rspamd tells it by this name.
  runs.push_back(
      {"-P", fmt::format("cleanup/unix/milter_macro_daemon_name={}", kSendmailDaemonName)});
  return runs;
}

// ---- Allow and block lists ---------------------------------------------------------------------

Result<SplitEntries> SplitList(const std::vector<std::string>& entries) {
  SplitEntries out;
  for (const auto& raw : entries) {
    std::string e = base::to_lower_ascii(base::trim_space(raw));
    if (e.empty()) continue;
    if (e.starts_with('@') || e.starts_with("*@")) {
      std::string_view d = e;
      if (d.starts_with('*')) d.remove_prefix(1);
      d.remove_prefix(1);
      if (!validate::Domain(d)) return Error(fmt::format("invalid domain {}", base::quote(e)));
      out.domains.emplace_back(d);
    } else if (e.find('@') == e.npos) {
      if (auto c = base::parse_cidr(e)) {
        out.networks.push_back(base::to_string(c->net));
      } else if (auto ip = base::parse_ip(e)) {
        out.networks.push_back(base::to_string(*ip));
      } else {
        return Error(fmt::format("{} is not an address, @domain or IP", base::quote(e)));
      }
    } else {
      QM_CHECK(ValidAddress(e));
      out.addresses.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace quillmar::mail
