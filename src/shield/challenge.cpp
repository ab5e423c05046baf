/*
 * Serves a proof-of-work page to visitors the web server sends here and judges the answers they
 * post back. Serve first makes sure that the asking process is root or in the web group, then
 * handles a posted answer, a visitor who has already passed, one held by the tarpit, or else
 * issues a new page around a fresh Token. No issued token is stored here: address, expiry,
 * difficulty and time of making travel inside it under an HMAC, and Check recomputes that HMAC
 * before reading them. Passes and holds are kept behind CheckHooks. One shared mutex guards the
 * policy and the web group, and a separate mutex guards the remembered uid answers.
 */
#include "shield/challenge.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpserver/server.h"
#include "shield/follow.h"

namespace quillmar::shield {
namespace {

// The script carries its own SHA-256 and derives the constants from the square and cube roots of
// the first primes. It counts k up from 0 until the hash of token, colon and k has at least D
// leading zero bits, then posts the token as t and k as n. This hashed text must stay the same as
// the one Check builds, or no answer passes. Work runs in bursts of 40 ms so that the page stays
// responsive. The bar follows 1-exp(-k/2^D), as about 2^D tries are expected, and stops at 95
// until an answer is found.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex,nofollow">
<title>{{TITLE}}</title>
<style>
:root{color-scheme:light dark}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;font:16px/1.5 system-ui,sans-serif;background:#f4f5f7;color:#1d2330}
.card{max-width:26rem;padding:2rem 2.25rem;border-radius:12px;background:#fff;box-shadow:0 2px 12px rgba(0,0,0,.08);text-align:center}
h1{font-size:1.3rem;margin:0 0 .5rem}
.bar{height:4px;border-radius:2px;background:#e3e6ec;overflow:hidden;margin:1.25rem 0}
.bar div{height:100%;width:0;background:#3b6fd8;transition:width .2s}
footer{font-size:.8rem;opacity:.6}
@media (prefers-color-scheme:dark){body{background:#15181e;color:#e5e8ee}.card{background:#1f232b;box-shadow:none}.bar{background:#2e333d}}
</style></head>
<body><div class="card">
<h1>{{TITLE}}</h1>
<p id="msg">This takes a moment and happens once. The page loads by itself.</p>
<div class="bar"><div id="bar"></div></div>
<noscript><p>Please enable JavaScript to continue.</p></noscript>
<footer>Protected{{WHO}}</footer>
</div>
<script>
(function(){
var T="{{TOKEN}}",D={{DIFF}},P="{{PATH}}";
var K=[],H0=[],n=2,c=0;
while(c<64){var p=1;for(var f=2;f*f<=n;f++)if(n%f==0){p=0;break}
if(p){if(c<8)H0[c]=(Math.pow(n,.5)*4294967296)|0;K[c++]=(Math.pow(n,1/3)*4294967296)|0}n++}
function r(x,b){return(x>>>b)|(x<<(32-b))}
function sha(s){var b=[],i,j,l=s.length;for(i=0;i<l;i++)b.push(s.charCodeAt(i)&255);
b.push(128);while(b.length%64!=56)b.push(0);var bits=l*8;
b.push(0,0,0,0,(bits>>>24)&255,(bits>>>16)&255,(bits>>>8)&255,bits&255);
var h=H0.slice(),w=new Array(64);
for(i=0;i<b.length;i+=64){for(j=0;j<16;j++)w[j]=(b[i+4*j]<<24)|(b[i+4*j+1]<<16)|(b[i+4*j+2]<<8)|b[i+4*j+3];
for(j=16;j<64;j++){var s0=r(w[j-15],7)^r(w[j-15],18)^(w[j-15]>>>3),s1=r(w[j-2],17)^r(w[j-2],19)^(w[j-2]>>>10);w[j]=(w[j-16]+s0+w[j-7]+s1)|0}
var a=h[0],bb=h[1],cc=h[2],d=h[3],e=h[4],f=h[5],g=h[6],hh=h[7];
for(j=0;j<64;j++){var t1=(hh+(r(e,6)^r(e,11)^r(e,25))+((e&f)^(~e&g))+K[j]+w[j])|0,
t2=((r(a,2)^r(a,13)^r(a,22))+((a&bb)^(a&cc)^(bb&cc)))|0;hh=g;g=f;f=e;e=(d+t1)|0;d=cc;cc=bb;bb=a;a=(t1+t2)|0}
h[0]=(h[0]+a)|0;h[1]=(h[1]+bb)|0;h[2]=(h[2]+cc)|0;h[3]=(h[3]+d)|0;h[4]=(h[4]+e)|0;h[5]=(h[5]+f)|0;h[6]=(h[6]+g)|0;h[7]=(h[7]+hh)|0}
return h}
function zeros(h){var z=0;for(var i=0;i<8;i++){if(h[i]==0){z+=32;continue}return z+Math.clz32(h[i])}return z}
var bar=document.getElementById("bar"),msg=document.getElementById("msg"),k=0;
function show(p){bar.style.width=p+"%"}
function send(){show(100);var x=new XMLHttpRequest();x.open("POST",P);
x.setRequestHeader("Content-Type","application/x-www-form-urlencoded");
x.onload=function(){if(x.status==200){location.reload()}else{msg.textContent="Could not verify. Reloading\u2026";setTimeout(function(){location.reload()},2000)}};
x.onerror=function(){msg.textContent="Network error. Retrying\u2026";setTimeout(function(){location.reload()},3000)};
x.send("t="+encodeURIComponent(T)+"&n="+k)}
function burst(){var end=Date.now()+40;while(Date.now()<end){if(zeros(sha(T+":"+k))>=D){send();return}k++}
show(Math.min(95,100*(1-Math.exp(-k/Math.pow(2,D)))));setTimeout(burst,0)}
setTimeout(burst,50)})();
</script>
</body></html>
)HTML";

// For a visitor who solved the check while the web server, not yet caught up, still sends it
// here: the page loads again in a moment, without a new check.
constexpr std::string_view kWaitPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex,nofollow">
<meta http-equiv="refresh" content="1">
<title>Checking your browser</title>
</head>
<body><p>This takes a moment and happens once. The page loads by itself.</p></body></html>
)HTML";

// The page of a visitor whose address is slowed down (the tarpit): no check to solve, and no
// reloading until it ends. {} is the end's time.
constexpr std::string_view kHeldPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex,nofollow">
<title>Too many requests</title>
</head>
<body><p>Your address sent too many requests and is slowed down until {} UTC. Please come back
then.</p></body></html>
)HTML";

// Escapes both kinds of quotes too, so the result fits in an attribute as well as in text. Each
// input character is looked at once, so the ampersand of an entity just written is not escaped
// again: a<b becomes a&lt;b.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // does not loop. The searched text must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Gives -1 for anything but a hex digit, which unescape takes as a bad escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a query or URL-encoded form; a bad escape leaves nothing.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text. In "a%2Fb" the percent sign is at 1 and the last
      // digit at 3, below the size of 5, and 2*16+15 gives 47, a slash. A text ending in "%2" is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a query or form text.
std::string formValue(std::string_view text, std::string_view key) {
  for (std::string_view part : base::split(text, "&")) {
    // A part without an equals sign is a key with an empty value.
    std::string_view k = part, v;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    auto dk = unescape(k);
    // Keys are compared after decoding, so an escaped spelling of the key matches too. A part
    // whose key does not decode is passed over.
    if (!dk || *dk != key) continue;
    auto dv = unescape(v);
    // A value with a bad escape does not end the search: "t=%zz&t=5" gives 5. The caller can't
    // tell a missing key from an empty value, as both give an empty string.
    if (dv) return *dv;
  }
  return "";
}

httpserver::Response plain(int status, std::string_view text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(text) + "\n"};
}

// Splits "ip:port" ("[v6]:port") into its parts.
bool splitHostPort(std::string_view hp, std::string& host, int& port) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" gives ::1 and 8080.
  auto c = hp.rfind(':');
  if (c == std::string_view::npos) return false;
  host = std::string(hp.substr(0, c));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto p = base::parse_int(hp.substr(c + 1));
  // On a bad port host has already been written, so callers must use the outputs only when the
  // result is true.
  if (!p.ok() || *p < 0 || *p > 65535) return false;
  port = static_cast<int>(*p);
  return true;
}

}  // namespace

// Whole zero bytes count 8 each, and the first other byte adds its zeros from the top bit down. A
// digest that starts 00 1f gives 8+3=11; one of zeros alone would give 256. The count must agree
// with zeros() in the page's script, which does the same on 32-bit words.
int LeadingZeroBits(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  int z = 0;
  for (unsigned char b : d) {
    if (b == 0) {
      z += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && !(b & (1u << bit)); --bit) ++z;
    break;
  }
  return z;
}

std::string PageHTML(std::string_view token, int difficulty, std::string_view brand) {
  std::string page(kPage);
  replaceAll(page, "{{TITLE}}", "Checking your browser");
  replaceAll(page, "{{WHO}}", brand.empty() ? std::string() : " by " + escapeHTML(brand));
  // The token lands inside a JavaScript string. Token makes it of base64url characters, a dot and
  // hex digits, none of which escaping changes, so the script posts back exactly the signed text.
  replaceAll(page, "{{TOKEN}}", escapeHTML(token));
  replaceAll(page, "{{DIFF}}", std::to_string(difficulty));
  replaceAll(page, "{{PATH}}", std::string(kCheckPrefix) + "/verify");
  return page;
}

// hooks and clock are kept as references, so both must outlive the Challenger. The key is not
// changed after construction, which is why mac reads it without a lock.
Challenger::Challenger(std::string key, int difficulty, std::string brand, CheckHooks& hooks,
                       const base::Clock& clock)
    : secret_(std::move(key)),
      hooks_(hooks),
      clock_(clock),
      diff_(difficulty),
      brand_(std::move(brand)) {
  if (secret_.size() < 32) {
    auto fresh = base::random_bytes(32);
    secret_ = fresh.ok() ? *fresh : std::string(32, '\0');
  }
}

void Challenger::SetPolicy(int difficulty, std::string brand) {
  // Both values change under one exclusive lock, so Serve can't pair the new difficulty with the
  // old brand. Tokens already given out keep the difficulty written in them.
  std::unique_lock lk(mu_);
  diff_ = difficulty;
  brand_ = std::move(brand);
}

// The answers MayAsk remembers need no clearing here: each carries the group it was worked out for
// and is passed over once the group differs.
void Challenger::SetWebGroup(std::optional<gid_t> gid) {
  std::unique_lock lk(mu_);
  web_gid_ = gid;
}

std::string Challenger::mac(std::string_view text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  // Keeps the first 16 of the 32 HMAC bytes, so a signature is 32 hex digits. Token and Check both
  // go through here, so a change of length reaches both but makes tokens already out invalid.
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(out), 16));
}

// The payload has five fields parted by bars: address, expiry, difficulty, nonce and time of
// making. Made at second 1000 and 5 ns, a token holds 1600 as expiry and 1000.000000005 as its
// time. Check relies on this order and number of fields. The base64url alphabet has neither bar
// nor dot, so the nonce can't add a field, and the first dot of the token always ends the encoded
// part.
std::string Challenger::Token(const std::string& ip, int difficulty) const {
  auto nonce = base::random_bytes(9);
  auto now = base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  // The time it was made, to the nanosecond, tells a token made after a pass from one before.
  std::string payload = fmt::format("{}|{}|{}|{}|{}", ip, now.unix_seconds() + kTokenLifeSec,
                                    difficulty, base::base64url_encode(nonce.value_or("")),
                                    fmt::format("{}.{:09}", now.unix_seconds(), now.nanosecond()));
  std::string enc = base::base64url_encode(payload);
  return enc + "." + mac(enc);
}

std::string Challenger::Check(const std::string& ip, std::string_view token,
                              std::string_view solution, base::Time* issued) const {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return "bad token";
  std::string_view enc = token.substr(0, dot), sig = token.substr(dot + 1);
  // The signature covers the encoded text, so it is checked before anything is decoded; the fields
  // below are read only from a payload signed with this key.
  std::string want = mac(enc);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, and it needs equal
  // lengths, hence the size test before it.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return "bad token";
  }
  auto payload = base::base64url_decode(enc);
  if (!payload.ok()) return "bad token";
  std::vector<std::string> parts = base::split(*payload, "|");
  if (parts.size() != 5 || parts[0] != ip) return "token is for another address";
  // Text that is no number reads as 0; as an expiry that counts as long past.
  auto read_num = [](const std::string& s) {
    auto v = base::parse_int(s);
    return v.ok() ? *v : 0;
  };
  auto now = base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  // The expiry second itself still counts: a token that expires at 1600 is taken at 1600 and
  // refused at 1601.
  if (read_num(parts[1]) < now.unix_seconds()) return "token expired";
  // The difficulty comes from the signed token, not from diff_, so a visitor who began before
  // SetPolicy is judged by the difficulty the page showed.
  std::int64_t diff = read_num(parts[2]);
  // Only 1 to 12 decimal digits are taken, which bounds the text to hash. The digits are hashed as
  // written, so 7 and 007 are different answers.
  if (solution.empty() || solution.size() > 12 ||
      !std::all_of(solution.begin(), solution.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "bad solution";
  }
  // The whole token goes in, signature included, so work done for one token is of no use for
  // another.
  std::string text = std::string(token) + ":" + std::string(solution);
  if (LeadingZeroBits(text) < diff) return "wrong solution";
  // Reached only after every test has passed; on an error the caller's value is left as it was.
  if (issued != nullptr) {
    const std::string& made = parts[4];
    // The part after the dot is a whole number of nanoseconds, not a decimal fraction. The hooks
    // compare this time with the address's last pass to tell a used token.
    const auto dot = made.find('.');
    *issued = base::Time::from_unix(read_num(made.substr(0, dot)),
                                    dot == std::string::npos ? 0 : read_num(made.substr(dot + 1)));
  }
  return "";
}

httpserver::Response Challenger::Serve(const httpserver::Request& req,
                                       std::optional<uid_t> peer_owner) const {
  std::string host;
  int port = 0;
  // On a unix socket the kernel names the peer's owner; on TCP it must be a loopback peer.
  const bool local = req.peer.has_value() || [&] {
    auto peer = splitHostPort(req.remote_address, host, port) ? base::parse_ip(host) : std::nullopt;
    return peer && base::is_loopback(*peer);
  }();
  // An unknown owner is refused like a wrong one. This stands before every other answer, /health
  // included, because the client address in the query is believed from here on.
  if (!local || !peer_owner || !MayAsk(*peer_owner)) {
    return plain(403, "forbidden");
  }
  auto with_headers = [](httpserver::Response r) {
    r.headers.insert(r.headers.begin(), {{"Cache-Control", "no-store, private"},
                                         {"X-Robots-Tag", "noindex, nofollow"},
                                         {"X-Quillmar-Shield", "challenge"}});
    return r;
  };
  // Token, Check and the hooks all get the text CanonIP returns. Check compares addresses as
  // strings, so the page and the posted answer must go through the same conversion.
  std::optional<std::string> ip = CanonIP(formValue(req.query, "ip"));
  std::string_view path = req.path;
  // The prefix may be missing; "/verify" and the prefixed path are handled alike.
  if (path.starts_with(kCheckPrefix)) path.remove_prefix(kCheckPrefix.size());
  if (path == "/health") return with_headers(plain(200, "ok"));
  if (!ip) return with_headers(plain(400, "missing client address"));
  // A request for this path with another method falls through and is treated like any other page
  // request.
  if (path == "/verify" && req.method == "POST") {
    base::Time issued;
    std::string err = Check(*ip, formValue(req.body, "t"), formValue(req.body, "n"), &issued);
    // The site the visitor asked for: the web server puts it in the query beside the address
    // (its own request to this socket names no site).
    std::string site = formValue(req.query, "host");
    // Without a host in the query, the request's own Host header stands in for it.
    if (site.empty()) site = req.header("Host");
    // The hook is asked only once Check has found the answer right, so issued is set by then. It
    // may still refuse, and its text goes to the visitor in the same form as an error of Check.
    if (err.empty()) err = hooks_.OnPass(*ip, site, issued);
    if (!err.empty()) {
      return with_headers({400,
                           {{"Content-Type", "application/json"}},
                           fmt::format("{{\"ok\":false,\"error\":{}}}", base::quote(err))});
    }
    return with_headers({200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"});
  }
  // A connection that one of the web server's old workers still serves, or a reload not taken
  // yet, brings a visitor who passed; the page is loaded again instead of checked again.
  if (hooks_.Passed(*ip)) {
    return with_headers({503,
                         {{"Content-Type", "text/html; charset=utf-8"}, {"Retry-After", "1"}},
                         std::string(kWaitPage)});
  }
  // A visitor the tarpit holds has no check to pass: it is told until when instead of being
  // shown a check whose answer is refused.
  if (auto until = hooks_.HeldUntil(*ip)) {
    const auto now =
        base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
    // At least 1, since the end may fall within the current second: an end at 100 gives 30 at
    // second 70 and 1 at second 100.
    const std::int64_t left = std::max<std::int64_t>(1, until->unix_seconds() - now.unix_seconds());
    std::time_t end = until->unix_seconds();
    std::tm tm{};
    ::gmtime_r(&end, &tm);
    // The page is itself the format string, so a literal brace added to it would have to be
    // doubled.
    return with_headers(
        {429,
         {{"Content-Type", "text/html; charset=utf-8"}, {"Retry-After", std::to_string(left)}},
         fmt::format(fmt::runtime(kHeldPage), fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min))});
  }
  int diff = 0;
  std::string brand;
  {
    // Copies both values and lets go of the lock before the hook, the token and the page are made.
    std::shared_lock lk(mu_);
    diff = diff_;
    brand = brand_;
  }
  hooks_.OnShow();
  // The same diff goes into the signed token and into the script. If they differed, the browser
  // could stop at too few zero bits and be refused.
  return with_headers({403,
                       {{"Content-Type", "text/html; charset=utf-8"}},
                       PageHTML(Token(*ip, diff), diff, brand)});
}

// Repeats Serve's path, address and token tests without calling a hook, so asking changes nothing
// and uses up no token. It does not look at the peer; Serve does that and runs Check again.
bool Challenger::TakesPass(const httpserver::Request& req) const {
  std::string_view path = req.path;
  if (path.starts_with(kCheckPrefix)) path.remove_prefix(kCheckPrefix.size());
  if (path != "/verify" || req.method != "POST") return false;
  std::optional<std::string> ip = CanonIP(formValue(req.query, "ip"));
  return ip && Check(*ip, formValue(req.body, "t"), formValue(req.body, "n")).empty();
}

std::optional<gid_t> Challenger::WebGroup() const {
  std::shared_lock lk(mu_);
  return web_gid_;
}

bool Challenger::MayAsk(uid_t uid) const {
  if (uid == 0) return true;
  const std::optional<gid_t> web_gid = WebGroup();
  if (!web_gid) return false;
  // The steady clock keeps the ten seconds right when the wall clock is set.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(asked_mu_);
    // A remembered answer holds only for the same group and until its time is up. Refusals are
    // kept as well, so a user just added to the group may wait up to ten seconds.
    if (auto it = asked_.find(uid);
        it != asked_.end() && it->second.gid == *web_gid && now < it->second.until) {
      return it->second.may;
    }
  }
  // The user database is read with no lock held, so a slow lookup does not block other threads.
  // Two threads may look up the same uid at once; the later one then overwrites the entry.
  const bool may = UserInGroup(uid, web_gid);
  std::lock_guard lk(asked_mu_);
  // Bounds the map: at 1024 entries it is emptied, which costs no more than fresh lookups.
  if (asked_.size() >= 1024) asked_.clear();
  asked_[uid] = {*web_gid, may, now + std::chrono::seconds(10)};
  return may;
}

bool UserInGroup(uid_t uid, std::optional<gid_t> gid) {
  if (uid == 0) return true;
  if (!gid) return false;
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 for a uid without an entry too and then leaves found null, so both are
  // tested. The strings of pw lie in buf, which must live until the last use of pw_name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  // The primary group answers at once, without reading the group list.
  if (pw.pw_gid == *gid) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // n goes in as the room and comes out as the number of groups. A user in 100 groups makes the
  // first call fail with n at 100, and the second call then has the room it needs.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  // Cuts off the unused slots, whose zeros would otherwise match group 0.
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

// Asks the kernel over a sock_diag netlink socket for the one connection with these two ends. Both
// ends are on this machine, so the peer's end has an entry of its own, with its own owner. Text
// that is not IPv4 gives none, as does any failed step.
std::optional<uid_t> TCPPeerOwner(std::string_view peer, std::string_view local) {
  std::string ph, lh;
  int pp = 0, lp = 0;
  if (!splitHostPort(peer, ph, pp) || !splitHostPort(local, lh, lp)) return std::nullopt;
  in_addr pa{}, la{};
  if (::inet_pton(AF_INET, ph.c_str(), &pa) != 1 || ::inet_pton(AF_INET, lh.c_str(), &la) != 1) {
    return std::nullopt;
  }
  base::unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof(req);
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag the kernel looks up one exact socket and sends one reply.
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // Sets every state bit, so no TCP state is left out.
  req.r.idiag_states = ~0u;
  // The socket sought is the peer's, so the peer's port is the source and the local port the
  // destination. Swapped, the lookup would find this server's end and name its owner instead.
  // Ports and addresses go in network byte order.
  req.r.id.idiag_sport = htons(static_cast<uint16_t>(pp));
  req.r.id.idiag_dport = htons(static_cast<uint16_t>(lp));
  std::memcpy(req.r.id.idiag_src, &pa, 4);
  std::memcpy(req.r.id.idiag_dst, &la, 4);
  // The cookie is not known beforehand; this value makes the kernel match by addresses and ports
  // alone.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  // When no socket matches, the kernel replies with an error message of another type, which ends
  // here as none.
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  return static_cast<uid_t>(m->idiag_uid);
}

}  // namespace quillmar::shield
