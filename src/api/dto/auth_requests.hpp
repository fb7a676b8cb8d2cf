#pragma once

// Bodies of the console authentication routes. All open: unknown members are skipped.

#include <optional>
#include <string>

#include "api/json/codec.hpp"
#include "api/json/secret.hpp"
#include "application/ports/secret_bytes.hpp"

namespace kestro::api {

// POST /v1/auth/login
struct LoginRequestDto {
  std::string email;
  app::SecretBytes password;  // any text, the empty text included
  std::optional<std::string> otp;
};
constexpr auto describe(json::Tag<LoginRequestDto>) {
  using T = LoginRequestDto;
  return json::open_object(json::member("email", &T::email), json::member("password", &T::password),
                           json::member("otp", &T::otp));
}

// POST /v1/auth/refresh
struct RefreshRequestDto {
  std::string refresh_token;
};
constexpr auto describe(json::Tag<RefreshRequestDto>) {
  return json::open_object(json::member("refresh_token", &RefreshRequestDto::refresh_token));
}

// POST /v1/auth/mfa/enroll: no members, but still a JSON object with a JSON content type.
struct MfaEnrollmentRequestDto {};
constexpr auto describe(json::Tag<MfaEnrollmentRequestDto>) { return json::open_object(); }

// POST /v1/auth/mfa/verify
struct MfaCodeRequestDto {
  std::string code;
};
constexpr auto describe(json::Tag<MfaCodeRequestDto>) {
  return json::open_object(json::member("code", &MfaCodeRequestDto::code));
}

// POST /v1/auth/mfa/challenge; `code` is a TOTP or a backup code, the route tells them apart.
struct MfaChallengeRequestDto {
  std::string challenge_token;
  std::string code;
};
constexpr auto describe(json::Tag<MfaChallengeRequestDto>) {
  using T = MfaChallengeRequestDto;
  return json::open_object(json::member("challenge_token", &T::challenge_token),
                           json::member("code", &T::code));
}

}  // namespace kestro::api
