#pragma once

// Console users, their memberships and their console sessions.

#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct User {
  UserId id;
  OrgId organization_id;
  std::string email{};
  std::string display_name{};
  std::string password_hash{};  // an Argon2id PHC string; never the password
  UserStatus status = UserStatus::Active;
  std::optional<Timestamp> last_login_at{};
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const User&, const User&) = default;
};

struct OrgMember {
  OrgId organization_id;
  UserId user_id;
  Role role = Role::Viewer;

  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

// Only hashes of the tokens are kept, never the tokens.
struct UserSession {
  SessionId id;
  UserId user_id;
  std::string access_token_hash{};
  std::string refresh_token_hash{};
  std::optional<std::string> user_agent{};
  std::optional<std::string> source_ip{};  // an address without prefix length
  Timestamp expires_at{};                  // the access token's expiry
  Timestamp refresh_expires_at{};          // the refresh token's sliding expiry
  std::optional<Timestamp> revoked_at{};
  std::optional<Timestamp> last_used_at{};

  friend bool operator==(const UserSession&, const UserSession&) = default;
};

}  // namespace kestro::domain
