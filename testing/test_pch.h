// Headers nearly every test translation unit parses: compiled once into the tests' shared
// precompiled header (testing/CMakeLists.txt), which each test binary reuses. Only widely used
// third-party and standard headers belong here, and the project's headers of packages that every
// test binary links through quillmar_testing (base, execx, sys); a manager's headers do not.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "execx/execx.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
