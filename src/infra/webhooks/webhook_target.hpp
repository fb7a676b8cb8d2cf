#pragma once

// The receiver of a webhook: its URL read once for both the administration check and the
// sender, and the host resolved to addresses that are all allowed to receive signed requests.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/webhook_target_check.hpp"
#include "domain/net.hpp"
#include "http_client/http_client.hpp"

namespace kestro::infra {

// The trimmed URL with its scheme in any letter case; http and https alike (the caller decides
// which it accepts). nullopt when it does not parse.
std::optional<http_client::Url> parse_webhook_url(std::string_view text);

enum class TargetFailure {
  Unresolved,  // the name gave no address in time
  Blocked,     // some address is refused
};

// The addresses of the URL's host, every one allowed: a literal address as written, a name as
// the resolver gives it by `deadline`.
app::Awaitable<std::expected<std::vector<domain::IpAddress>, TargetFailure>>
resolve_webhook_target(
    const http_client::Url& url, bool allow_loopback, http_client::Clock::time_point deadline);

// The administration check: the URL's host resolved within `resolve_timeout`.
class ResolvingWebhookTargetCheck final : public app::WebhookTargetCheck {
 public:
  explicit ResolvingWebhookTargetCheck(
      bool allow_loopback, std::chrono::milliseconds resolve_timeout = std::chrono::seconds(2))
      : allow_loopback_(allow_loopback), resolve_timeout_(resolve_timeout) {}

  // app::WebhookTargetCheck
  app::Awaitable<bool> target_allowed(std::string url) override;

 private:
  bool allow_loopback_;
  std::chrono::milliseconds resolve_timeout_;
};

}  // namespace kestro::infra
