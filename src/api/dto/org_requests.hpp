/*
 * Request bodies for the organization, user, capability-override and API-key admin routes, each
 * paired with a describe overload, chosen by json::Tag, that maps wire names to its members
 * through json::open_object. The structs carry only text, numbers and raw JSON; words such as
 * roles, statuses and tiers stay std::string here and are checked later by the routes. Members
 * wrapped in std::optional can be left empty, unlike the plain ones.
 */
#pragma once

// Bodies of the organization, user, capability-override and API-key routes. All open; words
// (roles, statuses, effects, modes, tiers) arrive as text and are judged by the routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/offset_time.hpp"
#include "domain/time.hpp"

namespace kestro::api {

// PATCH /v1/admin/organization
struct UpdateOrganizationRequestDto {
  std::optional<std::string> name;
  // Any JSON value fits a boost::json::value, object or not, so this type puts no shape on the
  // settings.
  std::optional<boost::json::value> settings;
};
constexpr auto describe(json::Tag<UpdateOrganizationRequestDto>) {
  using T = UpdateOrganizationRequestDto;
  return json::open_object(json::member("name", &T::name), json::member("settings", &T::settings));
}

// POST /v1/admin/users
struct CreateUserRequestDto {
  std::string email;
  std::string role;
  // A std::optional<bool>, so unset is kept distinct from false.
  std::optional<bool> send_invitation;
};
constexpr auto describe(json::Tag<CreateUserRequestDto>) {
  using T = CreateUserRequestDto;
  return json::open_object(json::member("email", &T::email), json::member("role", &T::role),
                           json::member("send_invitation", &T::send_invitation));
}

// PATCH /v1/admin/users/{user_id}
struct UpdateUserRequestDto {
  std::optional<std::string> role;
  // Plain text here, while UserDto carries domain::UserStatus; turning the word into that type is
  // left to the route.
  std::optional<std::string> status;
};
constexpr auto describe(json::Tag<UpdateUserRequestDto>) {
  using T = UpdateUserRequestDto;
  return json::open_object(json::member("role", &T::role), json::member("status", &T::status));
}

// POST /v1/admin/users/{user_id}/capability-overrides
struct CreateCapabilityOverrideRequestDto {
  std::string capability_key;
  std::string effect;
  std::string reason;
  std::optional<domain::Timestamp> expires_at;  // none: no expiry
};
constexpr auto describe(json::Tag<CreateCapabilityOverrideRequestDto>) {
  using T = CreateCapabilityOverrideRequestDto;
  return json::open_object(json::member("capability_key", &T::capability_key),
                           json::member("effect", &T::effect), json::member("reason", &T::reason),
                           json::member("expires_at", &T::expires_at));
}

// POST /v1/admin/api-keys
struct CreateApiKeyRequestDto {
  std::string label;
  std::vector<std::string> scopes;
  std::vector<std::string> ip_allowlist;
  std::optional<json::OffsetTime> expires_at;  // keeps its offset for the creation's answer
  std::optional<std::string> mode;
  std::optional<std::string> environment;
  std::optional<std::string> max_tier;
  // The limits are signed 32-bit, so negative values fit these members and any range check is left
  // to the route.
  std::optional<std::int32_t> rpm_limit;
  std::optional<std::int32_t> rpd_limit;
  std::optional<std::int32_t> tpm_limit;
};
constexpr auto describe(json::Tag<CreateApiKeyRequestDto>) {
  using T = CreateApiKeyRequestDto;
  // scopes and ip_allowlist are listed with json::defaulted rather than json::member, the only
  // such members in this file.
  return json::open_object(
      json::member("label", &T::label), json::defaulted("scopes", &T::scopes),
      json::defaulted("ip_allowlist", &T::ip_allowlist), json::member("expires_at", &T::expires_at),
      json::member("mode", &T::mode), json::member("environment", &T::environment),
      json::member("max_tier", &T::max_tier), json::member("rpm_limit", &T::rpm_limit),
      json::member("rpd_limit", &T::rpd_limit), json::member("tpm_limit", &T::tpm_limit));
}

// PATCH /v1/admin/api-keys/{api_key_id}
struct UpdateApiKeyRequestDto {
  std::optional<std::string> label;
  std::optional<std::string> max_tier;
  // The std::optional around the vector keeps an unset list apart from an empty one; the same
  // holds for ip_allowlist.
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> status;
  std::optional<std::int32_t> rpm_limit;
  std::optional<std::int32_t> rpd_limit;
  std::optional<std::int32_t> tpm_limit;
  std::optional<std::vector<std::string>> ip_allowlist;
};
constexpr auto describe(json::Tag<UpdateApiKeyRequestDto>) {
  using T = UpdateApiKeyRequestDto;
  return json::open_object(
      json::member("label", &T::label), json::member("max_tier", &T::max_tier),
      json::member("scopes", &T::scopes), json::member("status", &T::status),
      json::member("rpm_limit", &T::rpm_limit), json::member("rpd_limit", &T::rpd_limit),
      json::member("tpm_limit", &T::tpm_limit), json::member("ip_allowlist", &T::ip_allowlist));
}

}  // namespace kestro::api
