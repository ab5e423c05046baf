// The JSON mapping on an account-like record: strict decoding (job payloads) and encoding
// (compact for results, indented for the state file).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json.h"

namespace {

using namespace quillmar;

struct Redirect {
  std::string path;
  std::string target;
  std::int64_t code = 0;
  std::string www;
  bool wildcard = false;
};
BOOST_DESCRIBE_STRUCT(Redirect, (), (path, target, code, www, wildcard))

struct Site {
  std::string domain;
  std::vector<std::string> aliases;
  std::string docroot;
  std::string php_version;
  bool ssl = false;
  bool force_https = false;
  bool modsec_off = false;
  std::vector<Redirect> redirects;
  std::map<std::string, std::string> php_ini;
};
BOOST_DESCRIBE_STRUCT(Site, (),
                      (domain, aliases, docroot, php_version, ssl, force_https, modsec_off,
                       redirects, php_ini))
constexpr auto json_options(const Site*) {
  return std::array{json::Opt{"aliases", json::omitempty}, json::Opt{"modsec_off", json::omitempty},
                    json::Opt{"redirects", json::omitempty}, json::Opt{"php_ini", json::omitempty}};
}

struct Limits {
  std::int64_t disk_mb = 0, inodes = 0, cpu_percent = 0, memory_mb = 0, tasks = 0, io_mbps = 0,
               php_workers = 0, entry_procs = 0;
};
BOOST_DESCRIBE_STRUCT(Limits, (),
                      (disk_mb, inodes, cpu_percent, memory_mb, tasks, io_mbps, php_workers,
                       entry_procs))

struct Account {
  std::string username;
  std::int64_t uid = 0;
  std::string home;
  std::string php_version;
  std::string package;
  Limits limits;
  std::vector<Site> sites;
  bool suspended = false;
  std::string password_hash;
  bool cage_exempt = false;
  bool shell = false;
  std::map<std::string, std::string> php_ini;
  bool php_exec = false;
  std::vector<std::string> db_hosts;
  bool caged = false;
  std::optional<json::Raw> mail;
  base::Time created;
  double score = 0;
  std::vector<std::int64_t> ports;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (username, uid, home, php_version, package, limits, sites, suspended,
                       password_hash, cage_exempt, shell, php_ini, php_exec, db_hosts, caged, mail,
                       created, score, ports, note))
constexpr auto json_options(const Account*) {
  return std::array{
      json::Opt{"password_hash", json::omitempty}, json::Opt{"cage_exempt", json::omitempty},
      json::Opt{"shell", json::omitempty},         json::Opt{"php_ini", json::omitempty},
      json::Opt{"php_exec", json::omitempty},      json::Opt{"db_hosts", json::omitempty},
      json::Opt{"caged", json::omitempty},         json::Opt{"mail", json::omitempty}};
}

Account sample() {
  Account a;
  a.username = "alice";
  a.uid = 1042;
  a.home = "/home/alice";
  a.php_version = "8.3";
  a.package = "business";
  a.limits = {20480, 500000, 200, 2048, 256, 50, 12, 30};
  for (int i = 0; i < 3; ++i) {
    Site s;
    s.domain = "site" + std::to_string(i) + ".example.com";
    s.aliases = {"www." + s.domain, "shop." + s.domain, "blog." + s.domain};
    s.docroot = "public_html/site" + std::to_string(i);
    s.php_version = i == 1 ? "8.2" : "";
    s.ssl = true;
    s.force_https = i != 2;
    s.redirects = {{"/old", "https://" + s.domain + "/new", 301, "both", false},
                   {"/promo", "https://promo.example.net/?a=1&b=<2>", 302, "", true}};
    s.php_ini = {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}};
    a.sites.push_back(std::move(s));
  }
  a.password_hash = "$6$saltsalt$" + std::string(86, 'x');
  a.shell = true;
  a.php_ini = {{"max_execution_time", "120"}, {"display_errors", "Off"}, {"date.timezone", "UTC"}};
  a.db_hosts = {"10.0.0.5", "db.example.net"};
  a.caged = true;
  a.mail = json::Raw{
      R"({"domains":[{"domain":"example.com","routing":"local","dkim":true}],"spam":{"enabled":true,"score":5.5}})"};
  a.created = base::Time::from_unix(1797236339, 123456000);
  a.score = 0.875;
  a.ports = {3000, 3001, 8080};
  a.note = "migrated from the old node — see ticket #4411";
  return a;
}

void BM_DecodeStrict(benchmark::State& state) {
  const std::string text = json::encode(sample());
  for (auto _ : state) {
    Account a;
    auto r = json::decode_strict(text, a);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeStrict);

void BM_Encode(benchmark::State& state) {
  const Account a = sample();
  size_t size = 0;
  for (auto _ : state) {
    std::string s = json::encode(a);
    size = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Encode);

void BM_EncodeIndented(benchmark::State& state) {
  const Account a = sample();
  json::EncodeOptions o;
  o.indent = "  ";
  size_t size = 0;
  for (auto _ : state) {
    std::string s = json::encode(a, o);
    size = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeIndented);

}  // namespace
