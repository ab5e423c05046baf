// The files the manager writes into phpMyAdmin's and Roundcube's trees: phpMyAdmin's
// configuration, its sign-on and sign-out pages, Roundcube's configuration and sign-on plugin,
// and the outlook365 skin.
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "pma/internal.h"

namespace quillmar::pma::internal {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The proxied test shared by phpMyAdmin's configuration and both pages: the panel front names the
// public base in X-Quillmar-Pma-Base, trusted only from 127.0.0.1 and only in this form.
#define QM_PROXIED_TEST                                                 \
  "(string) ($_SERVER['HTTP_X_QUILLMAR_PMA_BASE'] ?? '') !== ''\n"      \
  "    && ($_SERVER['REMOTE_ADDR'] ?? '') === '127.0.0.1'\n"            \
  "    && preg_match('#^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?/pma/$#', " \
  "(string) $_SERVER['HTTP_X_QUILLMAR_PMA_BASE']) === 1"

constexpr std::string_view kPMAConfig = R"php(<?php
// Managed by Quillmar (quillmar-config v3). Single sign-on only: there is no password login.
declare(strict_types=1);

ini_set('session.gc_maxlifetime', '7200');

$cfg['PmaNoRelation_DisableWarning'] = true;
$cfg['blowfish_secret'] = hex2bin('@SECRET@');

$i = 1;
$cfg['Servers'][$i]['auth_type'] = 'signon';
$cfg['Servers'][$i]['SignonSession'] = 'QuillmarSSO';
$cfg['Servers'][$i]['SignonURL'] = '@PANEL@';
$cfg['Servers'][$i]['LogoutURL'] = './quillmar-logout.php';
$cfg['Servers'][$i]['SignonCookieParams'] = [
    'lifetime' => 0,
    'path' => '/',
    'domain' => '',
    'secure' => !empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off',
    'httponly' => true,
    'samesite' => 'Lax',
];
$cfg['Servers'][$i]['host'] = 'localhost';
$cfg['Servers'][$i]['AllowNoPassword'] = false;
$cfg['Servers'][$i]['AllowRoot'] = false;

$cfg['LoginCookieValidity'] = 7200;
$cfg['TempDir'] = '@HOME@/tmp';
$cfg['UploadDir'] = '';
$cfg['SaveDir'] = '';
$cfg['VersionCheck'] = false;
$cfg['SendErrorReports'] = 'never';
$cfg['ShowPhpInfo'] = false;
$cfg['ShowChgPassword'] = false;
$cfg['ShowCreateDb'] = false;
$cfg['CookieSameSite'] = 'Lax';

$quillmarBase = (string) ($_SERVER['HTTP_X_QUILLMAR_PMA_BASE'] ?? '');
if ()php" QM_PROXIED_TEST R"php() {
    $cfg['PmaAbsoluteUri'] = $quillmarBase;
    $cfg['Servers'][$i]['SignonURL'] = './quillmar-logout.php';
    $cfg['Servers'][$i]['SignonCookieParams']['path'] = '/pma/';
    $cfg['Servers'][$i]['SignonCookieParams']['secure'] = true;
}
)php";

}  // namespace

const std::string_view kSSOPage = R"php(<?php
// Managed by Quillmar: the one-time sign-on into phpMyAdmin.
declare(strict_types=1);

header('Cache-Control: no-store');
header('Referrer-Policy: no-referrer');
header('X-Frame-Options: DENY');

function quillmar_refuse(int $status, string $message): never
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $message, "\n", "Open phpMyAdmin again from your control panel.", "\n";
    exit;
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    quillmar_refuse(405, 'phpMyAdmin is opened from the control panel.');
}
$token = $_POST['token'] ?? '';
if (!is_string($token) || preg_match('/^[A-Za-z0-9_-]{43}$/', $token) !== 1) {
    quillmar_refuse(400, 'Invalid sign-in link.');
}
$used = 'This sign-in link was already used or has expired.';
$path = dirname(__DIR__) . '/sso/' . hash('sha256', $token) . '.json';
$file = @fopen($path, 'rb');
if ($file === false) {
    quillmar_refuse(403, $used);
}
flock($file, LOCK_EX);
$raw = stream_get_contents($file);
$deleted = @unlink($path);
flock($file, LOCK_UN);
fclose($file);
$data = json_decode((string) $raw);
if (!$deleted || !($data instanceof stdClass) || (int) ($data->expires ?? 0) < time()
    || !is_string($data->user ?? null) || !is_string($data->password ?? null)) {
    quillmar_refuse(403, $used);
}

$proxied = )php" QM_PROXIED_TEST R"php(;
$secure = $proxied || (!empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off');
ini_set('session.gc_maxlifetime', '7200');
session_set_cookie_params([
    'lifetime' => 0,
    'path' => $proxied ? '/pma/' : '/',
    'secure' => $secure,
    'httponly' => true,
    'samesite' => 'Lax',
]);
session_name('QuillmarSSO');
session_start();
session_regenerate_id(true);
$_SESSION['PMA_single_signon_user'] = $data->user;
$_SESSION['PMA_single_signon_password'] = $data->password;
$_SESSION['PMA_single_signon_host'] = 'localhost';
session_write_close();

$db = is_string($data->db ?? null) ? $data->db : '';
$target = 'index.php';
if ($db !== '') {
    $target .= '?route=/database/structure&db=' . rawurlencode($db);
}
header('Location: ' . $target, true, 303);
)php";

const std::string_view kLogoutPage = R"php(<?php
// Managed by Quillmar: signing out of phpMyAdmin ends the sign-on session too.
declare(strict_types=1);

header('Cache-Control: no-store');
header('Referrer-Policy: no-referrer');
header('X-Frame-Options: DENY');
header("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'none'");

$proxied = )php" QM_PROXIED_TEST R"php(;
$secure = $proxied || (!empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off');
$path = $proxied ? '/pma/' : '/';

$sid = $_COOKIE['QuillmarSSO'] ?? '';
if (is_string($sid) && preg_match('/^[A-Za-z0-9,-]{1,128}$/', $sid) === 1) {
    ini_set('session.use_cookies', '0');
    session_name('QuillmarSSO');
    session_id($sid);
    if (@session_start()) {
        $_SESSION = [];
        @session_destroy();
    }
}
foreach (['QuillmarSSO', 'phpMyAdmin', 'phpMyAdmin_https', '__Secure-phpMyAdmin_https'] as $name) {
    setcookie($name, '', [
        'expires' => 1,
        'path' => $path,
        'secure' => $secure,
        'httponly' => true,
        'samesite' => 'Lax',
    ]);
}
header('Content-Type: text/html; charset=utf-8');
?><!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Signed out of phpMyAdmin</title></head>
<body style="margin:0;background:#f3f4f6;font:15px system-ui,sans-serif;color:#111">
<div style="max-width:420px;margin:12vh auto;background:#fff;border:1px solid #e5e7eb;border-radius:8px;padding:28px;text-align:center">
<p><b>You are signed out of phpMyAdmin.</b></p>
<p>Your control panel is still signed in. To use phpMyAdmin again, open it from the control panel.<?php if (!$proxied) { echo ' You can close this tab.'; } ?></p>
<?php if ($proxied) { ?><p><a href="/" style="display:inline-block;background:#2563eb;color:#fff;padding:8px 16px;border-radius:6px;text-decoration:none">Back to the control panel</a></p>
<?php } ?></div></body></html>
)php";

std::string pmaConfig(std::string_view secret, std::string_view panel_url, std::string_view home) {
  std::string out = replaceAll(std::string(kPMAConfig), "@SECRET@", secret);
  out = replaceAll(out, "@PANEL@", panel_url);
  return replaceAll(out, "@HOME@", home);
}

namespace {

constexpr std::string_view kWebmailConfig = R"php(<?php
// Managed by Quillmar (quillmar-webmail v1). Changes are overwritten on reinstall.
$config = [];

// This server's own Dovecot and Postfix, reached over 127.0.0.1.
$quillmarTLS = ['ssl' => ['verify_peer' => false, 'verify_peer_name' => false, 'allow_self_signed' => true]];

$config['db_dsnw'] = 'sqlite:///@HOME@/roundcube-data/roundcube.db?mode=0600';
$config['imap_host'] = 'ssl://127.0.0.1:993';
$config['imap_conn_options'] = $quillmarTLS;
$config['imap_vendor'] = 'dovecot';
$config['imap_cache'] = null;
$config['smtp_host'] = 'tls://127.0.0.1:587';
$config['smtp_user'] = '%u';
$config['smtp_pass'] = '%p';
$config['smtp_conn_options'] = $quillmarTLS;
$config['managesieve_host'] = 'tls://127.0.0.1:220';
$config['managesieve_conn_options'] = $quillmarTLS;
$config['managesieve_vacation'] = 0;
$config['managesieve_raw_editor'] = false;
$config['markasjunk_learning_driver'] = null;
$config['product_name'] = 'Webmail';
$config['support_url'] = '';
$config['des_key'] = '@KEY@';
$config['plugins'] = ['archive', 'zipdownload', 'managesieve', 'markasjunk', 'quillmar_sso'];
$config['skin'] = 'outlook365';
$config['log_dir'] = '@HOME@/roundcube-data/logs/';
$config['temp_dir'] = '@HOME@/roundcube-data/temp/';
$config['log_driver'] = 'file';
$config['enable_installer'] = false;
$config['session_path'] = '/webmail/';
$config['session_samesite'] = 'Lax';
$config['session_lifetime'] = 60;
$config['login_autocomplete'] = 2;
$config['ip_check'] = false;
$config['proxy_whitelist'] = ['127.0.0.1', '::1'];
$config['x_frame_options'] = 'sameorigin';
$config['useragent'] = 'Webmail';
$config['identities_level'] = 1;
$config['mail_pagesize'] = 50;
$config['draft_autosave'] = 120;
$config['show_images'] = 1;
$config['refresh_interval'] = 60;
)php";

}  // namespace

std::string webmailConfig(std::string_view des_key, std::string_view home) {
  std::string out = replaceAll(std::string(kWebmailConfig), "@KEY@", des_key);
  return replaceAll(out, "@HOME@", home);
}

const std::string_view kSSOPlugin = R"php(<?php
// Managed by Quillmar: opens a mailbox from the control panel with a one-time token.
class quillmar_sso extends rcube_plugin
{
    private $login = null;

    public function init()
    {
        $this->add_hook('startup', [$this, 'startup']);
        $this->add_hook('authenticate', [$this, 'authenticate']);
    }

    public function startup($args)
    {
        if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
            return $args;
        }
        $token = $_POST['_quillmar_sso'] ?? '';
        if (!is_string($token) || $token === '') {
            return $args;
        }
        $login = $this->redeem($token);
        if ($login === null) {
            return $args;
        }
        $rcmail = rcmail::get_instance();
        if (!empty($_SESSION['user_id'])) {
            $rcmail->kill_session();
        }
        $this->login = $login;
        $args['task'] = 'login';
        $args['action'] = 'login';
        return $args;
    }

    public function authenticate($args)
    {
        if ($this->login === null) {
            return $args;
        }
        $args['user'] = $this->login[0];
        $args['pass'] = $this->login[1];
        $args['host'] = null;
        $args['cookiecheck'] = false;
        $args['valid'] = true;
        return $args;
    }

    private function redeem(string $token): ?array
    {
        if (preg_match('/^[A-Za-z0-9_-]{43}$/', $token) !== 1) {
            return null;
        }
        $path = dirname(INSTALL_PATH) . '/roundcube-sso/' . hash('sha256', $token) . '.json';
        $file = @fopen($path, 'rb');
        if ($file === false) {
            return null;
        }
        flock($file, LOCK_EX);
        $raw = stream_get_contents($file);
        $deleted = @unlink($path);
        flock($file, LOCK_UN);
        fclose($file);
        $data = json_decode((string) $raw);
        if (!$deleted || !($data instanceof stdClass) || (int) ($data->expires ?? 0) < time()
            || !is_string($data->user ?? null) || !is_string($data->password ?? null)) {
            return null;
        }
        return [$data->user, $data->password];
    }
}
)php";

}  // namespace quillmar::pma::internal
