// The panel fronts' ports held by systemd socket units. A front that started before its socket
// unit was installed (`cmake --install` puts the customer's and the admin's in place,
// webmail.install the webmail's) still runs on the port it bound itself, and its next restart
// would leave the port free for a moment; the agent moves it onto its unit at start instead.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/sys.h"

namespace quillmar::panelproxy {

// A front's unit name (NAME.service, NAME.socket) and its port.
struct FrontUnit {
  std::string_view name;
  int port = 0;
};
inline constexpr std::array<FrontUnit, 3> kFrontUnits = {{{"quillmar-proxy-customer", 2083},
                                                          {"quillmar-proxy-admin", 2087},
                                                          {"quillmar-proxy-webmail", 2096}}};

// Moves every front that runs while its socket unit (in unit_dir) is installed but not active
// onto the unit: the unit is enabled, and while the port changes hands only root may bind it
// (sys::PortHandoverGuard), the front stops, the unit starts and the front starts again on the
// unit's socket. A front whose move fails is started again as it was; the others are still moved.
// The names of the fronts moved; the first failure, with the others' moves done.
base::Result<std::vector<std::string>> HoldFrontPorts(
    const base::Context& ctx, const sys::Env& env,
    const std::string& unit_dir = "/etc/systemd/system");

}  // namespace quillmar::panelproxy
