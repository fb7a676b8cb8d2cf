#pragma once

// A self-signed certificate made in-process (P-256, SHA-256, a few minutes either side of now)
// for TLS tests: the certificate doubles as the root a client trusts.

#include <string>
#include <vector>

namespace kestro::testing_support {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// `names` become the subject alternative names: "DNS:localhost", "IP:127.0.0.1", ...
TlsIdentity make_test_certificate(const std::vector<std::string>& names);

}  // namespace kestro::testing_support
