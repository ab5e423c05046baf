// The node's settings: checked, stored beside the fields other jobs own, and put in force by a
// rebuild of every account.
#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "php/ini.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::accounts {

namespace {

// Both checks in ApplySettings refuse with this text, so the caller gets the same answer whichever
// one catches the change.
constexpr std::string_view kUseSwitch = "web server changes must use webserver.switch";

// The fields a node.settings payload may set.
base::Result<void> validSettings(const model::NodeSettings& s) {
  for (const auto& v : s.php_versions) QM_CHECK(validate::PHPVersion(v));
  if (!s.default_php.empty()) QM_CHECK(validate::PHPVersion(s.default_php));
  QM_CHECK(validate::NoNewlines("disable_functions", s.disable_functions));
  QM_CHECK(php::ValidDisableFunctions(s.disable_functions));
  static const RE2 key_re("^[a-z0-9_.]{1,64}$");
  // The whole key must match: memory_limit passes, Memory_Limit or an empty key does not. The
  // first bad entry ends the check.
  for (const auto& [key, value] : s.php_ini) {
    if (!RE2::FullMatch(key, key_re)) {
      return base::Error(fmt::format("invalid php ini key {}", base::quote(key)));
    }
    QM_CHECK(validate::NoNewlines("php ini value", value));
    QM_CHECK(php::ValidNodeIni(key, value));
  }
  return base::ok();
}

}  // namespace

base::Result<std::vector<base::Error>> Manager::ApplySettings(const base::Context& ctx,
                                                              model::NodeSettings next,
                                                              bool ai_bots_given) {
  // An empty web_server means no change is asked for.
  if (!next.web_server.empty() && next.web_server != store_.Settings().web_server) {
    return base::Error(std::string(kUseSwitch));
  }
  QM_CHECK(validSettings(next));
  bool switched = false;
  QM_CHECK(store_.UpdateSettings([&](model::NodeSettings& s) {
    // The stored web server may have changed since the check above, so it is compared again with
    // the record being updated. The callback returns nothing, so the flag carries the refusal out,
    // and s stays untouched.
    if (!next.web_server.empty() && next.web_server != s.web_server) {
      switched = true;
      return;
    }
    // The whole record is replaced below, so fields this payload may not set are first copied from
    // the record as it is now.
    next.web_server = s.web_server;
    next.cage = s.cage;
    next.shield = s.shield;
    next.mail = s.mail;
    if (!ai_bots_given) next.shield_ai_bots = s.shield_ai_bots;
    s = std::move(next);
  }));
  if (switched) return base::Error(std::string(kUseSwitch));
  // The new settings are already stored here, and a failed rebuild does not put the old ones back.
  return Rebuild(ctx);
}

}  // namespace quillmar::accounts
