// A certificate authority made at test time, for TLS servers and clients of the tests.
#pragma once

#include <string>
#include <string_view>

#include "testing/tempdir.h"

namespace quillmar::testing {

// Certificates made at test time, written as PEM files: a CA, a server certificate signed by it
// for 127.0.0.1, ::1 and localhost, and a client certificate signed by it.
struct TestPki {
  std::string ca;  // the CA certificate
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};
// Makes a fresh CA and its certificates in dir.
TestPki make_pki(const TempDir& dir, std::string_view prefix = "");

}  // namespace quillmar::testing
