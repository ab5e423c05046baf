// The cage configuration as the launcher sees it.
#pragma once

#include "cageconf/cageconf.h"

namespace quillmar::cage {

using cageconf::Config;
using cageconf::kConfigPath;
using cageconf::LoadConfig;
using cageconf::User;
using cageconf::Users;

}  // namespace quillmar::cage
