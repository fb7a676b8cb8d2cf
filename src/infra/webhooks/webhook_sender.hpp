#pragma once

// One signed POST to a webhook receiver. The sender checks the receiver at every attempt: the
// stored URL must parse as https, its host must resolve to allowed addresses only, and the
// connection goes to one of those addresses without resolving again. TLS names the host (SNI)
// and verifies the certificate for it; redirects are never followed; the answer's body is never
// read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"

namespace kestro::http_client {
class HttpClient;
}

namespace kestro::infra {

// "fallo de transporte", "destino no permitido".
extern const std::string_view kWebhookTransportFailure;
extern const std::string_view kWebhookTargetRefused;

struct WebhookSendResult {
  std::optional<std::string> error;
  std::optional<std::int32_t> status;
  bool success = false;
  // The receiver's address is refused: retrying cannot help.
  bool target_refused = false;

  friend bool operator==(const WebhookSendResult&, const WebhookSendResult&) = default;
};

class WebhookSender {
 public:
  virtual ~WebhookSender() = default;
  // Never fails otherwise: every problem is a result.
  virtual app::Awaitable<WebhookSendResult> send(std::string target_url, std::string signature,
                                                 std::string body) = 0;
};

struct WebhookSenderSettings {
  // Whole time of one attempt: resolution, connection, TLS, request and response head.
  std::chrono::milliseconds attempt_timeout{10'000};
  // Lets 127/8 and ::1 receive (tests only; production start-up refuses it).
  bool allow_loopback = false;
  // A root trusted beside the system's, in PEM (tests).
  std::optional<std::string> extra_root_pem;
};

class HttpWebhookSender final : public WebhookSender {
 public:
  HttpWebhookSender(std::shared_ptr<http_client::HttpClient> client,
                    WebhookSenderSettings settings);

  // WebhookSender
  app::Awaitable<WebhookSendResult> send(std::string target_url, std::string signature,
                                         std::string body) override;

  // Closes pooled connections before the io_context they belong to goes away.
  void close_idle();

 private:
  std::shared_ptr<http_client::HttpClient> client_;
  WebhookSenderSettings settings_;
};

// The sender over its own HTTP client; the error reads "no se pudo construir cliente HTTP de
// webhooks: " and the client's reason.
std::expected<std::shared_ptr<HttpWebhookSender>, std::string> build_webhook_http_client(
    WebhookSenderSettings settings);

}  // namespace kestro::infra
