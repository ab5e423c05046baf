#!/usr/bin/env bash
# Installs, with apt-get on Debian 12, what Quillmar needs.
#
#   bash scripts/install-deps.sh --run   what building the programs and running the agent need:
#                                        the compiler and libraries, and the services and programs
#                                        the agent drives on a node (the run command's set)
#   bash scripts/install-deps.sh         that and what only the tests need: the test and benchmark
#                                        libraries, the code checkers, the tests' own servers,
#                                        fixtures and browser (the test command's set)
#
# Quiet when everything is present; otherwise it says what it installs and how far it is; loud and
# non-zero when something cannot be installed.
set -euo pipefail

case ${1:-} in
--run) with_tests=0 ;;
"") with_tests=1 ;;
*)
  echo "usage: install-deps.sh [--run]" >&2
  exit 2
  ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root (apt-get)" >&2
  exit 1
fi

# Building the programs.
build_pkgs=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev
  libre2-dev libhyperscan-dev libnftnl-dev libmnl-dev libfmt-dev libyara-dev libicu-dev
)
# What the agent runs and drives on a node.
node_pkgs=(
  util-linux passwd procps iproute2 coreutils tar gzip bash systemd openssl curl git cron quota
  logrotate
  nginx libnginx-mod-http-modsecurity apache2 libapache2-mod-security2 modsecurity-crs certbot
  # PHP for the sites, and for the node's phpMyAdmin and webmail (which keeps its data in SQLite).
  php8.2-fpm php8.2-cli php8.2-mysql php8.2-sqlite3 php8.2-mbstring php8.2-xml
  postfix postfix-lmdb postfix-pcre dovecot-core dovecot-imapd dovecot-pop3d dovecot-lmtpd
  dovecot-sieve dovecot-managesieved rspamd redis-server
  mariadb-server mariadb-client pure-ftpd openssh-server openssh-client openssh-sftp-server nftables
  yara clamav clamav-daemon clamdscan
  restic rclone sshpass rsync
)
# Only for the tests, the benchmarks and the code checks.
test_pkgs=(
  ccache clang-format clang-tidy-16 libgtest-dev libgmock-dev libbenchmark-dev
  unzip libfcgi-bin nodejs python3 python3-venv ruby
  # The ACME server the certificate tests issue from.
  pebble
  # Debian's WordPress 6.1 and the theme its pages render with (only a Recommends of wordpress):
  # the site the WordPress tests run.
  wordpress wordpress-theme-twentytwentythree
  # phpMyAdmin and Roundcube: the release fixtures of the database and webmail sign-on tests.
  phpmyadmin roundcube-core roundcube-sqlite3
  # WebSocket client of the panel front's and the terminal's tests.
  python3-websockets
  # The headless browser that solves the shield's check page in its end-to-end tests.
  chromium
)
# From the npm registry, run with Debian's nodejs: s3rver, an S3-compatible server for the backup
# tests.
npm_pkgs=(s3rver@3.7.1)

wanted=("${build_pkgs[@]}" "${node_pkgs[@]}")
if [ "$with_tests" = 1 ]; then
  wanted+=("${test_pkgs[@]}")
  # Debian's npm, unless the machine has one; a nodejs that brings its own npm conflicts with it.
  command -v npm >/dev/null || wanted+=(npm)
fi
declare -A installed=()
while read -r p state; do
  [ "$state" = "install ok installed" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# Reads apt-get's status lines (APT::Status-Fd) and says how far the download and the installation
# are: at every tenth, and at the next step after half a minute without a line.
progress() {
  local kind pct text what shown=-1 shown_kind="" shown_at=$SECONDS
  while IFS=: read -r kind _ pct text; do
    case $kind in
    dlstatus) what=downloading ;;
    pmstatus) what=installing ;;
    *) continue ;;
    esac
    pct=${pct%%.*}
    [[ $pct =~ ^[0-9]+$ ]] || continue
    if [ "$kind" != "$shown_kind" ] || [ $((pct / 10)) -gt $((shown / 10)) ] ||
      [ $((SECONDS - shown_at)) -ge 30 ]; then
      echo "install-deps: $what: $pct % ($text)"
      shown=$pct shown_kind=$kind shown_at=$SECONDS
    fi
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections 2>/dev/null || true
  # phpMyAdmin and Roundcube are only the tests' release trees: no database, no web-server setup.
  debconf-set-selections 2>/dev/null <<'SEL' || true
phpmyadmin phpmyadmin/dbconfig-install boolean false
phpmyadmin phpmyadmin/reconfigure-webserver multiselect
roundcube-core roundcube/dbconfig-install boolean false
SEL
  log=$(mktemp)
  echo "install-deps: apt-get update" >&2
  if ! apt-get update -q >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: apt-get update failed" >&2
    exit 1
  fi
  # How many packages the missing ones bring with them.
  total=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
  echo "install-deps: installing ${missing[*]}" >&2
  echo "install-deps: apt-get install of these and what they need: $total packages" >&2
  # dpkg without its sync before every file it renames into place, as on a throw-away machine:
  # that halves the unpacking of many small files (Boost's headers alone are 14,000). A crash
  # during the install can leave new files empty; reinstall the packages it was installing then.
  if ! apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" 3>&1 >"$log" 2>&1 | progress >&2; then
    cat "$log" >&2
    echo "install-deps: apt-get install failed" >&2
    exit 1
  fi
  rm -f "$log"
fi

if [ "$with_tests" = 1 ]; then
  for p in "${npm_pkgs[@]}"; do
    # One place whatever prefix npm is set up with (Debian's npm takes /usr/local, a machine's
    # npmrc may name another): the tests look for the packages there.
    if [ ! -d "/usr/local/lib/node_modules/${p%@*}" ]; then
      echo "install-deps: npm install -g --prefix /usr/local $p: fetching it and what it depends on from the npm registry" >&2
      log=$(mktemp)
      if ! npm install -g --prefix /usr/local --no-audit --no-fund "$p" >"$log" 2>&1; then
        cat "$log" >&2
        echo "install-deps: npm install $p failed" >&2
        exit 1
      fi
      rm -f "$log"
    fi
  done
fi
