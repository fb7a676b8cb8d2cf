#pragma once

// Bodies of the console's authentication routes. Tokens, TOTP enrolment data and backup codes
// are secrets handed over once, so they travel as json::SecretText and are wiped with the body.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/codec.hpp"
#include "api/json/secret_text.hpp"
#include "domain/enums.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"
#include "domain/word_enum.hpp"

namespace kestro::api {

// Who a console principal is.
class PrincipalType : public domain::WordEnum<PrincipalType> {
 public:
  enum Value : std::uint8_t { User, ApiKey };
  static constexpr std::array<std::string_view, 2> kWords{"user", "api_key"};
  constexpr PrincipalType(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

struct PrincipalDto {
  std::string id{};
  PrincipalType type = PrincipalType::User;
  domain::Role role = domain::Role::Viewer;
  std::string organization_id{};
};
constexpr auto describe(json::Tag<PrincipalDto>) {
  using T = PrincipalDto;
  return json::closed_object(json::member("id", &T::id), json::member("type", &T::type),
                             json::member("role", &T::role),
                             json::member("organization_id", &T::organization_id));
}

// 200 to login, refresh and the MFA challenge.
struct TokenPairDto {
  json::SecretText access_token;
  json::SecretText refresh_token;
  domain::Timestamp expires_at{};  // of the access token
  PrincipalDto principal{};
};
constexpr auto describe(json::Tag<TokenPairDto>) {
  using T = TokenPairDto;
  return json::closed_object(json::member("access_token", &T::access_token),
                             json::member("refresh_token", &T::refresh_token),
                             json::member("expires_at", &T::expires_at),
                             json::member("principal", &T::principal));
}

// 202 to a login that must be completed with a TOTP code.
struct LoginChallengeDto {
  json::SecretText challenge_token;
  std::vector<domain::MfaMethod> methods{domain::MfaMethod::Totp};  // always just "totp"
  domain::Timestamp expires_at{};
};
constexpr auto describe(json::Tag<LoginChallengeDto>) {
  using T = LoginChallengeDto;
  return json::closed_object(json::member("challenge_token", &T::challenge_token),
                             json::member("methods", &T::methods),
                             json::member("expires_at", &T::expires_at));
}

// 200 to POST /v1/auth/mfa/enroll. The URI carries the TOTP secret.
struct MfaEnrollmentDto {
  json::SecretText provisioning_uri;
  std::vector<json::SecretText> backup_codes{};
};
constexpr auto describe(json::Tag<MfaEnrollmentDto>) {
  using T = MfaEnrollmentDto;
  return json::closed_object(json::member("provisioning_uri", &T::provisioning_uri),
                             json::member("backup_codes", &T::backup_codes));
}

// 200 to POST /v1/auth/mfa/backup-codes/regenerate.
struct BackupCodesDto {
  std::vector<json::SecretText> backup_codes{};
};
constexpr auto describe(json::Tag<BackupCodesDto>) {
  return json::closed_object(json::member("backup_codes", &BackupCodesDto::backup_codes));
}

}  // namespace kestro::api
