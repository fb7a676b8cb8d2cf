/*
 * Sends one signed webhook POST. The URL must parse and use TLS, and its host must resolve to
 * addresses the target check allows; the request is then pinned to those addresses, with one
 * deadline for the whole attempt. Failures come back as results rather than exceptions, and
 * target_refused marks the ones a retry cannot change.
 */
#include "infra/webhooks/webhook_sender.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client/http_client.hpp"
#include "infra/webhooks/webhook_target.hpp"

namespace kestro::infra {

const std::string_view kWebhookTransportFailure = "fallo de transporte";
const std::string_view kWebhookTargetRefused = "destino no permitido";

namespace webhook_sender_local {
namespace {

WebhookSendResult transport_failure() {
  return {.error = std::string(kWebhookTransportFailure), .status = std::nullopt, .success = false};
}

}  // namespace
}  // namespace webhook_sender_local

HttpWebhookSender::HttpWebhookSender(std::shared_ptr<http_client::HttpClient> client,
                                     WebhookSenderSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

void HttpWebhookSender::close_idle() { client_->close_idle(); }

app::Awaitable<WebhookSendResult> HttpWebhookSender::send(std::string target_url,
                                                          std::string signature,
                                                          std::string body) {
  // One deadline covers both resolution and the POST, so attempt_timeout bounds the whole attempt.
  const auto deadline = http_client::deadline_after(settings_.attempt_timeout);
  auto url = parse_webhook_url(target_url);
  // A malformed or non-TLS URL is reported as a transport failure, not as a refusal, so the
  // dispatcher retries it.
  if (!url || !url->tls) co_return webhook_sender_local::transport_failure();
  auto addresses = co_await resolve_webhook_target(*url, settings_.allow_loopback, deadline);
  if (!addresses) {
    // Only an unresolved host counts as transient; every other target failure sets target_refused.
    if (addresses.error() == TargetFailure::Unresolved)
      co_return webhook_sender_local::transport_failure();
    co_return WebhookSendResult{.error = std::string(kWebhookTargetRefused),
                                .status = std::nullopt,
                                .success = false,
                                .target_refused = true};
  }
  // The request carries the URL as parsed, so the text sent is the one the check read.
  std::string normal = "https://";
  normal += url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  normal += ":" + std::to_string(url->port) + url->target;
  http_client::HttpRequest request{
      .url = normal,
      .headers = {{"content-type", "application/json"}, {"X-Kestro-Signature", signature}},
      .body = body,
  };
  // Hands the client the addresses the target check approved as the ones to connect to.
  for (const auto& address : *addresses) request.connect_addresses.push_back(address.to_string());
  auto response = co_await client_->post(std::move(request), deadline);
  if (!response) co_return webhook_sender_local::transport_failure();
  const std::int32_t status = response->status();
  // The body is never read; the connection is not reused for a half-read answer.
  response->discard();
  // Any 2xx is success; a 503, for example, becomes the error text with that status and, since it
  // is not a refusal, the dispatcher retries it.
  if (status >= 200 && status <= 299) {
    co_return WebhookSendResult{.error = std::nullopt, .status = status, .success = true};
  }
  co_return WebhookSendResult{
      .error = "respuesta HTTP " + std::to_string(status), .status = status, .success = false};
}

std::expected<std::shared_ptr<HttpWebhookSender>, std::string> build_webhook_http_client(
    WebhookSenderSettings settings) {
  http_client::HttpClient::Options options;
  // Only the extra trusted roots configure the client; the settings as a whole go to the sender.
  options.extra_root_pem = settings.extra_root_pem;
  auto client = http_client::HttpClient::create(std::move(options));
  if (!client) {
    return std::unexpected("no se pudo construir cliente HTTP de webhooks: " + client.error());
  }
  return std::make_shared<HttpWebhookSender>(std::move(*client), std::move(settings));
}

}  // namespace kestro::infra
