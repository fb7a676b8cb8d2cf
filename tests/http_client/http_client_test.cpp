/*
 * Checks the HTTP client's pure helpers against fixed inputs, with no network: URL parsing that
 * accepts only lowercase http and https, header name and value validation, and deadline arithmetic
 * that saturates instead of overflowing. Each test compares results with a table or literal
 * expectations.
 */
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

namespace kestro::http_client {
namespace http_client_test {
namespace {

using namespace std::chrono_literals;

TEST(ParseUrl, AcceptsHttpAndHttpsOnly) {
  struct Case {
    std::string text;
    std::optional<Url> url;
  };
  // Defaults show in the table: a missing port means 80 or 443, a missing path becomes "/", and a
  // bare query gets "/" in front. Brackets around an IPv6 host are stripped. Userinfo, ports
  // outside 1..65535, spaces, fragments and unclosed brackets are all rejected.
  const std::vector<Case> cases = {
      {"http://h", Url{false, "h", 80, "/"}},
      {"https://api.example.com/v1", Url{true, "api.example.com", 443, "/v1"}},
      {"http://127.0.0.1:8080/v1/chat/completions",
       Url{false, "127.0.0.1", 8080, "/v1/chat/completions"}},
      {"https://[::1]:9/x?y=1", Url{true, "::1", 9, "/x?y=1"}},
      {"http://h?q", Url{false, "h", 80, "/?q"}},
      {"ftp://h/", std::nullopt},
      {"HTTP://h/", std::nullopt},
      {"/chat/completions", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http://user:pw@h/", std::nullopt},
      {"http://h@evil/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:x/", std::nullopt},
      {"http://h/a b", std::nullopt},
      {"http://h/#frag", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    // This is an ASSERT so that a mismatch stops before the optional is dereferenced; inputs that
    // are rightly rejected skip the field checks.
    ASSERT_EQ(url.has_value(), c.url.has_value());
    if (!url) continue;
    EXPECT_EQ(url->tls, c.url->tls);
    EXPECT_EQ(url->host, c.url->host);
    EXPECT_EQ(url->port, c.url->port);
    EXPECT_EQ(url->target, c.url->target);
  }
}

TEST(HeaderChecks, NamesAreTokensAndValuesHoldNoControlsButTab) {
  EXPECT_TRUE(valid_header_name("content-type"));
  EXPECT_TRUE(valid_header_name("X-Custom_1"));
  EXPECT_FALSE(valid_header_name(""));
  EXPECT_FALSE(valid_header_name("bad name"));
  EXPECT_FALSE(valid_header_name("bad:name"));
  // Tab, space and bytes above 0x7f (here a UTF-8 sequence) are allowed, while the loop below
  // rejects NUL, LF, CR, 0x1f and DEL.
  EXPECT_TRUE(valid_header_value("Bearer sk-1\tx \xc3\xb1"));
  EXPECT_TRUE(valid_header_value(""));
  for (char c : {'\0', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(valid_header_value(std::string("Bearer k") + c)) << int(c);
  }
}

TEST(DeadlineAfter, AddsOrFallsBackToThirtyYears) {
  const Clock::time_point now{std::chrono::hours(1)};
  EXPECT_EQ(deadline_after(250ms, now), now + 250ms);
  EXPECT_EQ(deadline_after(0ms, now), now);
  // The largest millisecond count falls back to thirty years: 30 × 365 × 86400 = 946,080,000
  // seconds.
  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max(), now),
            now + std::chrono::seconds(946'080'000));
  const Clock::time_point late = Clock::time_point::max() - 1h;
  // Near the clock's end the sum clamps to time_point::max() instead of wrapping around.
  EXPECT_EQ(deadline_after(2h, late), Clock::time_point::max());
}

}  // namespace
}  // namespace http_client_test
}  // namespace kestro::http_client
