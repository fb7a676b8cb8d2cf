/*
 * Turns a webhook URL into the addresses it may be sent to. parse_webhook_url trims the text and
 * lower-cases an http or https scheme for the HTTP client's parser. resolve_webhook_target takes a
 * literal IP as written, or resolves the name against a deadline, and refuses the whole target if
 * any address is blocked. ResolvingWebhookTargetCheck chains both for the administration check.
 */
#include "infra/webhooks/webhook_target.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unicode.hpp"
#include "domain/webhook_target.hpp"

namespace kestro::infra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace webhook_target_local {
namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Copies the address bytes into the domain type; a v6 address keeps all 16 bytes and sets is_v6.
domain::IpAddress from_asio(const asio::ip::address& address) {
  domain::IpAddress out;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    out = domain::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    out.is_v6 = true;
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  }
  return out;
}

}  // namespace
}  // namespace webhook_target_local

std::optional<http_client::Url> parse_webhook_url(std::string_view text) {
  const std::string_view trimmed = common::trim_white_space(text);
  std::string normal(trimmed);
  // The scheme is case-insensitive; the parser reads it in lower case only.
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (webhook_target_local::equals_ascii_lower(normal, scheme)) {
      for (std::size_t i = 0; i < scheme.size(); ++i) normal[i] = scheme[i];
      break;
    }
  }
  return http_client::parse_url(normal);
}

app::Awaitable<std::expected<std::vector<domain::IpAddress>, TargetFailure>>
resolve_webhook_target(const http_client::Url& url, bool allow_loopback,
                       http_client::Clock::time_point deadline) {
  std::vector<domain::IpAddress> addresses;
  // A literal address skips the resolver, and with it the deadline.
  if (auto literal = domain::IpAddress::parse(url.host)) {
    addresses.push_back(*literal);
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    // The || operator races resolution against the timer and cancels whichever loses; index 1
    // means the deadline came first.
    auto outcome = co_await (
        resolver.async_resolve(url.host, std::to_string(url.port), webhook_target_local::kToken) ||
        timer.async_wait(webhook_target_local::kToken));
    if (outcome.index() == 1) co_return std::unexpected(TargetFailure::Unresolved);
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec || results.empty()) co_return std::unexpected(TargetFailure::Unresolved);
    for (const auto& entry : results) {
      const auto address = webhook_target_local::from_asio(entry.endpoint().address());
      // Keeps the first of any repeated address, in the resolver's order.
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
      }
    }
  }
  // One blocked address refuses the whole target, since the sender may connect to any address
  // returned.
  for (const auto& address : addresses) {
    if (domain::is_blocked_webhook_address(address, allow_loopback)) {
      co_return std::unexpected(TargetFailure::Blocked);
    }
  }
  co_return addresses;
}

app::Awaitable<bool> ResolvingWebhookTargetCheck::target_allowed(std::string url) {
  auto parsed = parse_webhook_url(url);
  if (!parsed) co_return true;  // nothing to judge; the sender refuses it as a transport failure
  auto resolved = co_await resolve_webhook_target(
      *parsed, allow_loopback_, http_client::deadline_after(resolve_timeout_));
  // Only Blocked fails the check; a name that does not resolve in time still passes here.
  co_return resolved || resolved.error() != TargetFailure::Blocked;
}

}  // namespace kestro::infra
