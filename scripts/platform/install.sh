#!/usr/bin/env bash
# Sets up the platform layer on a Debian machine whose PID 1 is not systemd, so that the agent's
# calls find what an RPM-based host with systemd gives them: units for the services it drives
# under the names it uses, PHP-FPM in the Remi layout, the "nginx" web group, the run-time
# directories a boot would have made. Safe to run again: every step checks before it changes.
#
# The systemctl stand-in itself lives in scripts/platform/bin/ and is put first on the agent's
# PATH by whoever starts the agent (scripts/run-standalone.sh, the end-to-end test).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "platform install: run this as root" >&2
  exit 1
fi
if [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] && [ -z "${QUILLMAR_PLATFORM_FORCE:-}" ]; then
  echo "platform install: PID 1 is systemd; this machine needs no platform layer" >&2
  exit 0
fi

units=/etc/systemd/system
mkdir -p "$units"

# Writes a file only when its content differs.
put() { # path mode < content
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  chmod "$2" "$tmp"
  if [ -f "$1" ] && cmp -s "$tmp" "$1"; then
    rm -f "$tmp"
  else
    mv -f "$tmp" "$1"
  fi
}

link() { # target name
  if [ "$(readlink "$2" 2>/dev/null)" != "$1" ]; then ln -sfn "$1" "$2"; fi
}

# Run-time directories that a boot creates from tmpfiles.d (/run/mysqld, /run/php, ...).
if command -v systemd-tmpfiles >/dev/null; then
  systemd-tmpfiles --create --prefix=/run >/dev/null 2>&1 || true
fi

# The web group of the RPM layout: nginx there runs as nginx:nginx. Debian's nginx runs as
# www-data, which joins the group so that it reaches the sockets and homes granted to "nginx".
getent group nginx >/dev/null || groupadd -r nginx
if id www-data >/dev/null 2>&1 && ! id -nG www-data | tr ' ' '\n' | grep -qx nginx; then
  usermod -aG nginx www-data
fi

# The web group of Apache in the RPM layout ("apache"), and the group LiteSpeed runs as
# ("nobody"; Debian calls its group nogroup). Debian's Apache runs as www-data too.
getent group apache >/dev/null || groupadd -r apache
if id www-data >/dev/null 2>&1 && ! id -nG www-data | tr ' ' '\n' | grep -qx apache; then
  usermod -aG apache www-data
fi
getent group nobody >/dev/null || groupadd -r nobody

# Directories a node's installer makes before the agent's first start: the sites' logs, which
# only root and the web server read (the agent gives the directory the running server's group).
install -d -m 0755 /var/log/quillmar
install -d -m 0750 -g nginx /var/log/quillmar/domlogs
# sshd's privilege-separation directory, which a boot makes.
install -d -m 0755 /run/sshd

# Units the agent calls by their RPM names.
[ -e "$units/crond.service" ] || link /lib/systemd/system/cron.service "$units/crond.service"

# Apache in the RPM layout on Debian's apache2: configuration under /etc/httpd (conf/httpd.conf
# including conf.modules.d/*.conf, where packages load their modules, and conf.d/*.conf, where
# the agent writes the sites), Debian's modules, the program "httpd" (bin/httpd of this layer) and
# the unit httpd.service.
if [ -x /usr/sbin/apache2 ]; then
  mkdir -p /etc/httpd/conf /etc/httpd/conf.d /etc/httpd/conf.modules.d /var/log/httpd
  # The run-time directory a boot makes (the RPM's tmpfiles.d entry): "httpd -t" needs it too.
  install -d -m 0710 -g apache /run/httpd
  # As the RPM has it, "modules" under the server root is where the modules are.
  [ -e /etc/httpd/modules ] || ln -s /usr/lib/apache2/modules /etc/httpd/modules
  mods=""
  for mod in mpm_event authz_core authz_host authz_user authn_core authn_file auth_basic \
    access_compat alias dir mime rewrite ssl socache_shmcb proxy proxy_fcgi proxy_http headers \
    remoteip http2 setenvif env expires deflate filter unique_id reqtimeout; do
    if [ -e "/usr/lib/apache2/modules/mod_$mod.so" ]; then
      mods+="LoadModule ${mod}_module /usr/lib/apache2/modules/mod_$mod.so"$'\n'
    fi
  done
  put /etc/httpd/conf/httpd.conf 0644 <<EOF
# Apache in the RPM layout, run by Debian's apache2 (scripts/platform).
ServerRoot /etc/httpd
ServerName localhost
User www-data
Group www-data
DefaultRuntimeDir /run/httpd
PidFile /run/httpd/httpd.pid
ErrorLog /var/log/httpd/error_log
LogLevel warn
<IfModule log_config_module>
    LogFormat "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"" combined
    LogFormat "%h %l %u %t \"%r\" %>s %b" common
    <IfModule logio_module>
        LogFormat "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %I %O" combinedio
    </IfModule>
</IfModule>
TypesConfig /etc/mime.types
${mods}IncludeOptional conf.modules.d/*.conf
Listen 80
<Directory />
    AllowOverride None
    Require all denied
</Directory>
IncludeOptional conf.d/*.conf
EOF
  [ -e /etc/httpd/conf.d/ssl.conf ] || put /etc/httpd/conf.d/ssl.conf 0644 <<'EOF'
Listen 443 https
SSLSessionCache shmcb:/run/httpd/sslcache(512000)
EOF
  # An earlier layer linked Debian's apache2.service here; that unit reads /etc/apache2.
  if [ -L "$units/httpd.service" ]; then rm -f "$units/httpd.service"; fi
  put "$units/httpd.service" 0644 <<'EOF'
[Unit]
Description=The Apache HTTP Server (RPM layout)
After=network.target

[Service]
Type=forking
PIDFile=/run/httpd/httpd.pid
ExecStartPre=/usr/bin/install -d -m 0710 -g apache /run/httpd
ExecStart=/usr/sbin/apache2 -f /etc/httpd/conf/httpd.conf -k start
ExecReload=/usr/sbin/apache2 -f /etc/httpd/conf/httpd.conf -k graceful
ExecStop=/usr/sbin/apache2 -f /etc/httpd/conf/httpd.conf -k graceful-stop

[Install]
WantedBy=multi-user.target
EOF
fi
# Postfix as an RPM installs it: with a main.cf to edit (Debian's package, preseeded with "No
# configuration", leaves none; its own starting file is main.cf.debian).
if [ -d /etc/postfix ] && [ ! -e /etc/postfix/main.cf ] && [ -e /usr/share/postfix/main.cf.debian ]; then
  install -m 0644 /usr/share/postfix/main.cf.debian /etc/postfix/main.cf
fi
# Debian's postfix.service is an empty oneshot; its instance unit runs the mail system.
if [ -e /lib/systemd/system/postfix@.service ]; then
  mkdir -p "$units/postfix.service.d"
  put "$units/postfix.service.d/quillmar-platform.conf" 0644 <<'EOF'
[Unit]
Wants=postfix@-.service
EOF
fi

# pure-ftpd has only an init script on Debian: a unit with the virtual-user database of the
# RPM layout (pure-pw keeps /etc/pure-ftpd/pureftpd.passwd and builds pureftpd.pdb beside it).
if [ -x /usr/sbin/pure-ftpd ]; then
  put "$units/pure-ftpd.service" 0644 <<'EOF'
[Unit]
Description=Pure-FTPd FTP server (virtual users)
After=network.target

[Service]
Type=simple
ExecStart=/usr/sbin/pure-ftpd -l puredb:/etc/pure-ftpd/pureftpd.pdb -E -j -H -A -p 30000:30100
ExecReload=/bin/kill -HUP $MAINPID

[Install]
WantedBy=multi-user.target
EOF
fi

# PHP-FPM in the Remi layout, served by Debian's php-fpm binaries: configuration under
# /etc/opt/remi/phpNN, sockets and logs under /var/opt/remi/phpNN, the service phpNN-php-fpm,
# the binaries where the cage looks for them.
for fpm in /usr/sbin/php-fpm[0-9]*.[0-9]*; do
  [ -x "$fpm" ] || continue
  version=${fpm#/usr/sbin/php-fpm}
  nn=${version/./}
  etc=/etc/opt/remi/php$nn
  var=/var/opt/remi/php$nn
  mkdir -p "$etc/php-fpm.d" "$var/run/php-fpm" "$var/log/php-fpm" "$var/lib/php/session" \
    /opt/remi/php$nn/root/usr/sbin /opt/remi/php$nn/root/usr/bin
  chmod 1733 "$var/lib/php/session"
  put "$etc/php-fpm.conf" 0644 <<EOF
; PHP $version in the Remi layout, run by Debian's php-fpm$version.
[global]
pid = $var/run/php-fpm/php-fpm.pid
error_log = $var/log/php-fpm/error.log
daemonize = no
include = $etc/php-fpm.d/*.conf
EOF
  # php.ini and php.d are real files, as Remi's are: a caged PHP sees /etc/opt/remi but not
  # /etc/php. An earlier layer linked php.ini into /etc/php; that link gives way to a copy.
  if [ -L "$etc/php.ini" ]; then rm -f "$etc/php.ini"; fi
  [ -e "$etc/php.ini" ] || install -m 0644 "/etc/php/$version/fpm/php.ini" "$etc/php.ini"
  mkdir -p "$etc/php.d"
  for ini in /etc/php/"$version"/fpm/conf.d/*.ini; do
    [ -e "$ini" ] || continue
    if [ ! -e "$etc/php.d/${ini##*/}" ] || ! cmp -s "$ini" "$etc/php.d/${ini##*/}"; then
      install -m 0644 "$ini" "$etc/php.d/${ini##*/}"
    fi
  done
  # Debian's binaries read /etc/php/VERSION; Remi's read their own tree. These small programs
  # point Debian's at the Remi tree, inside a cage as outside.
  for pair in "sbin/php-fpm:$fpm" "bin/php:/usr/bin/php$version"; do
    name=${pair%%:*}
    real=${pair#*:}
    [ -x "$real" ] || continue
    if [ -L "/opt/remi/php$nn/root/usr/$name" ]; then rm -f "/opt/remi/php$nn/root/usr/$name"; fi
    put "/opt/remi/php$nn/root/usr/$name" 0755 <<EOF
#!/bin/sh
# PHP $version in the Remi layout (scripts/platform): Debian's ${real##*/} on /etc/opt/remi/php$nn.
PHP_INI_SCAN_DIR=\${PHP_INI_SCAN_DIR-$etc/php.d} exec $real -c $etc/php.ini "\$@"
EOF
  done
  put "$units/php$nn-php-fpm.service" 0644 <<EOF
[Unit]
Description=The PHP $version FastCGI Process Manager (Remi layout)
After=network.target

[Service]
Type=notify
ExecStartPre=/usr/bin/install -d -m 0755 $var/run/php-fpm $var/log/php-fpm
ExecStart=/opt/remi/php$nn/root/usr/sbin/php-fpm --nodaemonize --fpm-config $etc/php-fpm.conf
ExecReload=/bin/kill -USR2 \$MAINPID

[Install]
WantedBy=multi-user.target
EOF
done

# OpenLiteSpeed is not packaged for Debian. With QUILLMAR_PLATFORM_LITESPEED=stand-in, a stand-in
# takes its place so that an OpenLiteSpeed node's account work runs here: lswsctrl checks the
# agent's include file (every site file it names exists and sets a docRoot) and "restarts" the
# unit lsws, which runs nothing; lsphpNN is Debian's PHP CLI on an ini tree of its own. No site
# is served: requests need the real server.
if [ "${QUILLMAR_PLATFORM_LITESPEED:-}" = stand-in ]; then
  lsws=/usr/local/lsws
  mkdir -p "$lsws/bin" "$lsws/conf/quillmar" "$lsws/conf/vhosts" "$lsws/logs"
  put "$lsws/bin/lswsctrl" 0755 <<'EOF'
#!/bin/sh
# lswsctrl stand-in (scripts/platform): checks the agent's include file, runs no server.
include=/usr/local/lsws/conf/quillmar/vhosts.conf
check() {
  [ -e "$include" ] || return 0
  grep -E '^[[:space:]]*configFile[[:space:]]' "$include" | while read -r _ file; do
    if [ ! -f "$file" ] || ! grep -q '^docRoot ' "$file"; then
      echo "lswsctrl: $file: missing or without docRoot" >&2
      exit 1
    fi
  done
}
case ${1:-} in
check) check ;;
start | restart | reload) check && exec systemctl restart lsws ;;
stop) exec systemctl stop lsws ;;
status)
  if systemctl is-active -q lsws; then echo "litespeed is running (stand-in)"; else echo "litespeed is not running"; fi
  ;;
*)
  echo "usage: lswsctrl {start|stop|restart|reload|status|check}" >&2
  exit 2
  ;;
esac
EOF
  put "$units/lsws.service" 0644 <<EOF
[Unit]
Description=OpenLiteSpeed stand-in (scripts/platform; serves nothing)

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=$lsws/bin/lswsctrl check

[Install]
WantedBy=multi-user.target
EOF
  for fpm in /usr/sbin/php-fpm[0-9]*.[0-9]*; do
    version=${fpm#/usr/sbin/php-fpm}
    nn=${version/./}
    [ -x "/usr/bin/php$version" ] || continue
    mkdir -p "$lsws/lsphp$nn/bin" "$lsws/lsphp$nn/etc/php.d"
    [ -e "$lsws/lsphp$nn/etc/php.ini" ] ||
      install -m 0644 "/etc/php/$version/cli/php.ini" "$lsws/lsphp$nn/etc/php.ini"
    put "$lsws/lsphp$nn/bin/lsphp" 0755 <<EOF
#!/bin/sh
# lsphp$nn stand-in (scripts/platform): Debian's PHP $version CLI, no LSAPI.
PHP_INI_SCAN_DIR=\${PHP_INI_SCAN_DIR-$lsws/lsphp$nn/etc/php.d} exec /usr/bin/php$version -c $lsws/lsphp$nn/etc/php.ini "\$@"
EOF
  done
fi

echo "platform install: done"
