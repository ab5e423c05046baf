#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/strings.h"

namespace quillmar::base {

namespace {

enum class IntError { none, syntax, range };

char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Go's underscore rule for base-prefixed literals: an underscore only between digits or between
// the base prefix and a digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64).
IntError parse_flag_int(std::string_view s, int64_t& out) {
  if (s.empty()) return IntError::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::syntax;
  const std::string_view digits_with_prefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;  // the smallest n with n*base > UINT64_MAX
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return IntError::syntax;
    }
    if (d >= base) return IntError::syntax;
    if (n >= cutoff) return IntError::range;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return IntError::range;
    n = n1;
  }
  if (underscores && !underscores_ok(digits_with_prefix)) return IntError::syntax;
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return IntError::range;
  if (neg && n > limit) return IntError::range;
  out = neg ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
  return IntError::none;
}

// Go's strconv.ParseBool.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Stores value into the flag's target; the error text on failure.
std::optional<std::string> set_value(std::string* target, const std::string& value) {
  *target = value;
  return std::nullopt;
}
std::optional<std::string> set_value(bool* target, const std::string& value) {
  std::optional<bool> b = parse_bool(value);
  if (!b) return "parse error";
  *target = *b;
  return std::nullopt;
}
std::optional<std::string> set_value(int64_t* target, const std::string& value) {
  int64_t v = 0;
  switch (parse_flag_int(value, v)) {
    case IntError::syntax:
      return "parse error";
    case IntError::range:
      return "value out of range";
    case IntError::none:
      break;
  }
  *target = v;
  return std::nullopt;
}
std::optional<std::string> set_value(std::chrono::nanoseconds* target, const std::string& value) {
  Result<std::chrono::nanoseconds> d = parse_duration(value);
  if (!d) return "parse error";
  *target = *d;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string name, std::string usage, std::string def_value, Target target) {
  const char* problem = nullptr;
  if (name.starts_with("-")) {
    problem = "begins with -";
  } else if (name.find('=') != std::string::npos) {
    problem = "contains =";
  } else if (flags_.count(name) != 0) {
    problem = "redefined";
  }
  if (problem != nullptr) {
    std::fprintf(stderr, "%s: flag %s %s\n", name_.c_str(), quote(name).c_str(), problem);
    std::abort();
  }
  flags_.emplace(std::move(name), Flag{std::move(usage), std::move(def_value), target});
}

void FlagSet::string_flag(std::string name, std::string* target, std::string def,
                          std::string usage) {
  *target = def;
  define(std::move(name), std::move(usage), std::move(def), target);
}

void FlagSet::bool_flag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  define(std::move(name), std::move(usage), def ? "true" : "false", target);
}

void FlagSet::int_flag(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  define(std::move(name), std::move(usage), std::to_string(def), target);
}

void FlagSet::duration_flag(std::string name, std::chrono::nanoseconds* target,
                            std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  define(std::move(name), std::move(usage), format_duration(def), target);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& output) {
  output.clear();
  args_.clear();
  auto fail = [&](std::string message) {
    output = std::move(message) + "\n" + usage();
    return Outcome::error;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        output = usage();
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;

    if (std::holds_alternative<bool*>(flag.target)) {
      // A bool flag needs no argument: "-v" is "-v=true".
      if (!has_value) value = "true";
      if (auto err = set_value(std::get<bool*>(flag.target), value)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + *err);
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    auto err = std::visit([&](auto* target) { return set_value(target, value); }, flag.target);
    if (err) return fail("invalid value " + quote(value) + " for flag -" + name + ": " + *err);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;

    // The value's name: a back-quoted word of the usage text (the quotes dropped from the text),
    // else the type's name; bool flags show none.
    std::string value_name;
    std::string text = flag.usage;
    size_t open = text.find('`');
    size_t close = open == std::string::npos ? open : text.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = text.substr(open + 1, close - open - 1);
      text = text.substr(0, open) + value_name + text.substr(close + 1);
    } else {
      value_name = std::visit(
          [](auto* target) -> std::string {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
              return "string";
            } else if constexpr (std::is_same_v<T, bool>) {
              return "";
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return "int";
            } else {
              static_assert(std::is_same_v<T, std::chrono::nanoseconds>);
              return "duration";
            }
          },
          flag.target);
    }
    if (!value_name.empty()) line += " " + value_name;

    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      line += c;
      if (c == '\n') line += "    \t";
    }

    // The default, unless it is the type's zero value.
    const std::string& def = flag.def_value;
    if (std::holds_alternative<std::string*>(flag.target)) {
      if (!def.empty()) line += " (default " + quote(def) + ")";
    } else if (def != "false" && def != "0" && def != "0s") {
      line += " (default " + def + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace quillmar::base
