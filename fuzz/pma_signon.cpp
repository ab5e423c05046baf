// The sign-on request of a phpMyAdmin session and the sign-on token's file name: any bytes as
// the job's payload and as a token.
//
// Properties: never a crash; an accepted request has exactly one of owner and global, and a
// global one names a database without a line break, NUL, quote, backquote, backslash or slash;
// an accepted token is 43 characters of the URL-safe alphabet and names a file of 64 lower-case
// hex digits and ".json", no path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pma/pma.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto req = quillmar::pma::ParseSessionRequest(in)) {
    require(req->global == req->owner.empty());
    if (req->global) {
      require(req->db.find_first_of(std::string_view("\r\n\0`'\\/", 7)) == std::string_view::npos);
    }
  }
  if (auto name = quillmar::pma::TokenFileName(in)) {
    require(in.size() == 43);
    for (char c : in) {
      require((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_');
    }
    require(name->size() == 69 && name->ends_with(".json"));
    for (char c : name->substr(0, 64)) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return 0;
}
