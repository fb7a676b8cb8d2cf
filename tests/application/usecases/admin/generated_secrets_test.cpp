/*
 * Checks the secret generators and the helpers around webhook and credential secrets. Each
 * generator's output is matched against its format over many draws, and the draws together must be
 * distinct and cover the whole password alphabet. secret_prefix_suffix is traced over short, exact
 * and multi-byte inputs. Webhook URL validation is checked on scheme, case and blanks. Sealing
 * goes through a fake secret provider: the success path opens what was sealed, and the failure
 * paths check the mapped error and the single warning, which must not contain the secret.
 */
#include "application/usecases/admin/generated_secrets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fakes/fake_secret_provider.hpp"
#include "support/log_capture.hpp"

namespace kestro::app {
namespace generated_secrets_test {
namespace {

using testing_support::FakeSecretProvider;
using testing_support::LogCapture;

// Formats are checked over many draws: one lucky draw could hide a wrong alphabet.
constexpr int kDraws = 200;

TEST(GeneratedSecrets, HaveTheirFormat) {
  // "ak_" plus 24 lower-case hex digits, 27 characters in all.
  const std::regex prefix_format("ak_[0-9a-f]{24}");
  const std::regex hex64("[0-9a-f]{64}");
  const std::regex password_format("[A-Za-z0-9_-]{24}");
  // Collects every prefix, and later every password character, across the draws.
  std::set<std::string> prefixes;
  std::set<char> password_chars;
  for (int i = 0; i < kDraws; ++i) {
    auto prefix = generate_api_key_prefix();
    ASSERT_TRUE(prefix.has_value());
    EXPECT_TRUE(std::regex_match(*prefix, prefix_format)) << *prefix;
    // The length is checked apart from the regex: 3 for "ak_" plus 24 hex digits gives 27.
    EXPECT_EQ(prefix->size(), 27u);
    prefixes.insert(*prefix);

    auto secret = generate_hex_secret();
    ASSERT_TRUE(secret.has_value());
    // view() gives a view of the secret, which is copied into a std::string for regex_match.
    EXPECT_TRUE(std::regex_match(std::string(secret->view()), hex64));

    auto webhook = generate_webhook_secret();
    ASSERT_TRUE(webhook.has_value());
    EXPECT_TRUE(std::regex_match(std::string(webhook->view()), hex64));

    auto password = generate_temporary_password();
    ASSERT_TRUE(password.has_value());
    // 24 characters from letters, digits, "_" and "-", 26+26+10+2 = 64 symbols.
    EXPECT_TRUE(std::regex_match(std::string(password->view()), password_format));
    password_chars.insert(password->view().begin(), password->view().end());
  }
  // 200 distinct prefixes means no prefix repeated across the draws.
  EXPECT_EQ(prefixes.size(), static_cast<std::size_t>(kDraws));
  // 4800 draws from 64 symbols reach all of them, "-" and "_" included.
  EXPECT_EQ(password_chars.size(), 64u);
}

TEST(TemporaryPasswordError, HasItsText) {
  // The display text of the error returned when the temporary password cannot be drawn.
  EXPECT_EQ(TemporaryPasswordError{}.display(), "OsRng falló al emitir temporary_password");
}

// A hint is the first six and the last six bytes of the secret. When either cut would land inside
// a multi-byte character, that side becomes the whole secret, and a secret of six bytes or fewer
// is returned whole on both sides.
TEST(SecretPrefixSuffix, CutsSixBytesUnlessThatSplitsACharacter) {
  struct Case {
    std::string name;
    std::string secret;
    std::string prefix;
    std::string suffix;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Seven: "abcdefg" gives bytes 0–5 and bytes 1–6. PrefixCut: 13 bytes, and byte 6 is the second
  // byte of the two-byte letter, so the prefix is whole while the suffix starts at 7 and is
  // "xyzuvw". SuffixCut: 15 bytes, and 15−6 = 9 is inside the letter at bytes 8–9, so the suffix
  // is whole.
  const std::vector<Case> cases = {
      {"Hex64", hex, "012345", "abcdef"},
      {"Short", "abc", "abc", "abc"},
      {"ExactlySix", "abcdef", "abcdef", "abcdef"},
      {"Seven", "abcdefg", "abcdef", "bcdefg"},
      // "ñ" is two bytes: byte 6 falls inside it at the start, byte len-6 at the end.
      {"PrefixCutInsideCharacter", "abcde\xc3\xb1xyzuvw", "abcde\xc3\xb1xyzuvw", "xyzuvw"},
      {"SuffixCutInsideCharacter", "abcdefgh\xc3\xb1xyzuv", "abcdef", "abcdefgh\xc3\xb1xyzuv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper returns a pair: prefix first, suffix second.
    auto [prefix, suffix] = secret_prefix_suffix(c.secret);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(suffix, c.suffix);
  }
}

TEST(ValidateWebhookUrl, NeedsHttpsInAnyCase) {
  struct Case {
    std::string name;
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Https", "https://hooks.example/x", true},
      {"CapitalScheme", "HTTPS://hooks.example/x", true},
      {"MixedCaseWithBlanks", "  HttPs://hooks.example/x\n", true},
      {"UnicodeBlanks", "\xc2\xa0https://h\xe3\x80\x80", true},
      {"SchemeAlone", "https://", true},
      {"PlainHttp", "http://hooks.example/x", false},
      {"Empty", "", false},
      {"Blanks", "   \t ", false},
      {"NoScheme", "hooks.example", false},
      {"SchemeNotAtStart", "x https://hooks.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_webhook_url(c.url);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      // error() is read only for the failing cases, which must all be invalid_url.
      EXPECT_EQ(result.error(), WebhookAdminError::invalid_url());
    }
  }
}

// Seals through the fake provider and opens the result under the same purpose. This shows the
// round trip and that the caller's secret is left intact.
TEST(SealNewWebhookSecret, SealsTheSecretUnderTheWebhookPurpose) {
  FakeSecretProvider secrets;
  const SecretBytes secret = SecretBytes::copy_of(std::string_view("s3cret-value"));
  auto sealed = seal_new_webhook_secret(secrets, secret);
  ASSERT_TRUE(sealed.has_value());
  // Byte 5 of the fake provider's sealed output holds the purpose, so this shows which purpose the
  // helper used.
  EXPECT_EQ((*sealed)[5], static_cast<std::uint8_t>(SecretPurpose::WebhookSecrets));
  auto opened = secrets.open(SecretPurpose::WebhookSecrets, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "s3cret-value");
  EXPECT_EQ(secret.view(), "s3cret-value");  // the caller's secret stays for the answer
}

TEST(SealNewWebhookSecret, FailureLogsTheProviderErrorNotTheSecret) {
  // Built with has_kek=false, so sealing fails.
  FakeSecretProvider secrets(1, /*has_kek=*/false);
  LogCapture log;
  auto sealed = seal_new_webhook_secret(secrets, SecretBytes::copy_of(std::string_view("s3cret")));
  // The failure is mapped to seal_failed, and the provider's own error goes into the log instead.
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), WebhookAdminError::seal_failed());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].target, "kestro_application::usecases::admin::webhooks");
  EXPECT_EQ(events[0].message, "fallo al sellar secreto de webhook");
  EXPECT_EQ(events[0].fields.at("reason"), "secret provider sin KEK disponible");
  // Every logged field, not only reason, is searched for the secret text.
  for (const auto& [name, value] : events[0].fields) {
    EXPECT_EQ(value.find("s3cret"), std::string::npos) << name;
  }
}

TEST(SealCredentialSecret, LogsAndGivesSealFailed) {
  LogCapture log;
  // Takes a provider error rather than sealing anything itself. It logs one warning and returns
  // seal_failed.
  EXPECT_EQ(seal_credential_secret(SecretProviderError::backend("AES-GCM seal")),
            CredentialAdminError::seal_failed());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].target, "kestro_application::usecases::admin::credentials");
  EXPECT_EQ(events[0].message, "fallo al sellar credencial BYOK");
  // The reason is the provider error's displayed text, a "secret provider: " prefix followed by
  // the backend detail.
  EXPECT_EQ(events[0].fields.at("reason"), "secret provider: AES-GCM seal");
}

}  // namespace
}  // namespace generated_secrets_test
}  // namespace kestro::app
