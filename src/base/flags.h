// Command-line flags parsed the way Go's flag package parses them.
//
// A flag is written "-name" or "--name", with its value as "-name=value" or as the next argument
// ("-name value", even when that argument begins with "-"). Bool flags take a value only after
// "=". Parsing stops at the first argument that is not a flag, at "-" alone and after "--" (which
// is consumed); what is left is args(). On a bad flag, parse() gives Go's message followed by the
// usage text; "-h" and "-help", unless defined as flags, give the usage text alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quillmar::base {

class FlagSet {
 public:
  // name appears in the usage text ("Usage of run:").
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag that parse() stores into *target, and sets *target to def now. A name is
  // defined once, does not begin with "-" and holds no "=" (anything else is a programming error
  // and aborts). A back-quoted word in usage names the flag's value in the usage text.
  void string_flag(std::string name, std::string* target, std::string def, std::string usage);
  void bool_flag(std::string name, bool* target, bool def, std::string usage);
  // Values as Go's ParseInt with base 0: decimal, 0x hex, 0o or leading-0 octal, 0b binary.
  void int_flag(std::string name, int64_t* target, int64_t def, std::string usage);
  void duration_flag(std::string name, std::chrono::nanoseconds* target,
                     std::chrono::nanoseconds def, std::string usage);

  enum class Outcome { ok, help, error };
  // Parses args (without the program or sub-command name). output is set to the text meant for
  // standard error: empty on ok, the usage on help, the message and the usage on error.
  Outcome parse(const std::vector<std::string>& args, std::string& output);
  // The arguments after the flags.
  const std::vector<std::string>& args() const { return args_; }
  // "Usage of NAME:\n" and one entry per flag, sorted by name, as Go's flag.PrintDefaults.
  std::string usage() const;

 private:
  using Target = std::variant<std::string*, bool*, int64_t*, std::chrono::nanoseconds*>;
  struct Flag {
    std::string usage;
    std::string def_value;  // the default in text form
    Target target;
  };
  void define(std::string name, std::string usage, std::string def_value, Target target);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace quillmar::base
