/*
 * Turns a command line into jobs for the agent and its answers into text. Main handles help
 * itself, then builds a Client on SocketPath() and calls dispatch, which checks the arguments
 * before it encodes a payload and sends it through run, runPrint or printTable. Answers come back
 * as JSON values and are shown as indented JSON or, by way of table and format, as aligned
 * columns. A failure travels up as a Result to Main, which prints it to stderr and returns 1.
 */
#include "ctl/ctl.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "config/config.h"

namespace quillmar::ctl {

using base::Error;
using base::Result;

const char kUsage[] =
    "quillmarctl — Quillmar node CLI (works without the controller)\n"
    "\n"
    "Usage:\n"
    "  quillmarctl status                          node metrics and web server\n"
    "  quillmarctl services                        service status\n"
    "  quillmarctl service <unit> <action>         start|stop|restart|reload|enable|disable\n"
    "  quillmarctl ps [-user U] [-n N]             top processes by CPU\n"
    "  quillmarctl kill <pid> [-9]                 kill a hosting-account process\n"
    "  quillmarctl kill-user <username>            kill all processes of an account\n"
    "  quillmarctl mysql ps                        MariaDB process list\n"
    "  quillmarctl mysql kill <id>                 kill a query\n"
    "  quillmarctl accounts                        accounts on this node\n"
    "  quillmarctl account <username>              account details\n"
    "  quillmarctl suspend|unsuspend <username>\n"
    "  quillmarctl rebuild                         regenerate all configs from cached state\n"
    "  quillmarctl webserver                       current web server\n"
    "  quillmarctl webserver switch <name> [-dry-run]   "
    "nginx|apache|litespeed|openlitespeed|nginx-apache\n"
    "  quillmarctl ssl-renewed <domain>            certbot deploy hook\n"
    "  quillmarctl exec <job.type> '<json>'        run any job type\n";

namespace {

constexpr std::string_view kMissing = "missing arguments, see quillmarctl help";

// A JSON text for a payload object whose members are already in sorted key order.
std::string payload(std::initializer_list<std::pair<std::string_view, boost::json::value>> kv) {
  // A Boost object keeps insertion order, so the order of the list is the order of the members; a
  // repeated key would overwrite the earlier value.
  boost::json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::encode(boost::json::value(std::move(o)));
}

// Go's strconv.FormatFloat(f, 'g', -1, 64), as %v prints a float64.
std::string goFloatV(double f) {
  // NaN and the infinities must leave here: their text has no 'e', so the exponent search below
  // would find nothing.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form tell the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // For example 2e6 gives "2e+06" and 123456.5 gives "1.234565e+05"; the part before the 'e' is
  // already the shortest mantissa.
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  // atoi starts at the sign and copes with leading zeros, so "+06" reads as 6 and "-05" as -5.
  int exp = std::atoi(sci.c_str() + epos + 1);
  // 123456.5 has exponent 5 and stays in fixed form, 2e6 has 6 and becomes "2e+06"; at the low end
  // 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits: 1e+06, 1e-05.
    std::string mant = sci.substr(0, epos);
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    return mant + "e" + sign + (a < 10 ? "0" : "") + std::to_string(a);
  }
  // With the exponent now between -4 and 5 the fixed form is short, so it fits the buffer with
  // room to spare.
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The %v form of a generic JSON value.
std::string goV(const boost::json::value& v) {
  // Recurses into arrays and objects. Nested values follow other rules than a cell of their own:
  // null is "<nil>" here but "-" in format, and a nested 12.25 keeps both decimals.
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return goFloatV(v.get_double());
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) s += ' ';
        first = false;
        s += goV(e);
      }
      return s + "]";
    }
    case boost::json::kind::object: {
      // Boost objects are in insertion order, so the keys are sorted first: {"b":1.5,"a":[true]}
      // prints as map[a:[true] b:1.5]. The map holds pointers into v, which stays unchanged
      // meanwhile.
      std::map<std::string, const boost::json::value*> sorted;
      for (const auto& [k, e] : v.get_object()) sorted[std::string(k)] = &e;
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + goV(*e);
      }
      return s + "]";
    }
  }
  return "";
}

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The flush is part of the check: buffered text can be accepted by fwrite and still fail to reach
// a full disk or a closed pipe. EIO stands in when errno holds nothing.
Result<void> writeOut(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Error::os("write", "/dev/stdout", errno ? errno : EIO);
  }
  return {};
}

// For text whose loss must not change the result: confirmations of a job already done, flag
// complaints, and output whose job error is still to be reported.
void writeQuiet(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Runs a job and returns its output, or its error.
Result<boost::json::value> run(const base::Context& ctx, Client& client, std::string_view type,
                               const std::string& payload_json) {
  // The error is looked at first, so output that came along with a failure is dropped here;
  // runPrint is the variant that shows it.
  auto r = client.Exec(ctx, type, payload_json);
  if (r.error) return std::move(*r.error);
  return std::move(r.output);
}

// As run(), but an output that came with a failure is printed before the failure ends the tool.
Result<void> runPrint(const base::Context& ctx, Client& client, std::string_view type,
                      const std::string& payload_json, std::FILE* out) {
  auto r = client.Exec(ctx, type, payload_json);
  // A null output prints nothing, so a job that answers with a bare success leaves stdout empty.
  if (!r.output.is_null()) writeQuiet(out, printJSON(r.output));
  if (r.error) return std::move(*r.error);
  return {};
}

Result<void> printTable(const base::Context& ctx, Client& client, std::string_view type,
                        const std::string& payload_json, const std::vector<std::string>& columns,
                        std::FILE* out) {
  // A failed job returns here, before even the heading is written.
  auto v = QM_TRY(run(ctx, client, type, payload_json));
  return writeOut(out, table(v, columns));
}

}  // namespace

// Divides by 1024 at most four times, so T is the last unit and 2^50 bytes show as "1024.0T". The
// unit is chosen before rounding: 1048575 stays in K and prints as "1024.0K". Negative counts are
// never divided.
std::string human(double bytes) {
  static const char units[] = {'B', 'K', 'M', 'G', 'T'};
  size_t u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return fixed1(bytes) + units[u];
}

std::string format(std::string_view key, const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "-";
  if (v->is_number()) {
    // The double serves byte counts and fractions. It can't hold each integer above 2^53, which is
    // why the integer kinds below print from their own type.
    double f = v->to_number<double>();
    if (key.ends_with("_bytes")) return human(f);
    // Whole numbers of the answer are shown exactly, whatever their size.
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    // A double with no fraction prints without one, 3.0 as "3". The limit 9e18 lies below 2^63, so
    // the cast is defined; beyond it "%.0f" takes over, and 400 bytes hold the 309 digits of the
    // largest double.
    if (f == std::trunc(f)) {
      if (std::fabs(f) < 9e18) return std::to_string(static_cast<long long>(f));
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", f);
      return buf;
    }
    return fixed1(f);
  }
  if (v->is_string()) {
    // A line break inside a cell would split the table row, so it becomes a space before the text
    // is cut to length.
    std::string s(v->get_string());
    std::replace(s.begin(), s.end(), '\n', ' ');
    return base::cut_bytes(s, 80);
  }
  return goV(*v);
}

std::string printJSON(const boost::json::value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::encode(v, opts) + "\n";
}

// Works in two passes: all cells are formatted first, with the heading as row 0 so that it counts
// towards the widths, then the rows are padded. An empty array therefore yields the heading alone.
std::string table(const boost::json::value& v, const std::vector<std::string>& columns) {
  if (!v.is_array()) return printJSON(v);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (const auto& c : columns) {
    std::string h = c;
    // The lambda takes unsigned char because std::toupper is undefined for negative char values.
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    header.push_back(h);
  }
  rows.push_back(header);
  for (const auto& e : v.get_array()) {
    std::vector<std::string> row;
    for (const auto& c : columns) {
      // An element that is no object still fills its row with dashes, so each row has as many
      // cells as there are columns.
      if (!e.is_object()) {
        row.push_back("-");
        continue;
      }
      // if_contains gives a null pointer for an absent key, which format shows as "-".
      row.push_back(format(c, e.get_object().if_contains(c)));
    }
    rows.push_back(std::move(row));
  }
  // Widths in characters (UTF-8 code points), as a tab writer counts them.
  auto width = [](const std::string& s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the three-byte "…"
    // of a cut cell has width 1.
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
  };
  std::vector<size_t> widths(columns.size(), 0);
  for (const auto& row : rows) {
    // The last column is left out because it is never padded, which keeps trailing blanks off the
    // lines. Writing i + 1 < size also holds for an empty row, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // With "12345" as the widest pid, the heading "PID" gets 5 + 2 - 3 = 4 spaces. The
      // subtraction can't wrap, since widths[i] is the maximum over this very column.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - width(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

namespace {

// Where a payload that is not one JSON value goes wrong, for a person to find it.
std::string payloadFault(std::string_view text) {
  // Parses the refused text a second time, with Boost's parser, for the position. The two parsers
  // may disagree, so a text that passes here still gets a general message.
  boost::json::stream_parser p;
  boost::system::error_code ec;
  const std::size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (!ec) return "the payload of exec is not one JSON value";
  // All bytes consumed and still an error means the value is incomplete, as in {"a":1 without its
  // closing brace.
  if (used >= text.size()) return "the payload of exec ends before its JSON value does";
  // The position counts from 1: in {"a":1,bad} seven bytes are accepted, so byte 8 is reported,
  // with up to 16 bytes of what follows.
  return fmt::format("the payload of exec is not valid JSON at byte {}: {}", used + 1,
                     base::quote(text.substr(used, 16)));
}

}  // namespace

std::string SocketPath() {
  // A variable set to the empty string counts as unset.
  if (const char* env = std::getenv("QUILLMAR_SOCKET"); env != nullptr && *env != '\0') return env;
  // A configuration that fails to load is not reported; the search moves on to the default path.
  if (auto cfg = config::Load(std::string(config::kDefaultPath))) return cfg->local_socket;
  return "/run/quillmar/agent.sock";
}

// Compares cmd exactly, case included, and each branch returns. Arguments beyond those a command
// reads are ignored, so "status --help" is plain status.
Result<void> dispatch(const base::Context& ctx, Client& client, std::string_view cmd,
                      const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Has to run before args is indexed; n counts the arguments after the command word.
  auto need = [&](size_t n) -> Result<void> {
    if (args.size() < n) return Error(std::string(kMissing));
    return {};
  };
  if (cmd == "status") {
    auto metrics = QM_TRY(run(ctx, client, "node.metrics", "null"));
    // The error of this second job is not looked at, so the metrics still appear when it fails,
    // with web_server null if no output came.
    auto web = client.Exec(ctx, "webserver.current", "null");
    boost::json::object o;
    o["metrics"] = metrics;
    o["web_server"] = web.output;
    return writeOut(out, printJSON(o));
  }
  if (cmd == "services") {
    return printTable(ctx, client, "service.status", "{}",
                      {"unit", "name", "active", "sub", "enabled", "main_pid", "since"}, out);
  }
  if (cmd == "service") {
    QM_CHECK(need(2));
    QM_CHECK(run(ctx, client, "service.action",
                 payload({{"action", boost::json::string(args[1])},
                          {"unit", boost::json::string(args[0])}})));
    // Reached only after the job succeeded, as QM_CHECK returns a failure to the caller.
    writeQuiet(out, args[0] + ": " + args[1] + " ok\n");
    return {};
  }
  if (cmd == "ps") {
    std::string user;
    int64_t n = 25;
    base::FlagSet fs("ps");
    fs.string_flag("user", &user, "", "account");
    fs.int_flag("n", &n, 25, "rows");
    std::string complaint;
    // A flag error doesn't end the command: the complaint goes to err and the list is still
    // fetched, for "-x" with limit 25 and an empty user.
    if (fs.parse(args, complaint) != base::FlagSet::Outcome::ok) writeQuiet(err, complaint);
    return printTable(ctx, client, "proc.list",
                      payload({{"limit", n}, {"user", boost::json::string(user)}}),
                      {"pid", "user", "cpu_percent", "rss_bytes", "seconds", "command"}, out);
  }
  if (cmd == "kill") {
    QM_CHECK(need(1));
    // The second argument is the function name quoted in the error, as in: strconv.Atoi: parsing
    // "12x": invalid syntax.
    long long pid = QM_TRY(base::parse_int(args[0], "Atoi"));
    // Only the exact text "-9" selects KILL; "9" and "--9" send TERM.
    std::string sig = args.size() > 1 && args[1] == "-9" ? "KILL" : "TERM";
    QM_CHECK(run(ctx, client, "proc.kill",
                 payload({{"pid", pid}, {"signal", boost::json::string(sig)}})));
    return {};
  }
  if (cmd == "kill-user") {
    QM_CHECK(need(1));
    QM_CHECK(
        run(ctx, client, "proc.kill_user", payload({{"username", boost::json::string(args[0])}})));
    return {};
  }
  if (cmd == "mysql") {
    QM_CHECK(need(1));
    if (args[0] == "ps") {
      return printTable(ctx, client, "mysql.processlist", "null",
                        {"id", "user", "db", "command", "time", "state", "info"}, out);
    }
    if (args[0] == "kill") {
      if (args.size() < 2) return Error("usage: quillmarctl mysql kill <id>");
      long long id = QM_TRY(base::parse_int(args[1], "ParseInt"));
      QM_CHECK(run(ctx, client, "mysql.kill", payload({{"id", id}})));
      return {};
    }
    return Error("unknown mysql command " + base::quote(args[0]));
  }
  if (cmd == "accounts") {
    return printTable(ctx, client, "account.list", "null",
                      {"username", "uid", "package", "php_version", "suspended"}, out);
  }
  if (cmd == "account") {
    QM_CHECK(need(1));
    auto v = QM_TRY(
        run(ctx, client, "account.get", payload({{"username", boost::json::string(args[0])}})));
    return writeOut(out, printJSON(v));
  }
  if (cmd == "suspend" || cmd == "unsuspend") {
    QM_CHECK(need(1));
    // The command word doubles as the end of the job type and, with "ed" added, as the
    // confirmation: "bob suspended".
    QM_CHECK(run(ctx, client, "account." + std::string(cmd),
                 payload({{"username", boost::json::string(args[0])}})));
    writeQuiet(out, args[0] + " " + std::string(cmd) + "ed\n");
    return {};
  }
  if (cmd == "rebuild") return runPrint(ctx, client, "node.rebuild", "null", out);
  if (cmd == "webserver") {
    if (args.empty()) {
      auto v = QM_TRY(run(ctx, client, "webserver.current", "null"));
      return writeOut(out, printJSON(v));
    }
    if (args[0] != "switch" || args.size() < 2) {
      return Error("usage: quillmarctl webserver switch <name> [-dry-run]");
    }
    bool dry = false;
    if (args.size() > 2) {
      std::string_view f = args[2];
      while (f.starts_with('-')) f.remove_prefix(1);
      // All leading dashes are gone by now, so "-dry-run", "--dry-run" and "dry-run" mean the
      // same; other text leaves dry_run false.
      dry = f == "dry-run";
    }
    return runPrint(ctx, client, "webserver.switch",
                    payload({{"dry_run", dry}, {"to", boost::json::string(args[1])}}), out);
  }
  if (cmd == "ssl-renewed") {
    QM_CHECK(need(1));
    QM_CHECK(run(ctx, client, "ssl.renewed", payload({{"domain", boost::json::string(args[0])}})));
    return {};
  }
  if (cmd == "exec") {
    QM_CHECK(need(1));
    std::string body = "{}";
    if (args.size() > 1) {
      // Sent as given, compacted; text that is not one JSON value is refused before sending,
      // with the writer's own text and where the payload goes wrong.
      if (args[1].empty()) {
        return Error(
            "unexpected end of JSON input (the payload of exec is empty; give '{}' for none)");
      }
      auto encoded = json::try_encode(json::Raw{args[1]});
      // Joins the encoder's message with the position found by payloadFault, as the first alone
      // doesn't say where the text breaks.
      if (!encoded) return Error(encoded.error().message() + " (" + payloadFault(args[1]) + ")");
      body = std::move(*encoded);
    }
    // The job type is passed on as typed; whether it exists is for the agent to answer.
    return runPrint(ctx, client, args[0], body, out);
  }
  return Error("unknown command " + base::quote(cmd) + ", see quillmarctl help");
}

int Main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with an error that writeOut can report,
  // instead of killing the process.
  base::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help comes before SocketPath and Client, so it needs neither a configuration nor a running
  // agent.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Client client(SocketPath());
  // One deadline covers the whole command; the two jobs of status share the 30 minutes.
  base::Context ctx = base::Context::background().with_timeout(std::chrono::minutes(30));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto r = dispatch(ctx, client, args[0], rest, stdout, stderr); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quillmar::ctl
