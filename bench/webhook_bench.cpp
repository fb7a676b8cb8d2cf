// Webhook delivery's per-attempt work: signing a body, drawing the retry pause, and judging a
// receiver address.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "domain/net.hpp"
#include "domain/webhook_target.hpp"
#include "infra/webhooks/webhook_dispatcher.hpp"
#include "infra/webhooks/webhook_signing.hpp"

namespace {

// A fixed key and timestamp leave the body size as the only variable: 256 bytes, 4 KiB and 64 KiB.
void BM_SignWebhookPayload(benchmark::State& state) {
  const std::string secret(64, 'a');
  const std::vector<std::uint8_t> key(secret.begin(), secret.end());
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestro::infra::sign_webhook_payload(key, 1'800'000'000, body));
  }
  // Reports throughput as body bytes signed per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignWebhookPayload)->Arg(256)->Arg(4 << 10)->Arg(64 << 10);

void BM_WebhookRetryDelay(benchmark::State& state) {
  std::int32_t attempt = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestro::infra::webhook_retry_delay(attempt));
    // Cycles the attempt through 1 to 5, so 5 wraps back to 1.
    attempt = attempt % 5 + 1;
  }
}
BENCHMARK(BM_WebhookRetryDelay);

void BM_IsBlockedWebhookAddress(benchmark::State& state) {
  // One IPv4, one IPv6 and one address inside the NAT64 prefix 64:ff9b::/96, taken in turn so each
  // timing mixes all three.
  const std::vector<kestro::domain::IpAddress> addresses = {
      *kestro::domain::IpAddress::parse("93.184.216.34"),
      *kestro::domain::IpAddress::parse("2606:4700::1111"),
      *kestro::domain::IpAddress::parse("64:ff9b::a9fe:a9fe")};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kestro::domain::is_blocked_webhook_address(addresses[i++ % addresses.size()], false));
  }
}
BENCHMARK(BM_IsBlockedWebhookAddress);

}  // namespace
