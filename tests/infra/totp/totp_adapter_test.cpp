// TOTP codes, secrets and provisioning URIs on a clock the tests set.

#include "infra/totp/totp_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "support/fakes/fake_clock.hpp"

namespace kestro::infra {
namespace totp_adapter_test {
namespace {

using app::TotpError;
using testing_support::FakeClock;

// The 20-byte ASCII secret of RFC 6238's SHA1 test vectors.
const std::string kRfcSecretText = "12345678901234567890";
// A view over the string's bytes with no copy; it stays valid only while the string does, and the
// global kRfcSecretText keeps secret_ valid for every test.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The adapter shares the FakeClock with the fixture, so at() sets the time that verify reads.
class TotpAdapterTest : public testing::Test {
 protected:
  // Sets the clock to whole seconds since 1970; a negative value is before it.
  void at(std::int64_t unix_seconds) {
    clock_->set(domain::Timestamp(std::chrono::seconds(unix_seconds)));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  TotpAdapter totp_{std::string(kTotpIssuer), clock_};
  const std::span<const std::uint8_t> secret_ = bytes_of(kRfcSecretText);
};

// For each time the step is time/30, so 59 gives step 1; hotp_code for that step must equal the
// listed code, and verify_step must return the same step.
TEST_F(TotpAdapterTest, AcceptsTheRfcVectorsAtTheirTimes) {
  struct Vector {
    std::int64_t time;
    std::string code;  // the last six of the RFC's eight digits
  };
  const std::vector<Vector> vectors = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.time);
    EXPECT_EQ(hotp_code(secret_, static_cast<std::uint64_t>(v.time) / 30), v.code);
    at(v.time);
    EXPECT_EQ(totp_.verify(secret_, v.code), true);
    EXPECT_EQ(totp_.verify_step(secret_, v.code), static_cast<std::uint64_t>(v.time) / 30);
  }
}

// 1234567890 is a multiple of 30, giving step 41152263 with step_start equal to 1234567890 itself.
TEST_F(TotpAdapterTest, AcceptsOneStepOfSkewAndNoMore) {
  const std::uint64_t step = 1234567890 / 30;
  const std::int64_t step_start = static_cast<std::int64_t>(step) * 30;
  struct Case {
    std::string name;
    std::int64_t now;
    std::optional<std::uint64_t> matched;
  };
  // A code is accepted from the current step or one either side: at step_start+30 or step_start-1
  // the current step is one away and still matches, at +60 or -31 it is two away and does not.
  const std::vector<Case> cases = {
      {"same step, first second", step_start, step},
      {"same step, last second", step_start + 29, step},
      {"one step later", step_start + 30, step},
      {"one step earlier", step_start - 1, step},
      {"two steps later", step_start + 60, std::nullopt},
      {"two steps earlier", step_start - 31, std::nullopt},
  };
  const std::string code = hotp_code(secret_, step);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at(c.now);
    // verify_step returns the step the code was made for, not the step of the clock.
    EXPECT_EQ(totp_.verify_step(secret_, code), app::TotpService::StepResult(c.matched));
    EXPECT_EQ(totp_.verify(secret_, code), c.matched.has_value());
  }
  at(step_start);
  // The ternary keeps the wrong code different from the right one even when the right one is
  // 000000.
  EXPECT_EQ(totp_.verify(secret_, code == "000000" ? "000001" : "000000"), false);
}

// The code must be exactly six ASCII digits; spaces, five or seven digits, a letter, empty text
// and a full-width digit all give false rather than an error.
TEST_F(TotpAdapterTest, MalformedCodesAreFalseAndSecretsAreChecked) {
  at(59);
  for (const std::string code :
       {" 287082", "287082 ", "28708", "2870820", "28708a", "", "２87082"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(totp_.verify(secret_, code), false);
  }
  // The code is looked at first: a malformed one is false even with a short secret.
  const std::string short_secret(15, 'k');
  EXPECT_EQ(totp_.verify(bytes_of(short_secret), "12345"), false);

  // An empty secret is invalid_secret, a 15-byte secret fails inside the adapter with a TOTP::new
  // detail, and a 16-byte secret gives no error; EXPECT_TRUE on the expected checks only that no
  // error came back, not whether the code matched.
  EXPECT_EQ(totp_.verify({}, "287082"), std::unexpected(TotpError::invalid_secret("secret vacío")));
  EXPECT_EQ(totp_.verify({}, "287082").error().display(), "secret TOTP inválido: secret vacío");
  auto too_short = totp_.verify(bytes_of(short_secret), "287082");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().kind, TotpError::Kind::Adapter);
  EXPECT_TRUE(too_short.error().detail.starts_with("TOTP::new: ")) << too_short.error().detail;
  const std::string sixteen(16, 'k');
  EXPECT_TRUE(totp_.verify(bytes_of(sixteen), "287082"));
}

// A clock at -1 is before 1970, and the adapter reports it with a check_current detail.
TEST_F(TotpAdapterTest, ClockBefore1970IsAnAdapterError) {
  at(-1);
  auto r = totp_.verify(secret_, "287082");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TotpError::Kind::Adapter);
  EXPECT_TRUE(r.error().detail.starts_with("check_current: ")) << r.error().detail;
}

// Each secret is 20 bytes and two calls differ; a code from hotp_code for a generated secret
// verifies, so hotp_code and the adapter agree.
TEST_F(TotpAdapterTest, GeneratesTwentyFreshRandomBytes) {
  auto a = totp_.generate_secret();
  auto b = totp_.generate_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
  at(1700000000);
  EXPECT_EQ(totp_.verify(a->bytes(), hotp_code(a->bytes(), 1700000000 / 30)), true);
}

// The label is the issuer and the account joined by a colon; '+' and '@' are escaped, spaces
// become %20, the secret is unpadded base32, and the issuer is repeated as a parameter.
TEST_F(TotpAdapterTest, ProvisioningUriCarriesTheEncodedLabelSecretAndIssuer) {
  auto uri = totp_.provisioning_uri(secret_, "ana.perez+ops@example.com", "Kestro AI");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->view(),
            "otpauth://totp/Kestro%20AI:ana.perez%2Bops%40example.com"
            "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Kestro%20AI");

  // Non-ASCII text is escaped byte by byte from its UTF-8, while '~', '_' and '-' pass through
  // unchanged.
  auto unicode = totp_.provisioning_uri(secret_, "josé ~_-", "Kestro AI");
  ASSERT_TRUE(unicode);
  EXPECT_TRUE(unicode->view().find(":jos%C3%A9%20~_-?") != std::string_view::npos)
      << unicode->view();
}

// An empty secret is invalid_secret; a colon in the account or the issuer, or a 15-byte secret, is
// an Adapter error whose detail starts with TOTP::new.
TEST_F(TotpAdapterTest, ProvisioningUriRefusals) {
  EXPECT_EQ(totp_.provisioning_uri({}, "a@b.c", "Kestro AI"),
            std::unexpected(TotpError::invalid_secret("secret vacío")));
  const std::string short_secret(15, 'k');
  for (const auto& [account, issuer, secret] :
       std::vector<std::tuple<std::string, std::string, std::span<const std::uint8_t>>>{
           {"a:b@c.d", "Kestro AI", secret_},
           {"a@b.c", "Kestro:AI", secret_},
           {"a@b.c", "Kestro AI", bytes_of(short_secret)},
       }) {
    SCOPED_TRACE(account + " " + issuer);
    auto r = totp_.provisioning_uri(secret, account, issuer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TotpError::Kind::Adapter);
    EXPECT_TRUE(r.error().detail.starts_with("TOTP::new: ")) << r.error().detail;
  }
}

TEST(TotpEncodings, Base32AndPercentEncoding) {
  // RFC 4648's test vectors, without the padding.
  const std::vector<std::pair<std::string, std::string>> base32 = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, out] : base32) EXPECT_EQ(base32_encode(bytes_of(in)), out) << in;
  // Base32 turns each 5 bytes into 8 characters, so the 20-byte secret gives 32 characters with no
  // padding.
  EXPECT_EQ(base32_encode(bytes_of(kRfcSecretText)).size(), 32u);

  // Unreserved characters pass unchanged; every other byte, NUL and 0xFF included, becomes %
  // followed by two upper-case hex digits.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(" @:/?&=+%"), "%20%40%3A%2F%3F%26%3D%2B%25");
  EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace totp_adapter_test
}  // namespace kestro::infra
