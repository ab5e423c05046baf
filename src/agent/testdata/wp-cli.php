<?php
// A stand-in for wp-cli, which no package source of this machine carries: the commands the agent
// runs, answered the way wp-cli answers them, on the site's real WordPress and its real database.
// WordPress itself comes from Debian's wordpress package. Started as
//   php wp --path=DIR --no-color COMMAND...
// Values named by --prompt are read from standard input, one line each. Failures print
// "Error: ..." on standard error and exit 1.

const SHIPPED = '/usr/share/wordpress';

function fail($msg) {
    fwrite(STDERR, "Error: $msg\n");
    exit(1);
}
function success($msg) {
    echo "Success: $msg\n";
}

// ---- Arguments ---------------------------------------------------------------------------------

$path = null;
$pos = [];
$assoc = [];
foreach (array_slice($argv, 1) as $a) {
    if (preg_match('/\A--([a-z_-]+)(?:=(.*))?\z/s', $a, $m)) {
        $v = array_key_exists(2, $m) ? $m[2] : true;
        if ($m[1] === 'path') {
            $path = rtrim($v, '/');
        } elseif ($m[1] !== 'no-color') {
            $assoc[$m[1]] = $v;
        }
    } else {
        $pos[] = $a;
    }
}
if ($path === null || $path === '') fail('--path is required.');
if (isset($assoc['prompt'])) {
    foreach (explode(',', $assoc['prompt']) as $name) {
        $line = fgets(STDIN);
        if ($line === false) fail("No value given for $name.");
        $line = trim($line);
        if ($name === 'value') {
            $pos[] = $line;
        } else {
            $assoc[$name] = $line;
        }
    }
    unset($assoc['prompt']);
}
$words = ($pos[0] ?? '') === 'search-replace' ? 1 : 2;
$cmd = implode(' ', array_slice($pos, 0, $words));
$args = array_slice($pos, $words);

// ---- wp-config.php -----------------------------------------------------------------------------

const ANCHOR = "/* That's all, stop editing! Happy publishing. */";

function config_file($path) {
    foreach ([$path . '/wp-config.php', dirname($path) . '/wp-config.php'] as $f) {
        if (is_file($f)) return $f;
    }
    fail("'wp-config.php' not found.");
}

// A define() line of the constant; with its line break when $whole.
function define_re($name, $whole = false) {
    return '/^[ \t]*define\(\s*[\'"]' . preg_quote($name, '/') . '[\'"]\s*,\s*(.*?)\s*\);[ \t]*$' . ($whole ? '\n?' : '') . '/m';
}

// The value of a constant or variable as the file sets it, or null.
function config_value($text, $name, $type) {
    if ($type !== 'variable' && preg_match(define_re($name), $text, $m)) return eval('return ' . $m[1] . ';');
    if ($type !== 'constant' && preg_match('/^\$' . preg_quote($name, '/') . '\s*=\s*(.*?);\s*$/m', $text, $m)) {
        return eval('return ' . $m[1] . ';');
    }
    return null;
}

function write_config($file, $text) {
    $tmp = $file . '.tmp' . getmypid();
    if (file_put_contents($tmp, $text) === false || !rename($tmp, $file)) fail("'wp-config.php' is not writable.");
}

function db_settings($path) {
    $text = file_get_contents(config_file($path));
    $db = [];
    foreach (['DB_NAME', 'DB_USER', 'DB_PASSWORD', 'DB_HOST'] as $k) $db[$k] = (string) config_value($text, $k, 'constant');
    $db['prefix'] = (string) config_value($text, 'table_prefix', 'variable');
    return $db;
}

// A MariaDB client program with the site's credentials; the password goes in its environment.
function db_client(array $argv, $path, array $io) {
    $db = db_settings($path);
    $argv = array_merge([$argv[0], '--user=' . $db['DB_USER']], $db['DB_HOST'] === 'localhost' ? [] : ['--host=' . $db['DB_HOST']],
                        array_slice($argv, 1), [$db['DB_NAME']]);
    $p = proc_open($argv, $io + [2 => ['pipe', 'w']], $pipes, null,
                   ['PATH' => '/usr/bin:/bin', 'MYSQL_PWD' => $db['DB_PASSWORD']]);
    if (!is_resource($p)) fail("could not start {$argv[0]}.");
    $err = stream_get_contents($pipes[2]);
    if (proc_close($p) !== 0) fail(trim($err));
}

function db_connect($path) {
    $db = db_settings($path);
    mysqli_report(MYSQLI_REPORT_OFF);
    $c = mysqli_connect($db['DB_HOST'], $db['DB_USER'], $db['DB_PASSWORD'], $db['DB_NAME']);
    if (!$c) fail('Error establishing a database connection.');
    $c->set_charset('utf8mb4');
    return $c;
}

// Replaces within serialized values too, fixing their lengths as wp-cli does.
function replace_deep($v, $from, $to, &$n) {
    if (is_string($v)) {
        $u = @unserialize($v, ['allowed_classes' => false]);
        if ($u !== false || $v === 'b:0;') return serialize(replace_deep($u, $from, $to, $n));
        $c = 0;
        $v = str_replace($from, $to, $v, $c);
        $n += $c;
        return $v;
    }
    if (is_array($v)) {
        foreach ($v as $k => $x) $v[$k] = replace_deep($x, $from, $to, $n);
    }
    return $v;
}

// ---- Commands that need no WordPress loaded ----------------------------------------------------

function copy_tree($from, $to, $skip) {
    if (!is_dir($to) && !mkdir($to, 0755)) fail("Could not create directory '$to'.");
    foreach (scandir($from) as $name) {
        if ($name === '.' || $name === '..' || in_array(substr("$from/$name", strlen(SHIPPED) + 1), $skip, true)) continue;
        $src = realpath("$from/$name");
        if ($src === false) continue;
        if (is_dir($src)) {
            copy_tree("$from/$name", "$to/$name", $skip);
        } elseif (!copy($src, "$to/$name")) {
            fail("Could not copy '$name'.");
        }
    }
}

switch ($cmd) {
case 'core download':
    $version = config_value(file_get_contents(SHIPPED . '/wp-includes/version.php'), 'wp_version', 'variable');
    if (isset($assoc['version']) && $assoc['version'] !== $version) fail("Release not found. Make sure you're using a valid version.");
    if (($assoc['locale'] ?? 'en_US') !== 'en_US') fail('Release not found for the requested locale.');
    if (is_file("$path/wp-load.php") && !isset($assoc['force'])) fail('WordPress files seem to already be present here.');
    echo "Downloading WordPress $version (en_US)...\n";
    // Debian's own configuration and translations stay behind; links become files.
    copy_tree(SHIPPED, $path, ['wp-config.php', '.htaccess', 'wp-content/languages']);
    success('WordPress downloaded.');
    exit(0);

case 'core version':
    if (!is_file("$path/wp-includes/version.php")) fail('This does not seem to be a WordPress installation.');
    echo config_value(file_get_contents("$path/wp-includes/version.php"), 'wp_version', 'variable'), "\n";
    exit(0);

case 'core check-update':
    success('WordPress is at the latest version.');
    exit(0);

case 'core update':
    success('WordPress is up to date.');
    exit(0);

case 'config create':
    if (is_file("$path/wp-config.php") && !isset($assoc['force'])) fail("The 'wp-config.php' file already exists.");
    $salts = '';
    foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT', 'LOGGED_IN_SALT', 'NONCE_SALT'] as $k) {
        $salts .= "define( '$k', " . var_export(bin2hex(random_bytes(32)), true) . " );\n";
    }
    $text = "<?php\n";
    foreach (['DB_NAME' => 'dbname', 'DB_USER' => 'dbuser', 'DB_PASSWORD' => 'dbpass', 'DB_HOST' => 'dbhost'] as $k => $a) {
        $text .= "define( '$k', " . var_export((string) ($assoc[$a] ?? ''), true) . " );\n";
    }
    $text .= "define( 'DB_CHARSET', 'utf8mb4' );\ndefine( 'DB_COLLATE', '' );\n\n" . $salts .
        "\n\$table_prefix = " . var_export((string) ($assoc['dbprefix'] ?? 'wp_'), true) . ";\n\n" . ANCHOR . "\n\n" .
        "if ( ! defined( 'ABSPATH' ) ) {\n\tdefine( 'ABSPATH', __DIR__ . '/' );\n}\n\nrequire_once ABSPATH . 'wp-settings.php';\n";
    write_config("$path/wp-config.php", $text);
    success("Generated 'wp-config.php' file.");
    exit(0);

case 'config get':
    $v = config_value(file_get_contents(config_file($path)), $args[0] ?? '', $assoc['type'] ?? 'all');
    if ($v === null) fail("The constant '{$args[0]}' is not defined in the 'wp-config.php' file.");
    echo is_bool($v) ? var_export($v, true) : $v, "\n";
    exit(0);

case 'config set':
    [$name, $value] = $args + ['', ''];
    $file = config_file($path);
    $text = file_get_contents($file);
    $type = $assoc['type'] ?? 'all';
    $code = isset($assoc['raw']) ? $value : var_export((string) $value, true);
    $shown = isset($assoc['raw']) ? "raw value '$value'" : "value '$value'";
    if ($type !== 'constant' && preg_match('/^\$' . preg_quote($name, '/') . '\s*=.*;\s*$/m', $text)) {
        $text = preg_replace('/^\$' . preg_quote($name, '/') . '\s*=.*;[ \t]*$/m', '$' . $name . ' = ' . addcslashes($code, '\\$') . ';', $text, 1);
        $done = "Updated the variable '$name' in the 'wp-config.php' file with the $shown.";
    } elseif ($type === 'variable') {
        fail("The variable '$name' is not defined in the 'wp-config.php' file.");
    } elseif (preg_match(define_re($name), $text)) {
        $text = preg_replace(define_re($name), "define( '$name', " . addcslashes($code, '\\$') . ' );', $text, 1);
        $done = "Updated the constant '$name' in the 'wp-config.php' file with the $shown.";
    } else {
        $at = strpos($text, ANCHOR);
        if ($at === false) fail("Could not locate the anchor in the 'wp-config.php' file.");
        $text = substr($text, 0, $at) . "define( '$name', $code );\n" . substr($text, $at);
        $done = "Added the constant '$name' to the 'wp-config.php' file with the $shown.";
    }
    write_config($file, $text);
    success($done);
    exit(0);

case 'config delete':
    $file = config_file($path);
    $text = file_get_contents($file);
    $name = $args[0] ?? '';
    if (!preg_match(define_re($name), $text)) fail("The constant '$name' is not defined in the 'wp-config.php' file.");
    write_config($file, preg_replace(define_re($name, true), '', $text, 1));
    success("Deleted the constant '$name' from the 'wp-config.php' file.");
    exit(0);

case 'db export':
    db_client(['mariadb-dump', '--add-drop-table', '--single-transaction', '--result-file=' . $args[0]], $path, []);
    success("Exported to '{$args[0]}'.");
    exit(0);

case 'db import':
    if (!is_file($args[0] ?? '')) fail("Import file missing or not readable: {$args[0]}");
    db_client(['mariadb'], $path, [0 => ['file', $args[0], 'r'], 1 => ['pipe', 'w']]);
    success("Imported from '{$args[0]}'.");
    exit(0);

case 'search-replace':
    [$from, $to] = $args + ['', ''];
    $db = db_connect($path);
    $n = 0;
    foreach ($db->query('SHOW TABLES')->fetch_all() as [$table]) {
        $keys = array_column($db->query("SHOW KEYS FROM `$table` WHERE Key_name = 'PRIMARY'")->fetch_all(MYSQLI_ASSOC), 'Column_name');
        if (count($keys) !== 1) continue;
        $key = $keys[0];
        foreach ($db->query("SHOW COLUMNS FROM `$table`")->fetch_all(MYSQLI_ASSOC) as $col) {
            $c = $col['Field'];
            if ($c === ($assoc['skip-columns'] ?? '') || !preg_match('/char|text/i', $col['Type'])) continue;
            $q = $db->prepare("SELECT `$key`, `$c` FROM `$table` WHERE `$c` LIKE ?");
            $like = '%' . addcslashes($from, '%_\\') . '%';
            $q->bind_param('s', $like);
            $q->execute();
            foreach ($q->get_result()->fetch_all() as [$id, $value]) {
                $new = replace_deep($value, $from, $to, $n);
                $u = $db->prepare("UPDATE `$table` SET `$c` = ? WHERE `$key` = ?");
                $u->bind_param('ss', $new, $id);
                $u->execute();
            }
        }
    }
    success("Made $n replacements.");
    exit(0);

case 'cache flush':
    success('The cache was flushed.');
    exit(0);

case 'plugin update':
case 'theme update':
    success(ucfirst($pos[0]) . ' already updated.');
    exit(0);

case 'plugin install':
case 'theme install':
    fail('Download failed. No WordPress.org directory is reachable from here.');
}

// ---- Commands on the loaded WordPress ----------------------------------------------------------

$known = ['core install', 'core update-db', 'option get', 'option update', 'user list', 'user get', 'plugin list',
          'theme list', 'plugin activate', 'plugin deactivate', 'theme activate', 'plugin auto-updates',
          'theme auto-updates', 'rewrite flush'];
if (!in_array($cmd, $known, true)) fail("'$cmd' is not a registered wp command. See 'wp help' for available commands.");
if (!is_file("$path/wp-includes/version.php")) fail('This does not seem to be a WordPress installation.');
config_file($path);

$host = 'localhost';
if ($cmd === 'core install') {
    $host = parse_url($assoc['url'] ?? '', PHP_URL_HOST) ?: 'localhost';
    define('WP_INSTALLING', true);
    // --skip-email: the installer's mail is never sent.
    function wp_new_blog_notification() {}
}
$_SERVER += ['HTTP_HOST' => $host, 'SERVER_NAME' => $host, 'REQUEST_URI' => '/', 'REQUEST_METHOD' => 'GET',
             'SERVER_PROTOCOL' => 'HTTP/1.1', 'SERVER_PORT' => '80'];
// WordPress's own fatal messages (no database, say) end the command as wp-cli's do.
function stand_in_die($message) {
    fail(trim(strip_tags(is_wp_error($message) ? $message->get_error_message() : (string) $message)));
}
$wp_filter = ['wp_die_handler' => [10 => [['function' => fn () => 'stand_in_die', 'accepted_args' => 1]]]];
// WordPress's files set globals: they are loaded here, at the top of the script.
require "$path/wp-load.php";
require_once ABSPATH . 'wp-admin/includes/plugin.php';
if ($cmd === 'core install' || $cmd === 'core update-db') require_once ABSPATH . 'wp-admin/includes/upgrade.php';

function plugin_file($slug) {
    foreach (array_keys(get_plugins()) as $f) {
        if ($f === "$slug.php" || str_starts_with($f, "$slug/")) return $f;
    }
    fail("The '$slug' plugin could not be found.");
}

switch ($cmd) {
case 'core install':
    if (is_blog_installed()) {
        echo "WordPress is already installed.\n";
        exit(0);
    }
    $r = wp_install($assoc['title'] ?? '', $assoc['admin_user'] ?? '', $assoc['admin_email'] ?? '', true, '',
                    $assoc['admin_password'] ?? '');
    if (is_wp_error($r)) fail($r->get_error_message());
    update_option('siteurl', $assoc['url']);
    update_option('home', $assoc['url']);
    success('WordPress installed successfully.');
    break;

case 'core update-db':
    wp_upgrade();
    success('WordPress database already at latest db version ' . get_option('db_version') . '.');
    break;

case 'option get':
    $v = get_option($args[0]);
    if ($v === false) fail("Could not get '{$args[0]}' option. Does it exist?");
    echo is_scalar($v) ? $v : json_encode($v), "\n";
    break;

case 'option update':
    if (update_option($args[0], $args[1])) {
        success("Updated '{$args[0]}' option.");
    } else {
        success("Value passed for '{$args[0]}' option is unchanged.");
    }
    break;

case 'user list':
    $users = get_users(['role' => $assoc['role'] ?? '', 'fields' => 'ID', 'orderby' => 'ID']);
    echo implode(' ', $users), "\n";
    break;

case 'user get':
    $u = get_user_by(ctype_digit($args[0]) ? 'id' : (str_contains($args[0], '@') ? 'email' : 'login'), $args[0]);
    if (!$u) fail("Invalid user ID, email or login: '{$args[0]}'");
    echo $u->ID, "\n";
    break;

case 'plugin list':
    $auto = (array) get_option('auto_update_plugins', []);
    $list = [];
    foreach (get_plugins() as $f => $p) {
        $list[] = ['name' => str_contains($f, '/') ? dirname($f) : basename($f, '.php'), 'title' => $p['Name'],
                   'status' => is_plugin_active($f) ? 'active' : 'inactive', 'version' => $p['Version'],
                   'update' => 'none', 'update_version' => '', 'auto_update' => in_array($f, $auto, true) ? 'on' : 'off'];
    }
    echo json_encode($list), "\n";
    break;

case 'theme list':
    $auto = (array) get_option('auto_update_themes', []);
    $list = [];
    foreach (wp_get_themes() as $slug => $t) {
        $status = $slug === get_stylesheet() ? 'active' : ($slug === get_template() ? 'parent' : 'inactive');
        $list[] = ['name' => $slug, 'title' => $t->get('Name'), 'status' => $status, 'version' => $t->get('Version'),
                   'update' => 'none', 'update_version' => '', 'auto_update' => in_array($slug, $auto, true) ? 'on' : 'off'];
    }
    echo json_encode($list), "\n";
    break;

case 'plugin activate':
case 'plugin deactivate':
    $f = plugin_file($args[0]);
    if ($pos[1] === 'activate') {
        $r = activate_plugin($f);
        if (is_wp_error($r)) fail($r->get_error_message());
    } else {
        deactivate_plugins($f);
    }
    echo "Plugin '{$args[0]}' {$pos[1]}d.\n";
    success(ucfirst($pos[1]) . 'd 1 of 1 plugins.');
    break;

case 'theme activate':
    $t = wp_get_theme($args[0]);
    if (!$t->exists()) fail("The '{$args[0]}' theme could not be found.");
    switch_theme($t->get_stylesheet());
    success("Switched to '" . $t->get('Name') . "' theme.");
    break;

case 'plugin auto-updates':
case 'theme auto-updates':
    $all = $pos[0] === 'plugin' ? array_keys(get_plugins()) : array_keys(wp_get_themes());
    $on = ($args[0] ?? '') === 'enable';
    update_option("auto_update_{$pos[0]}s", $on ? $all : []);
    success(($on ? 'Enabled' : 'Disabled') . ' ' . count($all) . ' of ' . count($all) . " {$pos[0]} auto-updates.");
    break;

case 'rewrite flush':
    flush_rewrite_rules(false);
    success('Rewrite rules flushed.');
    break;
}
