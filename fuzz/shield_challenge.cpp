// The browser check's answer: any bytes as the client address the web server names, the signed
// token's payload, the solution, the path, the peer and the operator's brand.
//
// The token's MAC (HMAC-SHA-256 in OpenSSL) cannot be found by a fuzzer, so the harness signs the
// payload it was given with the check's own key: what is fuzzed is the reading of a genuine
// token, the address, expiry and difficulty checks, and the form reading of the verify request.
//
// Properties: never a crash; a check passes only for a token signed with the key, whose payload
// names the address, has not expired, and whose difficulty the solution (1-12 digits) meets; a
// token made for an address passes with a found solution and fails for another address; the
// served check answers 403 to a peer that is not the web server and calls no hook; OnPass is
// called only on a passed verify POST, with the canonical client address; the page keeps the
// brand out of its markup; a visitor already let through is sent round again without a check.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/time.h"
#include "httpserver/server.h"
#include "property.h"
#include "shield/challenge.h"
#include "shield/follow.h"

using namespace quillmar;

namespace {

const std::string kKey(40, 'k');

struct Hooks : shield::CheckHooks {
  int passes = 0;
  int shows = 0;
  std::string last;
  std::string OnPass(const std::string& ip, std::string_view, base::Time) override {
    ++passes;
    last = ip;
    return "";
  }
  void OnShow() override { ++shows; }
  bool Passed(const std::string&) override {
    ++asked;
    return let_through;
  }
  int asked = 0;
  bool let_through = false;
};

std::string sign(std::string_view enc) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(enc.data()), enc.size(), out, &len);
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(out), 16));
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::int64_t numberOr0(std::string_view s) {
  auto v = base::parse_int(s);
  return v.ok() ? *v : 0;
}

std::int64_t nowSeconds() {
  return base::Time(
             std::chrono::time_point_cast<std::chrono::nanoseconds>(base::real_clock().wall()))
      .unix_seconds();
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// What the check must have looked at before a pass.
void passedSoundly(const std::string& ip, std::string_view token, std::string_view solution) {
  auto dot = token.find('.');
  QM_FUZZ_CHECK(dot != std::string_view::npos);
  QM_FUZZ_CHECK(token.substr(dot + 1) == sign(token.substr(0, dot)));
  auto payload = base::base64url_decode(token.substr(0, dot));
  QM_FUZZ_CHECK(payload.ok());
  std::vector<std::string> parts = base::split(*payload, "|");
  QM_FUZZ_CHECK(parts.size() == 5 && parts[0] == ip);
  QM_FUZZ_CHECK(numberOr0(parts[1]) >= nowSeconds() - 1);
  QM_FUZZ_CHECK(!solution.empty() && solution.size() <= 12);
  for (char c : solution) QM_FUZZ_CHECK(c >= '0' && c <= '9');
  QM_FUZZ_CHECK(shield::LeadingZeroBits(std::string(token) + ":" + std::string(solution)) >=
                numberOr0(parts[2]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f =
      base::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n");
  f.resize(std::max<std::size_t>(f.size(), 6));
  const std::string &ip_text = f[0], &payload = f[1], &solution = f[2], &path = f[3], &peer = f[4],
                    &brand = f[5];

  static Hooks hooks;
  static shield::Challenger check(kKey, 2, "", hooks);

  // A genuine token over the fuzzed payload, and the fuzzed text itself as a token.
  const std::string enc = base::base64url_encode(payload);
  const std::string token = enc + "." + sign(enc);
  if (check.Check(ip_text, token, solution).empty()) passedSoundly(ip_text, token, solution);
  if (check.Check(ip_text, payload, solution).empty()) passedSoundly(ip_text, payload, solution);

  // A token the check made for a canonical address passes with a found solution, and only there.
  const std::optional<std::string> canon = shield::CanonIP(ip_text);
  const int diff = static_cast<int>(solution.size() % 5);
  if (canon) {
    std::string t = check.Token(*canon, diff);
    for (char c : t) {
      QM_FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.');
    }
    std::string found;
    for (int k = 0; k < 100000 && found.empty(); ++k) {
      if (shield::LeadingZeroBits(t + ":" + std::to_string(k)) >= diff) found = std::to_string(k);
    }
    QM_FUZZ_CHECK(!found.empty());
    QM_FUZZ_CHECK(check.Check(*canon, t, found).empty());
    const std::string other = *canon == "192.0.2.1" ? "192.0.2.2" : "192.0.2.1";
    QM_FUZZ_CHECK(check.Check(other, t, found) == "token is for another address");
  }

  // The check served to the web server, or to another peer.
  check.SetPolicy(diff, brand);
  httpserver::Request req;
  const bool post = !peer.empty() && (peer[0] & 1);
  req.method = post ? "POST" : "GET";
  req.path = std::string(shield::kCheckPrefix) + path;
  req.target = req.path;
  req.query = "ip=" + ip_text;
  // The form as a browser sends it: both fields escaped.
  req.body = "t=" + formEscape(token) + "&n=" + formEscape(solution);
  const bool from_web = !peer.empty() && (peer[0] & 2);
  req.remote_address = from_web ? "127.0.0.1:41234" : peer.size() > 1 ? peer.substr(1) : "";
  const std::optional<uid_t> owner =
      !peer.empty() && (peer[0] & 4) ? std::nullopt : std::optional<uid_t>(0);
  hooks.let_through = !peer.empty() && (peer[0] & 8);
  const int passes = hooks.passes, shows = hooks.shows, asked = hooks.asked;
  httpserver::Response res = check.Serve(req, owner);
  if (res.status != 403 || res.body != "forbidden\n") {
    // Only the web server's loopback connection, owned by root here, gets past the peer check.
    QM_FUZZ_CHECK(owner.has_value());
    const std::string& a = req.remote_address;
    std::string host = a.substr(0, a.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto addr = base::parse_ip(host);
    QM_FUZZ_CHECK(addr && base::is_loopback(*addr));
  }
  if (res.status == 403 && res.body == "forbidden\n") QM_FUZZ_CHECK(hooks.asked == asked);
  // A visitor let through is sent round again, not shown a check.
  if (hooks.asked != asked && hooks.let_through) {
    QM_FUZZ_CHECK(res.status == 503 && hooks.shows == shows && hooks.passes == passes);
    QM_FUZZ_CHECK(count(res.body, "<script") == 0);
  }
  QM_FUZZ_CHECK(hooks.passes == passes || hooks.passes == passes + 1);
  if (hooks.passes != passes) {
    QM_FUZZ_CHECK(res.status == 200 && post && path == "/verify");
    QM_FUZZ_CHECK(shield::CanonIP(hooks.last) == hooks.last);
    if (ip_text.find_first_of("&%+") == std::string::npos) QM_FUZZ_CHECK(canon == hooks.last);
    QM_FUZZ_CHECK(check.Check(hooks.last, token, solution).empty());
  }
  if (hooks.shows != shows) {
    QM_FUZZ_CHECK(res.status == 403 && hooks.passes == passes);
    QM_FUZZ_CHECK(count(res.body, "<script") == 1 && count(res.body, "</script") == 1);
    QM_FUZZ_CHECK(count(res.body, "<footer>") == 1 && count(res.body, "</footer>") == 1);
    QM_FUZZ_CHECK(count(res.body, "\"") == count(shield::PageHTML("", diff, ""), "\""));
  }
  return 0;
}
