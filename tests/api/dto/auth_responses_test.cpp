/*
 * Checks that the auth response DTOs write exact JSON bytes and that the ones handing over tokens,
 * provisioning URIs or backup codes are marked as carrying secrets. Each ResponseCase builds its
 * DTO inside a lambda and written() turns it into text, which the parameterised test compares
 * whole against the expected string, so member order, escaping and the time format are all pinned.
 * A separate test fixes the secret flags and the lack of copying at compile time.
 */
#include "api/dto/auth_responses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "response_case.hpp"

namespace kestro::api {
namespace auth_responses_test {
namespace {

using namespace std::chrono_literals;
using json::SecretText;
using dto_testing::at;
using dto_testing::ResponseCase;
using dto_testing::written;

// Backup codes are held as SecretText, so each plain text goes through SecretText::copy_of before
// it enters the list.
std::vector<SecretText> codes_of(std::initializer_list<std::string_view> texts) {
  std::vector<SecretText> out;
  for (auto t : texts) out.push_back(SecretText::copy_of(t));
  return out;
}

const std::vector<ResponseCase> kAuthCases = {
    {"TokenPair",
     [] {
       // The expected text shows at() adding its argument to one fixed instant: 15 minutes gives
       // 08:45:00Z, while 1ms below gives 08:30:00.001Z, so a fraction is written only when the
       // instant has one.
       return written(TokenPairDto{
           SecretText::copy_of("kestro_at_abc"), SecretText::copy_of("kestro_rt_def"), at(15min),
           PrincipalDto{"usr_1", PrincipalType::User, domain::Role::Owner, "org_1"}});
     },
     R"({"access_token":"kestro_at_abc","refresh_token":"kestro_rt_def","expires_at":"2026-05-22T08:45:00Z","principal":{"id":"usr_1","type":"user","role":"owner","organization_id":"org_1"}})"},
    {"TokenPairForAnApiKeyViewer",
     [] {
       return written(TokenPairDto{
           SecretText::copy_of("a"), SecretText::copy_of("r"), at(1ms),
           PrincipalDto{"key_1", PrincipalType::ApiKey, domain::Role::Viewer, "org_1"}});
     },
     R"({"access_token":"a","refresh_token":"r","expires_at":"2026-05-22T08:30:00.001Z","principal":{"id":"key_1","type":"api_key","role":"viewer","organization_id":"org_1"}})"},
    {"LoginChallengeOffersOnlyTotp",
     [] {
       // methods is never set in this initializer yet the output lists ["totp"], so the DTO
       // supplies that value itself.
       return written(LoginChallengeDto{.challenge_token = SecretText::copy_of("kestro_ch_x"),
                                        .expires_at = at(5min)});
     },
     R"({"challenge_token":"kestro_ch_x","methods":["totp"],"expires_at":"2026-05-22T08:35:00Z"})"},
    {"MfaEnrollment",
     [] {
       return written(MfaEnrollmentDto{
           SecretText::copy_of(
               "otpauth://totp/Kestro:ana%40example.com?secret=JBSWY3DP&issuer=Kestro"),
           codes_of({"a1b2-c3d4", "e5f6-a7b8"})});
     },
     R"({"provisioning_uri":"otpauth://totp/Kestro:ana%40example.com?secret=JBSWY3DP&issuer=Kestro","backup_codes":["a1b2-c3d4","e5f6-a7b8"]})"},
    {"MfaEnrollmentWithoutCodes",
     [] {
       // An empty code list is written as [] instead of being left out.
       return written(MfaEnrollmentDto{SecretText::copy_of("otpauth://x"), {}});
     },
     R"({"provisioning_uri":"otpauth://x","backup_codes":[]})"},
    {"BackupCodes", [] { return written(BackupCodesDto{codes_of({"1111-2222"})}); },
     R"({"backup_codes":["1111-2222"]})"},
    {"BackupCodesNone", [] { return written(BackupCodesDto{}); }, R"({"backup_codes":[]})"},
};

class AuthResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(AuthResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, AuthResponses, testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return info.param.name; });

TEST(AuthResponses, SecretsOnlyInTheAnswersThatHandThemOver) {
  // These checks fail the build rather than the test, and SUCCEED only lets the test record a
  // pass; the principal alone carries nothing secret, and a token pair cannot be copy-constructed.
  static_assert(json::kCarriesSecret<TokenPairDto>);
  static_assert(json::kCarriesSecret<LoginChallengeDto>);
  static_assert(json::kCarriesSecret<MfaEnrollmentDto>);
  static_assert(json::kCarriesSecret<BackupCodesDto>);
  static_assert(!json::kCarriesSecret<PrincipalDto>);
  static_assert(!std::is_copy_constructible_v<TokenPairDto>);
  SUCCEED();
}

}  // namespace
}  // namespace auth_responses_test
}  // namespace kestro::api
