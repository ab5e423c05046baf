#!/usr/bin/env bash
# Installs, with apt-get on Debian 12, everything the build and the tests need.
# Quiet when everything is present; loud and non-zero when something cannot be installed.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root (apt-get)" >&2
  exit 1
fi

# Build tools and libraries.
build_pkgs=(
  build-essential g++ cmake ninja-build pkg-config ccache clang-format clang-tidy-16
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev
  libre2-dev libhyperscan-dev libnftnl-dev libmnl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
)
# Real programs the tests drive.
peer_pkgs=(
  util-linux passwd procps iproute2 coreutils tar gzip unzip curl nginx apache2 certbot pebble
  openssh-sftp-server bash systemd openssl cron quota
  php8.2-fpm php8.2-cli libfcgi-bin
  postfix postfix-lmdb postfix-pcre dovecot-core dovecot-imapd dovecot-pop3d dovecot-lmtpd
  dovecot-sieve dovecot-managesieved
  mariadb-server mariadb-client pure-ftpd rspamd redis-server openssh-server openssh-client nftables
  yara clamav clamav-daemon clamdscan libnginx-mod-http-modsecurity libapache2-mod-security2 modsecurity-crs logrotate
  nodejs python3 python3-venv ruby
  restic rclone sshpass rsync
  # Debian's WordPress 6.1 and its database driver: the site the WordPress tests run.
  wordpress php8.2-mysql
  # phpMyAdmin and Roundcube: the release fixtures of the database and webmail sign-on tests.
  phpmyadmin roundcube-core roundcube-sqlite3 php8.2-sqlite3 php8.2-mbstring php8.2-xml
  # The theme the WordPress pages render with (only a Recommends of wordpress).
  wordpress-theme-twentytwentythree
  # WebSocket client of the panel front's and the terminal's tests.
  python3-websockets
  # The headless browser that solves the shield's check page in its end-to-end tests.
  chromium
)
# From the npm registry, run with Debian's nodejs: s3rver, an S3-compatible server for the backup
# tests.
npm_pkgs=(s3rver@3.7.1)

missing=()
for p in "${build_pkgs[@]}" "${peer_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

install_npm() {
  local p
  if ! command -v npm >/dev/null; then
    # Debian's npm; a nodejs that brings its own npm conflicts with it.
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm \
        >/dev/null 2>&1; then
      echo "install-deps: apt-get install npm failed" >&2
      exit 1
    fi
  fi
  for p in "${npm_pkgs[@]}"; do
    # One place whatever prefix npm is set up with (Debian's npm takes /usr/local, a machine's
    # npmrc may name another): the tests look for the packages there.
    if [ ! -d "/usr/local/lib/node_modules/${p%@*}" ]; then
      echo "install-deps: npm install -g --prefix /usr/local $p" >&2
      if ! npm install -g --prefix /usr/local -q "$p" >/dev/null 2>&1; then
        echo "install-deps: npm install $p failed" >&2
        exit 1
      fi
    fi
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  install_npm
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections 2>/dev/null || true
# phpMyAdmin and Roundcube are only the tests' release trees: no database, no web-server setup.
debconf-set-selections 2>/dev/null <<'SEL' || true
phpmyadmin phpmyadmin/dbconfig-install boolean false
phpmyadmin phpmyadmin/reconfigure-webserver multiselect
roundcube-core roundcube/dbconfig-install boolean false
SEL
log=$(mktemp)
if ! apt-get update -q >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get update failed" >&2
  exit 1
fi
if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get install failed" >&2
  exit 1
fi
rm -f "$log"
install_npm
