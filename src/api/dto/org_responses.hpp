#pragma once

// Bodies of the organization, user, capability and API-key routes. A new user's temporary
// password and a new or rotated API key's full text are shown once, only in CreatedUserDto and
// ApiKeyCreatedDto; the bodies that list or read users and keys have no place for them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/extended.hpp"
#include "api/json/offset_time.hpp"
#include "api/json/secret_text.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::api {

// GET and PATCH /v1/admin/organization.
struct OrganizationDto {
  domain::OrgId id;
  std::string name{};
  std::string slug{};
  std::optional<domain::KnowledgeSpaceId> default_knowledge_space_id{};
  boost::json::value settings{};  // the stored object
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<OrganizationDto>) {
  using T = OrganizationDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("name", &T::name), json::member("slug", &T::slug),
      json::member("default_knowledge_space_id", &T::default_knowledge_space_id),
      json::member("settings", &T::settings), json::member("created_at", &T::created_at),
      json::member("updated_at", &T::updated_at));
}

// A user of the organization; the user list answers json::CursorList<UserDto>.
struct UserDto {
  domain::UserId id;
  std::string email{};
  domain::Role role = domain::Role::Viewer;  // in this organization
  domain::UserStatus status = domain::UserStatus::Active;
  std::optional<domain::Timestamp> last_login_at{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<UserDto>) {
  using T = UserDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("email", &T::email), json::member("role", &T::role),
      json::member("status", &T::status), json::member("last_login_at", &T::last_login_at),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// 201 to POST /v1/admin/users: the user, then the generated password it signs in with.
struct CreatedUserDto : UserDto {
  json::SecretText temporary_password;
};
constexpr auto describe(json::Tag<CreatedUserDto>) {
  return json::extended(json::kSchema<UserDto>,
                        json::member("temporary_password", &CreatedUserDto::temporary_password));
}

struct CapabilityOverrideDto {
  domain::CapabilityOverrideId id;
  domain::Capability capability_key = domain::Capability::ManageOwnMfa;
  domain::CapabilityEffect effect = domain::CapabilityEffect::Grant;
  std::string reason{};
  std::string granted_by{};                       // the user who made it
  std::optional<domain::Timestamp> expires_at{};  // null: never expires
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<CapabilityOverrideDto>) {
  using T = CapabilityOverrideDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("capability_key", &T::capability_key),
      json::member("effect", &T::effect), json::member("reason", &T::reason),
      json::member("granted_by", &T::granted_by), json::member("expires_at", &T::expires_at),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// GET /v1/admin/users/{user_id}/capabilities. The key lists come in the order the capability
// resolution gives them (domain::capability_names).
struct UserCapabilitiesDto {
  std::string user_id{};
  domain::Role role = domain::Role::Viewer;
  std::vector<std::string> default_capabilities{};
  std::vector<std::string> effective_capabilities{};
  std::vector<CapabilityOverrideDto> overrides{};
};
constexpr auto describe(json::Tag<UserCapabilitiesDto>) {
  using T = UserCapabilitiesDto;
  return json::closed_object(json::member("user_id", &T::user_id), json::member("role", &T::role),
                             json::member("default_capabilities", &T::default_capabilities),
                             json::member("effective_capabilities", &T::effective_capabilities),
                             json::member("overrides", &T::overrides));
}

// A row of GET /v1/admin/capabilities (json::DataList).
struct CapabilityInfoDto {
  domain::Capability key = domain::Capability::ManageOwnMfa;
  std::string description_key{};  // translation key of the description
  std::string category{};
  bool override_forbidden = false;
  domain::Role requires_role_at_least = domain::Role::Viewer;
};
constexpr auto describe(json::Tag<CapabilityInfoDto>) {
  using T = CapabilityInfoDto;
  return json::closed_object(json::member("key", &T::key),
                             json::member("description_key", &T::description_key),
                             json::member("category", &T::category),
                             json::member("override_forbidden", &T::override_forbidden),
                             json::member("requires_role_at_least", &T::requires_role_at_least));
}

// A row of GET /v1/admin/roles (json::DataList).
struct RoleInfoDto {
  domain::Role name = domain::Role::Viewer;
  std::string description{};
  bool is_system = false;
};
constexpr auto describe(json::Tag<RoleInfoDto>) {
  using T = RoleInfoDto;
  return json::closed_object(json::member("name", &T::name),
                             json::member("description", &T::description),
                             json::member("is_system", &T::is_system));
}

// 200 to POST /v1/admin/users/{user_id}/transfer-ownership.
struct OwnershipTransferDto {
  std::string previous_owner_id{};
  std::string new_owner_id{};
  domain::Timestamp transferred_at{};
};
constexpr auto describe(json::Tag<OwnershipTransferDto>) {
  using T = OwnershipTransferDto;
  return json::closed_object(json::member("previous_owner_id", &T::previous_owner_id),
                             json::member("new_owner_id", &T::new_owner_id),
                             json::member("transferred_at", &T::transferred_at));
}

// An API key as stored; the list answers json::CursorPage<ApiKeyDto>. Unlike most optional
// timestamps, a missing expiry or last use is left out rather than null.
struct ApiKeyDto {
  domain::ApiKeyId id;
  std::string label{};
  std::string prefix{};  // the public part before the point
  std::vector<std::string> scopes{};
  std::vector<std::string> ip_allowlist{};  // CIDR texts
  std::optional<std::string> max_tier{};    // a ModelTier word as stored
  std::optional<std::int32_t> rpm_limit{};
  domain::ApiKeyStatus status = domain::ApiKeyStatus::Active;
  std::optional<json::OffsetTime> expires_at{};  // UTC but in the creation's answer
  std::optional<domain::Timestamp> last_used_at{};
  domain::Timestamp created_at{};
};
constexpr auto describe(json::Tag<ApiKeyDto>) {
  using T = ApiKeyDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("label", &T::label),
      json::member("prefix", &T::prefix), json::member("scopes", &T::scopes),
      json::member("ip_allowlist", &T::ip_allowlist), json::member("max_tier", &T::max_tier),
      json::member("rpm_limit", &T::rpm_limit), json::member("status", &T::status),
      json::omitted_when_absent("expires_at", &T::expires_at),
      json::omitted_when_absent("last_used_at", &T::last_used_at),
      json::member("created_at", &T::created_at));
}

// 201 to creation and 200 to rotation: the key and its whole text (prefix, ".", secret). Only a
// hash of the secret is stored, so this is the one time the client sees it.
struct ApiKeyCreatedDto {
  ApiKeyDto api_key;
  json::SecretText secret;
};
constexpr auto describe(json::Tag<ApiKeyCreatedDto>) {
  using T = ApiKeyCreatedDto;
  return json::closed_object(json::member("api_key", &T::api_key),
                             json::member("secret", &T::secret));
}

}  // namespace kestro::api
