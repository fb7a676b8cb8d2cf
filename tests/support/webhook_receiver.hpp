#pragma once

// An HTTPS receiver of webhook deliveries on 127.0.0.1: the scriptable mock server with a
// certificate made in-process for "localhost" and 127.0.0.1, which a sender trusts as its extra
// root. It records every request and checks signatures on its own, with OpenSSL's HMAC.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_provider/mock_provider.hpp"

namespace kestro::testing_support {

class WebhookReceiver {
 public:
  static std::unique_ptr<WebhookReceiver> start();

  // "https://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/hook") const;
  const std::string& root_pem() const { return identity_.certificate_pem; }
  MockProvider& server() { return *server_; }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }

 private:
  WebhookReceiver(TlsIdentity identity, std::unique_ptr<MockProvider> server)
      : identity_(std::move(identity)), server_(std::move(server)) {}
  TlsIdentity identity_;
  std::unique_ptr<MockProvider> server_;
};

// The value of header `name` (any letter case) in a recorded request; empty when absent.
std::string header_of(const RecordedRequest& request, std::string_view name);

// True when `header` is "t=<seconds>,v1=<64 hex>" and the tag is HMAC-SHA256 of
// "<seconds>.<body>" under the bytes of `secret`.
bool signature_verifies(std::string_view header, std::string_view secret, std::string_view body);

}  // namespace kestro::testing_support
