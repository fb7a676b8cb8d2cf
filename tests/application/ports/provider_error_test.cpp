/*
 * Checks that each provider error kind maps to its stable error code, and that the fake provider
 * client factory replays queued failures, responses and stream deltas in call order. The tests
 * reach the fake chat client in two ways: through the client that chat_client hands out, and
 * through the factory's chat member, which queues answers and records calls. run_blocking drives
 * each coroutine to completion, so the results can be checked one after another.
 */
#include "application/ports/provider_error.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_provider_client_factory.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace provider_error_test {
namespace {

using testing_support::run_blocking;

// Builds the smallest request the tests send: only the model is set.
ProviderChatRequest request() {
  ProviderChatRequest r;
  r.model = "m";
  return r;
}

TEST(ProviderErrorCode, EachKindHasItsCode) {
  using Kind = ProviderErrorKind;
  // The mapping is not one-to-one: InvalidResponse shares PROVIDER_BAD_REQUEST and Cancelled
  // shares STREAM_INTERRUPTED, so the kind cannot be recovered from the code.
  const std::vector<std::pair<Kind, std::string_view>> cases = {
      {Kind::AuthFailed, "PROVIDER_AUTH_FAILED"},   {Kind::RateLimited, "PROVIDER_RATE_LIMITED"},
      {Kind::Timeout, "PROVIDER_TIMEOUT"},          {Kind::Unavailable, "PROVIDER_UNAVAILABLE"},
      {Kind::CircuitOpen, "PROVIDER_CIRCUIT_OPEN"}, {Kind::BadRequest, "PROVIDER_BAD_REQUEST"},
      {Kind::ModelUnavailable, "MODEL_UNAVAILABLE"}, {Kind::StreamInterrupted, "STREAM_INTERRUPTED"},
      {Kind::InvalidResponse, "PROVIDER_BAD_REQUEST"}, {Kind::Cancelled, "STREAM_INTERRUPTED"},
  };
  for (const auto& [kind, code] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(provider_error_code(kind), code);
  }
  // Pins Cancelled's numeric value at 9, the tenth kind in the table, so reordering or inserting
  // enumerators fails here.
  EXPECT_EQ(static_cast<int>(Kind::Cancelled), 9);
}

TEST(FakeProviders, HandOutQueuedAnswersAndFailures) {
  testing_support::FakeProviderClientFactory factory;
  auto chat = factory.chat_client({"p", "http://x", SecretBytes::copy_of("k")});
  ProviderChatResponse answer{"r1", "m", {}, std::nullopt};
  factory.chat->push_response(answer);
  // The failure is queued after the response yet is answered first, so a queued failure takes
  // precedence over queued responses.
  factory.chat->fail_next({"proveedor no disponible", true, ProviderErrorKind::Unavailable});

  auto failed = run_blocking(chat->complete(request(), new_cancel_flag()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProviderErrorKind::Unavailable);
  auto ok = run_blocking(chat->complete(request(), new_cancel_flag()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, answer);

  // One delta only; the second next() below returns an empty optional, which marks the end of the
  // stream.
  factory.chat->push_stream({StreamDelta{0, std::nullopt, "hola"}});
  auto stream = run_blocking(chat->stream(request(), new_cancel_flag()));
  ASSERT_TRUE(stream);
  auto first = run_blocking((*stream)->next());
  ASSERT_TRUE(first && *first);
  auto end = run_blocking((*stream)->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The factory keeps each endpoint it was given, including its API key bytes.
  EXPECT_EQ(factory.endpoints().at(0).api_key->view(), "k");
  // Three recorded calls: two complete() and one stream().
  EXPECT_EQ(factory.chat->calls().size(), 3U);
}

}  // namespace
}  // namespace provider_error_test
}  // namespace kestro::app
