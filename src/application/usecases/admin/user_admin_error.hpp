#pragma once

// The error of the user administration use cases: creation, listing, reading, update, deletion
// and the ownership transfer. The routes turn each kind into one fixed answer.

#include <optional>
#include <string_view>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

// The unique index that keeps one live user per e-mail (any letter case) and organization.
inline constexpr std::string_view kUserEmailIndex = "users_org_email_uidx";

struct UserAdminError {
  enum class Kind {
    NotFound,
    EmailTaken,
    SelfModification,
    RoleDenied,
    TransferTargetInactive,
    OwnershipInvariantBroken,
    OwnerRoleChange,
    OwnerStatusChange,
    OwnerDeletion,
    TemporaryPasswordGeneration,
    TemporaryPasswordHash,
    Repository,
  };

  Kind kind = Kind::Repository;
  std::optional<RepositoryError> repository{};  // Repository: what the store reported

  static UserAdminError of(Kind kind) { return {kind, std::nullopt}; }
  static UserAdminError from_repository(RepositoryError error) {
    return {Kind::Repository, std::move(error)};
  }

  friend bool operator==(const UserAdminError&, const UserAdminError&) = default;
};

// NotFound stays NotFound; everything else is Repository carrying the error.
UserAdminError user_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
