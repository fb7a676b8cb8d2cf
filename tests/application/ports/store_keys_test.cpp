/*
 * Checks the text keys built for the idempotency and auth rate-limit stores. idempotency_key joins
 * a fixed prefix, the owner, the scope and a hex BLAKE3 digest of the value, so the key has a
 * fixed length whatever the value. auth_rate_limit_key joins its three parts behind its own prefix
 * with colons, exactly as given.
 */
#include "application/ports/store_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::app {
namespace store_keys_test {
namespace {

// BLAKE3 of the empty input, from the algorithm's published test vectors.
constexpr std::string_view kBlake3Empty =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(IdempotencyKey, JoinsOwnerScopeAndTheDigestOfTheValue) {
  // Pins the whole key layout against a known digest constant.
  EXPECT_EQ(idempotency_key("key_abc", "chat.completions", ""),
            "kestro:idem:api_key:key_abc:chat.completions:" + std::string(kBlake3Empty));
  const std::string a = idempotency_key("key_abc", "chat.completions", "req-1");
  const std::string b = idempotency_key("key_abc", "chat.completions", "req-2");
  const std::string c = idempotency_key("key_xyz", "chat.completions", "req-1");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // The length is the prefix plus 64 hex characters, however long the value is.
  EXPECT_EQ(a.size(), std::string("kestro:idem:api_key:key_abc:chat.completions:").size() + 64);
}

TEST(AuthRateLimitKey, JoinsThePartsUnescaped) {
  struct Case {
    std::string a, b, c, expected;
  };
  const std::vector<Case> cases = {
      {"a", "b", "c", "kestro:auth:rl:a:b:c"},
      {"api_key", "key_1", "chat.completions", "kestro:auth:rl:api_key:key_1:chat.completions"},
      {"x:y", "", "z", "kestro:auth:rl:x:y::z"},
  };
  // Parts are not escaped: a colon inside a part stays as is, and an empty part leaves two colons
  // in a row.
  for (const auto& c : cases) EXPECT_EQ(auth_rate_limit_key(c.a, c.b, c.c), c.expected);
}

}  // namespace
}  // namespace store_keys_test
}  // namespace kestro::app
