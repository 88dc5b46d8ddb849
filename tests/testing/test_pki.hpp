#pragma once
// A certificate authority made at test time and a server certificate it signed for
// 127.0.0.1, ::1 and localhost. Nothing is written to disk.

#include <string>

namespace velmar::testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh authority and server certificate (P-256, SHA-256, valid from an hour ago for a day).
// `server_names` is the server certificate's subjectAltName.
TestPki make_test_pki(const std::string& server_names = "DNS:localhost,IP:127.0.0.1,IP:::1");

}  // namespace velmar::testing
