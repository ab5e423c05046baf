// The mail stack's installer: the bash script the agent carries and the keys it trusts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"

namespace quillmar::mail {

// Fingerprints (40 upper-case hexadecimal digits) of the package signing keys built into the
// agent: the Rspamd project's key and the EPEL keys of releases 9 and 10.
inline constexpr std::string_view kRspamdKeyFingerprint =
    "3FA347D5E599BE4595CA2576FFA232EDBF21E25E";
inline constexpr std::string_view kEpel9KeyFingerprint = "FF8AD1344597106ECE813B918A3872BF3228467C";
inline constexpr std::string_view kEpel10KeyFingerprint =
    "7D8D15CBFC4E62688591FB2633D98517E37ED158";

// The signing keys the installer accepts: a downloaded key is imported only when its fingerprint
// is the one named here. The defaults are the built-in fingerprints; tests hand in their own.
struct InstallKeys {
  std::string rspamd = std::string(kRspamdKeyFingerprint);
  std::string epel9 = std::string(kEpel9KeyFingerprint);
  std::string epel10 = std::string(kEpel10KeyFingerprint);
};

// What a node's installation run gives back: the installer's output (also beside an error), and
// after success the stack's status.
struct InstallRun {
  std::string output{};
  boost::json::object status{};
};

// The installer script with the keys written in. A fingerprint that is not 40 hexadecimal digits
// fails with "invalid signing key fingerprint %q".
base::Result<std::string> InstallerScript(const InstallKeys& keys);

// The installation output for the panel: the text itself up to 6000 bytes, else "…" and its last
// 6000 bytes.
std::string CutInstallOutput(std::string text);

}  // namespace quillmar::mail
