// The records of the node's PHP versions and extensions, as the PHP manager reports them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace quillmar::php {

// One offered version: whether it is the node default, how many accounts use it, and whether
// its Remi or lsphp interpreter is installed.
struct VersionInfo {
  std::string version;
  bool default_ = false;
  int accounts = 0;
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(VersionInfo, (), (version, default_, accounts, installed))

// The offered versions and the node's PHP settings.
struct VersionsReport {
  std::vector<VersionInfo> versions;
  std::string default_;
  std::string disable_functions;
  std::map<std::string, std::string> php_ini;
};
BOOST_DESCRIBE_STRUCT(VersionsReport, (), (versions, default_, disable_functions, php_ini))

// One known extension: installed for PHP-FPM (Remi) and for LiteSpeed (lsphp).
struct ExtensionInfo {
  std::string name;
  bool fpm = false;
  bool litespeed = false;
};
BOOST_DESCRIBE_STRUCT(ExtensionInfo, (), (name, fpm, litespeed))

// Every known extension of a version, by name.
struct ExtensionsReport {
  std::string version;
  std::vector<ExtensionInfo> extensions;
};
BOOST_DESCRIBE_STRUCT(ExtensionsReport, (), (version, extensions))

// The package an extension change installed or removed.
struct ExtensionChange {
  std::string package;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ExtensionChange, (), (package, action))

}  // namespace quillmar::php
