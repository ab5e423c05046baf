// Test support: .tar.gz archives built in memory.
#pragma once

#include <string>
#include <vector>

#include "testing/archive_builder.h"

namespace quillmar::runtimes::testing {

using Member = quillmar::testing::ArchiveMember;

inline std::string make_targz(const std::vector<Member>& members) {
  return quillmar::testing::make_archive("tgz", members);
}

}  // namespace quillmar::runtimes::testing
