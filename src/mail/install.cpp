// Installation of the mail stack: the installer script and the Manager's Install.
#include "mail/install.h"

#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "mail/mail.h"

namespace quillmar::mail {

using base::Error;
using base::Result;

namespace {

// Installs the packages of the mail stack, frees the SMTP port and makes the directories the
// agent writes into; the configuration files come afterwards from the agent. Everything it
// downloads comes over HTTPS, a signing key is imported only when its fingerprint is one the
// agent names, and no package is installed from a URL.
constexpr std::string_view kScript = R"SCRIPT(#!/bin/bash
set -euo pipefail

RSPAMD_KEY=@RSPAMD_KEY@
EPEL9_KEY=@EPEL9_KEY@
EPEL10_KEY=@EPEL10_KEY@

log() { printf '[%(%H:%M:%S)T] ==> %s\n' -1 "$*"; }
die() { echo "$*" >&2; exit 1; }

[ "$EUID" -eq 0 ] || die "must run as root"

# A value of /etc/os-release, without its quotes.
osval() {
  local line v
  while IFS= read -r line; do
    case "$line" in
      "$1="*) v=${line#*=}; v=${v#\"}; printf '%s' "${v%\"}"; return ;;
    esac
  done </etc/os-release
}
VERSION_ID=$(osval VERSION_ID)
PRETTY_NAME=$(osval PRETTY_NAME)
MAJOR=${VERSION_ID%%.*}
case "$MAJOR" in
  9) KV=redis; EPEL_KEY=$EPEL9_KEY ;;
  10) KV=valkey; EPEL_KEY=$EPEL10_KEY ;;
  *) die "AlmaLinux/Rocky/RHEL 9 or 10 required ($MAJOR $PRETTY_NAME)" ;;
esac

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export GNUPGHOME="$WORK/gnupg"
mkdir -m 0700 "$GNUPGHOME"

fetch() {
  curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL --retry 3 -o "$2" "$1"
}

# The fingerprint of the one key of an armored key file; fails on any other number of keys.
fingerprint() {
  gpg --batch --with-colons --show-keys "$1" |
    awk -F: '$1 == "pub" { n++; want = 1; next } $1 == "fpr" && want { fpr = $10; want = 0 }
             END { if (n != 1 || fpr == "") exit 1; print fpr }'
}

# Downloads a signing key to $3 and imports it when its fingerprint is $2.
trusted_key() {
  local got
  fetch "$1" "$3"
  got=$(fingerprint "$3") || got=unreadable
  [ "$got" = "$2" ] || die "signing key $1 has fingerprint $got, expected $2"
  rpm --import "$3"
}

# Fails unless the package file carries a signature of an imported key.
signed_package() {
  local out
  out=$(rpmkeys --checksig "$1") || die "package signature check failed: $out"
  case "$out" in
    *"signatures OK"*) ;;
    *) die "package $1 is not signed: $out" ;;
  esac
}

log "Setting up EPEL"
if ! rpm -q epel-release >/dev/null 2>&1; then
  if ! dnf -y install epel-release; then
    trusted_key "https://dl.fedoraproject.org/pub/epel/RPM-GPG-KEY-EPEL-$MAJOR" "$EPEL_KEY" "$WORK/epel.asc"
    fetch "https://dl.fedoraproject.org/pub/epel/epel-release-latest-$MAJOR.noarch.rpm" "$WORK/epel-release.rpm"
    signed_package "$WORK/epel-release.rpm"
    dnf -y install "$WORK/epel-release.rpm"
  fi
fi

REPO=/etc/yum.repos.d/rspamd.repo
RSPAMD_KEY_FILE=/etc/pki/rpm-gpg/RPM-GPG-KEY-rspamd
if [ ! -e "$REPO" ]; then
  log "Adding the Rspamd repository"
  fetch "https://rspamd.com/rpm-stable/centos-$MAJOR/rspamd.repo" "$WORK/rspamd.repo"
  install -D -m 0644 "$WORK/rspamd.repo" "$REPO"
fi
trusted_key "https://rspamd.com/rpm/rspamd.asc" "$RSPAMD_KEY" "$WORK/rspamd.asc"
install -D -m 0644 "$WORK/rspamd.asc" "$RSPAMD_KEY_FILE"
# The repository metadata carries a SHA-1 signature that the crypto policy rejects; every package
# is still checked against the imported key, which dnf takes only from the verified copy.
sed -i -e 's/^repo_gpgcheck=1$/repo_gpgcheck=0/' \
  -e 's#^\(baseurl\|mirrorlist\|metalink\)=http://#\1=https://#' \
  -e "s#^gpgkey=.*#gpgkey=file://$RSPAMD_KEY_FILE#" "$REPO"
grep -q '^gpgcheck=1' "$REPO" || echo 'gpgcheck=1' >>"$REPO"

for mta in exim sendmail; do
  units=$(systemctl list-unit-files "$mta.service" 2>/dev/null || true)
  case "$units" in
    *"$mta.service"*) systemctl disable --now "$mta" || true ;;
  esac
done

PACKAGES=(postfix dovecot dovecot-pigeonhole "$KV" rspamd cyrus-sasl-plain s-nail)
log "Installing packages: ${PACKAGES[*]}"
dnf -y install "${PACKAGES[@]}"

grep -q '^quillmar-blackhole:' /etc/aliases 2>/dev/null || echo 'quillmar-blackhole: /dev/null' >>/etc/aliases
newaliases || true

install -d -m 0755 -o root -g root /etc/postfix/quillmar
install -d -m 0750 -o root -g dovecot /etc/dovecot/quillmar
install -d -m 0750 -o root -g dovecot /etc/dovecot/quillmar/users
install -d -m 0711 -o root -g root /etc/dovecot/quillmar/sieve
install -d -m 0750 -o _rspamd -g _rspamd /var/lib/rspamd/dkim
install -d -m 0700 -o root -g root /etc/quillmar/mail

systemctl enable "$KV" >/dev/null 2>&1
systemctl restart "$KV"

log "Packages installed: $(rpm -q --qf '%{NAME}-%{VERSION} ' postfix dovecot rspamd)"
)SCRIPT";

bool fingerprintText(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

Result<std::string> InstallerScript(const InstallKeys& keys) {
  std::string script(kScript);
  const std::pair<std::string_view, const std::string*> slots[] = {
      {"@RSPAMD_KEY@", &keys.rspamd}, {"@EPEL9_KEY@", &keys.epel9}, {"@EPEL10_KEY@", &keys.epel10}};
  for (const auto& [slot, value] : slots) {
    if (!fingerprintText(*value))
      return Error(fmt::format("invalid signing key fingerprint {}", base::quote(*value)));
    replaceAll(script, slot, *value);
  }
  return script;
}

std::string CutInstallOutput(std::string text) {
  constexpr size_t kKeep = 6000;
  if (text.size() <= kKeep) return text;
  return "\u2026" + text.substr(text.size() - kKeep);
}

base::Partial<std::string> Manager::Install(const base::Context& ctx,
                                            const model::MailSettings& settings) const {
  auto script = InstallerScript(Keys);
  if (!script) return std::move(script).error();
  if (auto w = env_->WriteFile(Files.install_script, *script, 0700); !w)
    return std::move(w).error();
  execx::Cmd cmd;
  cmd.Name = "bash";
  cmd.Args = {Files.install_script};
  cmd.Timeout = std::chrono::minutes(40);
  auto ran = env_->Run.Run(ctx, cmd);
  base::Partial<std::string> out(CutInstallOutput(ran.value.Stdout + ran.value.Stderr));
  if (ran.error) {
    out.error = base::wrap("mail install failed", std::move(*ran.error));
    return out;
  }
  const auto now = base::Time::now().truncate(std::chrono::seconds(1));
  if (auto w = env_->WriteFile(Files.installed, base::format_rfc3339_nano(now, false) + "\n", 0600);
      !w) {
    out.error = std::move(w).error();
    return out;
  }
  if (auto configured = Configure(ctx, settings); !configured)
    out.error = std::move(configured).error();
  return out;
}

}  // namespace quillmar::mail
