// Helpers of the certificate package shared by its sources and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "certs/certs.h"

namespace quillmar::certs::internal {

// One PEM block: its type ("CERTIFICATE"), its header lines, its decoded bytes.
struct PemBlock {
  std::string type;
  std::string header;
  std::string der;
};

// Every well-formed PEM block of text, in order; text between blocks is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text);

// The certificate of DER bytes.
base::Result<Leaf> ParseCertificate(const std::string& der);

// The reason a failed look-up gives in the preflight's messages.
std::string DNSReason(const base::Error& err);

}  // namespace quillmar::certs::internal
