/*
 * Builds the nginx configuration trees that the benchmark compares, inside mount and network
 * namespaces private to the process. EnterNode has to come first: it puts empty tmpfs mounts over
 * the directories concerned and writes one main file per tree, each including its own conf.d. The
 * tree functions then empty and refill that conf.d for n vhosts or accounts, so they can be called
 * again with another size. BenchAccount gives the agent's tree and the same-sites tree identical
 * input, and both use the same certificate files. Functions that return a string report an error
 * in it, and an empty string means success.
 */
#include "nginx_trees.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench_node.h"
#include "execx/execx.h"
#include "model/model.h"
#include "sys/sys.h"
#include "webserver/nginx.h"
#include "webserver/webserver.h"

namespace quillmar::bench {

namespace {

namespace fs = std::filesystem;

std::string treeReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent directories first, so callers can name paths in directories that do
// not exist yet; an existing file is replaced.
void treeWriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The main file every tree shares: the dynamic modules (when loaded), and room for tens of
// thousands of server names.
std::string mainConf(const std::string& modules, const std::string& include,
                     std::string_view extra = "") {
  // The module lines come first because nginx refuses load_module after the events or http block.
  // The extra text goes inside http, ahead of the include. Doubled braces are fmt escapes for
  // single ones; braces inside the arguments need no escape, as fmt does not parse them again.
  return fmt::format(
      "{}pid /run/quillmar-bench.pid;\nerror_log /var/log/nginx/error.log;\n"
      "events {{}}\nhttp {{\n    include /etc/nginx/mime.types;\n"
      "    server_names_hash_max_size 262144;\n    server_names_hash_bucket_size 128;\n"
      "{}    include {};\n}}\n",
      modules, extra, include);
}

// The module lines of the distribution's main file: every file of /etc/nginx/modules-enabled.
std::string enabledModules() {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code overload, a missing directory yields an empty loop and so an empty string,
  // not an exception.
  for (const auto& e : fs::directory_iterator("/etc/nginx/modules-enabled", ec)) {
    if (e.path().extension() == ".conf") files.push_back(e.path());
  }
  // Directory iteration has no defined order, while modules can depend on others loaded before
  // them; the numbered names used there give the order once sorted.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += treeReadFile(f);
  return out;
}

// One P-256 key for every certificate; each certificate is its own, self-signed for its name.
// Making them is not part of any figure.
class CertMaker {
 public:
  // The key is generated once and its PEM text kept, so a certificate costs only one signature and
  // no key generation.
  CertMaker() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    key_pem_ = bioText(bio);
  }

  const std::string& KeyPEM() const { return key_pem_; }

  std::string CertPEM(const std::string& name) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(x.get(), 2);
    // Incremented before use, so the serials run 1, 2, 3 and no two certificates of this issuing
    // object share one.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial_);
    // Starts an hour in the past, so a certificate is already valid when it is written; it ends
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
    X509_set_pubkey(x.get(), key_.get());
    X509_NAME* subject = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer equal to subject, signed with the key whose public half is in the certificate, makes
    // it self-signed. Signing must stay last, since the signature covers all the fields set above.
    X509_set_issuer_name(x.get(), subject);
    X509_sign(x.get(), key_.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x.get());
    return bioText(bio);
  }

 private:
  // Takes over the BIO and frees it. The data pointer refers to memory inside the BIO, so the text
  // is copied into the string before the free.
  static std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string key_pem_;
  long serial_ = 0;
};

// Built on first use and kept until the process ends, so all trees share one key and one serial
// sequence.
CertMaker& certMaker() {
  static CertMaker maker;
  return maker;
}

void certificate(const std::string& cert, const std::string& key, const std::string& name) {
  // A certificate already on disk is kept along with its key. A run with 1,000 and then 10,000
  // accounts therefore signs only for the names the first size did not have.
  if (fs::exists(cert)) return;
  treeWriteFile(cert, certMaker().CertPEM(name));
  treeWriteFile(key, certMaker().KeyPEM());
}

}  // namespace

// Depends on i alone, so separate calls for one index agree on names, paths and certificates.
// Index 7 gives user u00007 with uid 10007 and the sites u00007-a.test, u00007-b.test and
// u00007-c.test. The three differ on purpose: the first has an alias, forced HTTPS and a redirect,
// the second its own docroot, the third no TLS and its own PHP version.
model::Account BenchAccount(int i) {
  std::string user = fmt::format("u{:05d}", i);
  model::Account a{
      .username = user, .uid = 10000 + i, .home = "/home/" + user, .php_version = "8.2"};
  a.sites = {
      {.domain = fmt::format("{}-a.test", user),
       .aliases = {fmt::format("{}-alias.test", user)},
       .ssl = true,
       .force_https = true,
       .redirects = {{.path = "/old", .target = "https://example.com/new", .code = 301}}},
      {.domain = fmt::format("{}-b.test", user), .docroot = "sites/b", .ssl = true},
      {.domain = fmt::format("{}-c.test", user), .php_version = "8.3"},
  };
  return a;
}

// Writes the files for the two TLS sites of each account, so 1,000 accounts need 2,000
// certificates. They must exist before nginx tests a tree, because it loads every certificate
// named in the configuration.
void AgentCertificates(int n) {
  for (int i = 0; i < n; ++i) {
    for (const auto& site : BenchAccount(i).sites) {
      if (!site.ssl) continue;
      auto [cert, key] = webserver::CertPaths(site.domain);
      certificate(cert, key, site.domain);
    }
  }
}

namespace {

// A vhost as an administrator writes it by hand for one PHP site with TLS.
std::string referenceVhost(int i) {
  // Must match the host name ReferenceTree builds, since the certificate paths below are derived
  // from it.
  std::string host = fmt::format("v{:05d}.test", i);
  std::string dir = kReferenceDir;
  return fmt::format(
      "server {{\n"
      "    listen 80;\n"
      "    listen [::]:80;\n"
      "    listen 443 ssl http2;\n"
      "    listen [::]:443 ssl http2;\n"
      "    server_name {0} www.{0};\n"
      "    root /home/v{1:05d}/public_html;\n"
      "    index index.php index.html index.htm;\n"
      "    ssl_certificate {2}/ssl/{0}/fullchain.pem;\n"
      "    ssl_certificate_key {2}/ssl/{0}/privkey.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    ssl_session_cache shared:REFSSL:20m;\n"
      "    access_log /var/log/quillmar/reference/{0}.log;\n"
      "    client_max_body_size 128m;\n"
      "    location ^~ /.well-known/acme-challenge/ {{\n"
      "        root /var/lib/quillmar/acme;\n"
      "        default_type text/plain;\n"
      "    }}\n"
      "    location ~ /\\.(?!well-known) {{\n"
      "        deny all;\n"
      "    }}\n"
      "    location / {{\n"
      "        try_files $uri $uri/ /index.php?$args;\n"
      "    }}\n"
      "    location ~ \\.php$ {{\n"
      "        try_files $uri =404;\n"
      "        fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
      "        fastcgi_pass unix:/run/php/v{1:05d}.sock;\n"
      "        fastcgi_index index.php;\n"
      "        include /etc/nginx/fastcgi_params;\n"
      "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      "    }}\n"
      "}}\n",
      host, i, dir);
}

// A site of the agent's account as an administrator writes it by hand: one server block for
// ports 80 and 443, the PHP backend named outright. The access log path names the site through
// $server_name, as the agent's does: three files per account opened by `nginx -t` would pass this
// machine's open-file hard limit (20,000) at 10,000 accounts.
std::string sameSitesVhost(const model::Account& a, const model::Site& site) {
  std::string b;
  // Appends to b, so the format_to calls and the plain += lines can be mixed and the text stays in
  // order.
  auto out = std::back_inserter(b);
  b += "server {\n    listen 80;\n    listen [::]:80;\n";
  if (site.ssl) b += "    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n";
  fmt::format_to(out, "    server_name {0} www.{0}", site.domain);
  for (const auto& alias : site.aliases) fmt::format_to(out, " {0} www.{0}", alias);
  b += ";\n";
  // The docroot is relative to the account's home: site b of u00007 gets /home/u00007/sites/b, and
  // a site without one gets /home/u00007/public_html.
  fmt::format_to(out, "    root {}/{};\n", a.home,
                 site.docroot.empty() ? "public_html" : site.docroot);
  b += "    index index.php index.html index.htm;\n";
  if (site.ssl) {
    auto [cert, key] = webserver::CertPaths(site.domain);
    fmt::format_to(out, "    ssl_certificate {};\n    ssl_certificate_key {};\n", cert, key);
    b += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:REFSSL:20m;\n";
  }
  b += "    access_log /var/log/quillmar/reference/$server_name.log;\n";
  b += "    client_max_body_size 128m;\n";
  // The variable comes from the map in the same-sites main file that EnterNode writes; under
  // another main file nginx would reject it as unknown.
  if (site.force_https) {
    b += "    if ($ref_to_https) {\n        return 301 https://$host$request_uri;\n    }\n";
  }
  for (const auto& r : site.redirects) {
    // The path becomes part of a regular expression, with an optional trailing slash: /old turns
    // into ^/old/?$. The permanent flag answers with 301, the code BenchAccount sets.
    fmt::format_to(out, "    rewrite ^{}/?$ {} permanent;\n", r.path, r.target);
  }
  // A site's own version wins over the account's. For u00007 the third site uses
  // php8.3-fpm-u00007.sock and the other two php8.2-fpm-u00007.sock.
  std::string version = site.php_version.empty() ? a.php_version : site.php_version;
  fmt::format_to(out,
                 "    location ^~ /.well-known/acme-challenge/ {{\n"
                 "        root /var/lib/quillmar/acme;\n"
                 "        default_type text/plain;\n"
                 "    }}\n"
                 "    location ~ /\\.(?!well-known) {{\n"
                 "        deny all;\n"
                 "    }}\n"
                 "    location / {{\n"
                 "        try_files $uri $uri/ /index.php?$args;\n"
                 "    }}\n"
                 "    location ~ \\.php$ {{\n"
                 "        try_files $uri =404;\n"
                 "        fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
                 "        fastcgi_pass unix:/run/php/php{}-fpm-{}.sock;\n"
                 "        fastcgi_index index.php;\n"
                 "        include /etc/nginx/fastcgi_params;\n"
                 "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                 "    }}\n"
                 "}}\n",
                 version, a.username);
  return b;
}

}  // namespace

std::string EnterNode(bool modules) {
  // These files, and the module lines below, have to be read before the mounts, because the tmpfs
  // on /etc/nginx hides the originals.
  std::string mime = treeReadFile("/etc/nginx/mime.types");
  std::string params = treeReadFile("/etc/nginx/fastcgi_params");
  const std::string loads = modules ? enabledModules() : "";
  // Programs started later inherit both namespaces, so the nginx under test sees the same mounts
  // as this process.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/nginx", "/etc/quillmar", "/etc/quillmar-shield", "/var/log/quillmar",
                   "/var/log/nginx"}) {
    // A mount needs an existing directory as its target.
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      return fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
    }
  }
  // Puts the saved copies back at the paths that the main files and the hand-written vhosts
  // include.
  treeWriteFile("/etc/nginx/mime.types", mime);
  treeWriteFile("/etc/nginx/fastcgi_params", params);
  treeWriteFile(kAgentConf, mainConf(loads, "/etc/nginx/conf.d/*.conf"));
  treeWriteFile(fmt::format("{}/nginx.conf", kReferenceDir),
                mainConf(loads, fmt::format("{}/conf.d/*.conf", kReferenceDir)));
  // Plain HTTP to HTTPS for the hand-written sites that force it, but for the ACME challenge.
  treeWriteFile(fmt::format("{}/nginx.conf", kSameSitesDir),
                mainConf(loads, fmt::format("{}/conf.d/*.conf", kSameSitesDir),
                         "    map \"$scheme:$uri\" $ref_to_https { default 0; "
                         "\"~^http:/\\.well-known/acme-challenge/\" 0; \"~^http:\" 1; }\n"));
  // Made after the mounts, so they land in the tmpfs on /var/log/quillmar. nginx opens fixed log
  // paths even when it only tests, and does not create missing directories.
  fs::create_directories("/var/log/quillmar/domlogs");
  fs::create_directories("/var/log/quillmar/reference");
  RaiseOpenFileLimit();
  return "";
}

std::string AgentTree(int n) {
  // Drops the vhosts of an earlier, possibly larger size, which would otherwise be counted in this
  // one.
  fs::remove_all("/etc/nginx/conf.d");
  fs::create_directories("/etc/nginx/conf.d");
  model::NodeSettings settings{.shield = true, .shield_ai_bots = {"GPTBot"}};
  execx::OS os;
  sys::Env env(os);
  webserver::Nginx nginx(env, webserver::DefaultSources());
  AgentCertificates(n);
  std::vector<model::Account> accounts;
  accounts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    accounts.push_back(BenchAccount(i));
    sys::Tx tx = env.Begin();
    // Each account is synced in a transaction of its own; the first failure ends the build and its
    // message goes to the caller.
    if (auto ok = nginx.SyncAccount(tx, accounts.back(), settings); !ok) {
      return ok.error().message();
    }
  }
  // Comes after the loop because SyncGlobal is given the complete list of accounts.
  sys::Tx tx = env.Begin();
  if (auto ok = nginx.SyncGlobal(tx, accounts, settings); !ok) return ok.error().message();
  return "";
}

std::string ReferenceTree(int n) {
  const std::string dir = kReferenceDir;
  // Only conf.d is emptied; the ssl directory beside it stays, so certificates from an earlier
  // size are used again.
  fs::remove_all(dir + "/conf.d");
  fs::create_directories(dir + "/conf.d");
  for (int i = 0; i < n; ++i) {
    std::string host = fmt::format("v{:05d}.test", i);
    certificate(fmt::format("{}/ssl/{}/fullchain.pem", dir, host),
                fmt::format("{}/ssl/{}/privkey.pem", dir, host), host);
    treeWriteFile(fmt::format("{}/conf.d/{}.conf", dir, host), referenceVhost(i));
  }
  return "";
}

std::string SameSitesTree(int n) {
  const std::string dir = kSameSitesDir;
  fs::remove_all(dir + "/conf.d");
  fs::create_directories(dir + "/conf.d");
  // Does nothing for names the agent's tree has already covered, and the reverse holds too, so the
  // two trees can be built in either order.
  AgentCertificates(n);
  for (int i = 0; i < n; ++i) {
    model::Account a = BenchAccount(i);
    for (const auto& site : a.sites) {
      // One file per site, named after its domain: 1,000 accounts give 3,000 files.
      treeWriteFile(fmt::format("{}/conf.d/{}.conf", dir, site.domain), sameSitesVhost(a, site));
    }
  }
  return "";
}

}  // namespace quillmar::bench
