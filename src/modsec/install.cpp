// The installer script the agent writes to /usr/local/sbin/quillmar-modsec-install and runs with
// the web-server name.
#include <fmt/format.h>

#include "modsec/modsec.h"

namespace quillmar::modsec {

namespace {

// Builds the bash installer by putting a set of digests and a commit id into a fixed script text;
// Manager::Install writes the result to disk and runs it. The script gathers its digests first,
// then the case on the web-server name picks the branch. A digest is looked up in the carried
// pins, then the node's own file, then the archive's published .sha256. The nginx branch compiles
// the connector for the version nginx -v reports, and nginx-rebuild repeats that after a package
// transaction. The raw string needs its SCRIPT delimiter because bash text such as "$(nproc)"
// would end a plain one.
constexpr std::string_view kScript = R"SCRIPT(#!/bin/bash
# Installs ModSecurity for one web server. Written and run by the Quillmar agent.
set -euo pipefail

ws="${1:?web server}"

say() { echo "[modsec] $*"; }
fail() { echo "$*"; exit 1; }

# SHA-256 of the source archives, by file name: the pins carried with the agent.
declare -A PINNED_SHA256=(
@PINS@)
# The libmodsecurity release tag and the commit it must resolve to.
LIBMODSEC_TAG="v3.0.14"
LIBMODSEC_COMMIT="@COMMIT@"

# Digests named for this node, where none is carried: lines "SHA256  FILE" as sha256sum writes
# them, and "COMMIT  libmodsecurity-TAG.commit" for the source build; root's file only.
NAMED_SUMS=/etc/quillmar/modsec-sha256
if [ -f "$NAMED_SUMS" ] && [ ! -L "$NAMED_SUMS" ] && [ "$(stat -c %u "$NAMED_SUMS")" = 0 ]; then
  while read -r sum file _; do
    file="${file#\*}"
    if [[ "$sum" =~ ^[0-9a-fA-F]{64}$ ]] && [[ "$file" =~ ^[A-Za-z0-9._-]+$ ]]; then
      [ -n "${PINNED_SHA256[$file]:-}" ] || PINNED_SHA256[$file]="${sum,,}"
    elif [[ "$sum" =~ ^[0-9a-f]{40}$ ]] && [ "$file" = "libmodsecurity-$LIBMODSEC_TAG.commit" ]; then
      [ -n "$LIBMODSEC_COMMIT" ] || LIBMODSEC_COMMIT="$sum"
    fi
  done < "$NAMED_SUMS"
fi

NGINX_BASE="https://nginx.org/download"
CONNECTOR_BASE="https://github.com/owasp-modsecurity/ModSecurity-nginx/releases/download"
LIBMODSEC_REPO="https://github.com/owasp-modsecurity/ModSecurity"

# fetch_pinned URL FILE: downloads URL to FILE and checks its digest: the pinned or named one,
# else the one the project publishes beside the archive (URL.sha256, over HTTPS).
fetch_pinned() {
  local url="$1" out="$2" name want got
  name="${url##*/}"
  want="${PINNED_SHA256[$name]:-}"
  if [ -z "$want" ]; then
    want="$(curl -fsSL --proto '=https' --max-time 60 "$url.sha256" 2>/dev/null | head -c 4096 |
      awk 'NR == 1 { print $1 }')" || want=""
    if ! [[ "$want" =~ ^[0-9a-fA-F]{64}$ ]]; then
      echo "no SHA-256 for $name: none is carried and $url.sha256 is not published; add the line \"<sha256>  $name\" to $NAMED_SUMS (root's file) with the digest from a source you trust, and run the installation again" >&2
      return 1
    fi
    want="${want,,}"
  fi
  curl -fsSL --proto '=https' -o "$out" "$url"
  got="$(sha256sum "$out" | cut -d' ' -f1)"
  if [ "$got" != "$want" ]; then
    rm -f "$out"
    echo "$name has SHA-256 $got, expected $want" >&2
    return 1
  fi
}

pkg() { dnf -y install "$@" >/dev/null; }

nginx_build() {
  command -v nginx >/dev/null 2>&1 || fail "nginx is not installed"
  local ver
  ver="$(nginx -v 2>&1 | sed -n 's|.*nginx/\([0-9.]*\).*|\1|p' | head -n1)"
  [ -n "$ver" ] || fail "cannot read the nginx version"

  pkg epel-release || true
  pkg gcc make tar gzip pcre2-devel zlib-devel openssl-devel redhat-rpm-config

  local inc="" lib=""
  if pkg libmodsecurity libmodsecurity-devel; then
    say "libmodsecurity from EPEL"
  else
    if [ ! -e /usr/local/modsecurity/lib/libmodsecurity.so ]; then
      say "building libmodsecurity 3 from source (this takes several minutes)"
      [ -n "$LIBMODSEC_COMMIT" ] || fail "no pinned commit for libmodsecurity $LIBMODSEC_TAG; refusing to build it: add the line \"<commit>  libmodsecurity-$LIBMODSEC_TAG.commit\" to $NAMED_SUMS (root's file) with the commit id from a source you trust, and run the installation again"
      pkg gcc-c++ git autoconf automake libtool libxml2-devel libcurl-devel pcre2-devel
      pkg yajl-devel || true
      pkg lmdb-devel || true
      pkg libmaxminddb-devel || true
      rm -rf /usr/local/src/quillmar-libmodsecurity
      git clone --depth 1 --branch "$LIBMODSEC_TAG" "$LIBMODSEC_REPO" /usr/local/src/quillmar-libmodsecurity
      local head
      head="$(git -C /usr/local/src/quillmar-libmodsecurity rev-parse HEAD)"
      [ "$head" = "$LIBMODSEC_COMMIT" ] || fail "libmodsecurity $LIBMODSEC_TAG is commit $head, expected $LIBMODSEC_COMMIT"
      git -C /usr/local/src/quillmar-libmodsecurity submodule update --init --depth 1
      ( cd /usr/local/src/quillmar-libmodsecurity && ./build.sh >/dev/null &&
        ./configure --prefix=/usr/local/modsecurity --disable-doxygen-doc --with-pcre2 >/dev/null &&
        make -j"$(nproc)" >/dev/null && make install >/dev/null )
      echo "/usr/local/modsecurity/lib" > /etc/ld.so.conf.d/quillmar-modsecurity.conf
      ldconfig
    fi
    inc=/usr/local/modsecurity/include
    lib=/usr/local/modsecurity/lib
  fi

  local work=/usr/local/src/quillmar-nginx-modsec
  rm -rf "$work"
  mkdir -p "$work"
  cd "$work"
  fetch_pinned "$NGINX_BASE/nginx-$ver.tar.gz" nginx.tgz
  fetch_pinned "$CONNECTOR_BASE/v1.0.4/ModSecurity-nginx-v1.0.4.tar.gz" conn.tgz ||
    fetch_pinned "$CONNECTOR_BASE/v1.0.3/ModSecurity-nginx-v1.0.3.tar.gz" conn.tgz
  tar -xzf nginx.tgz --no-same-owner
  tar -xzf conn.tgz --no-same-owner
  local conn
  conn="$(find "$work" -maxdepth 1 -type d -name 'ModSecurity-nginx-*' | sort | head -n1)"
  [ -n "$conn" ] || fail "the connector archive holds no ModSecurity-nginx directory"
  ( cd "$work/nginx-$ver" &&
    MODSECURITY_INC="$inc" MODSECURITY_LIB="$lib" ./configure --with-compat "--add-dynamic-module=$conn" >/dev/null &&
    make modules >/dev/null )
  mkdir -p /usr/lib64/nginx/modules /usr/share/nginx/modules
  install -m 0755 "$work/nginx-$ver/objs/ngx_http_modsecurity_module.so" /usr/lib64/nginx/modules/ngx_http_modsecurity_module.so
  echo 'load_module "/usr/lib64/nginx/modules/ngx_http_modsecurity_module.so";' > /usr/share/nginx/modules/mod-quillmar-modsecurity.conf
  if ! grep -Eq '^\s*include\s+/usr/share/nginx/modules/\*\.conf' /etc/nginx/nginx.conf; then
    sed -i '1i include /usr/share/nginx/modules/*.conf;' /etc/nginx/nginx.conf
  fi
  install -m 0755 "$0" /usr/local/sbin/quillmar-modsec-install 2>/dev/null || true
  if pkg python3-dnf-plugin-post-transaction-actions; then
    mkdir -p /etc/dnf/plugins/post-transaction-actions.d
    echo "nginx:in:/usr/local/sbin/quillmar-modsec-install nginx-rebuild" > /etc/dnf/plugins/post-transaction-actions.d/quillmar-nginx-modsec.action
  fi
  nginx -t
  say "nginx connector installed for nginx $ver"
}

case "$ws" in
  apache|litespeed|nginx-apache)
    pkg mod_security
    say "mod_security2 installed"
    ;;
  openlitespeed)
    [ -d /usr/local/lsws ] || fail "OpenLiteSpeed is not installed"
    pkg ols-modsecurity || pkg openlitespeed-modsecurity || true
    [ -e /usr/local/lsws/modules/mod_security.so ] ||
      fail "the OpenLiteSpeed mod_security module could not be installed (package ols-modsecurity from the LiteSpeed repository)"
    mkdir -p /usr/local/lsws/conf/quillmar
    [ -e /usr/local/lsws/conf/quillmar/modsec.conf ] ||
      echo "# Quillmar ModSecurity (written by the agent)" > /usr/local/lsws/conf/quillmar/modsec.conf
    if ! grep -q "conf/quillmar/modsec.conf" /usr/local/lsws/conf/httpd_config.conf; then
      printf '\ninclude /usr/local/lsws/conf/quillmar/modsec.conf\n' >> /usr/local/lsws/conf/httpd_config.conf
    fi
    chown -R lsadm:nobody /usr/local/lsws/conf/quillmar || true
    say "OpenLiteSpeed mod_security installed"
    ;;
  nginx)
    nginx_build
    ;;
  nginx-rebuild)
    [ -e /usr/share/nginx/modules/mod-quillmar-modsecurity.conf ] || exit 0
    nginx_build
    systemctl try-restart nginx || true
    ;;
  *)
    fail "unknown web server $ws"
    ;;
esac
)SCRIPT";

}  // namespace

const Pins& DefaultPins() {
  // nginx-1.22.1.tar.gz is Debian's nginx_1.22.1.orig.tar.gz unchanged (bookworm's source
  // package), checked by its signed source index.
  static const Pins pins{
      .sha256 = {{"nginx-1.22.1.tar.gz",
                  "9ebb333a9e82b952acd3e2b4aeb1d4ff6406f72491bab6cd9fe69f0dea737f31"}}};
  // The static is built once, on the first call, and lives until the program ends. Options::pins
  // keeps its address as a default, so returning a local or a temporary here would leave that
  // pointer dangling.
  return pins;
}

// The values go into the bash text as they are, without quoting, so names and digests must hold no
// character that bash treats specially. Digests must be lower case: the script lowers the named
// and published ones before comparing with sha256sum's output, but takes the carried ones
// unchanged. Empty pins are valid and give an empty array and an empty commit, which leaves both
// to the node's file or, for archives, to the published digest.
std::string InstallScript(const Pins& pins) {
  std::string table;
  // The map iterates in name order, so equal pins give the same script text byte for byte.
  for (const auto& [name, digest] : pins.sha256) {
    // One entry becomes a line like "  [nginx-1.22.1.tar.gz]=9ebb…", an element of the associative
    // array. The closing newline puts the next entry, or the array's ")", on a line of its own.
    table += fmt::format("  [{}]={}\n", name, digest);
  }
  // A copy is needed because kScript is a constant view and the two replacements change the text's
  // length.
  std::string script(kScript);
  // 6 is the length of the marker @PINS@ and has to change with it. The marker must be present in
  // the text: when find returns npos, replace throws std::out_of_range instead of giving a script
  // without its table.
  script.replace(script.find("@PINS@"), 6, table);
  // The marker is 8 characters long and is searched for in the text that already holds the table.
  // An empty commit renders as LIBMODSEC_COMMIT="", which the script's -n tests read as not
  // carried: the node's file may then fill it, while a carried commit wins over the file.
  script.replace(script.find("@COMMIT@"), 8, pins.libmodsecurity_commit);
  return script;
}

}  // namespace quillmar::modsec
