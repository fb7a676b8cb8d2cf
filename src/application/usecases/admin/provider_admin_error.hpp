#pragma once

// The error of a provider administration step.

#include <string>
#include <string_view>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

// One live provider name per organization, compared without letter case.
inline constexpr std::string_view kProviderNameIndex = "providers_org_name_uidx";

struct ProviderAdminError {
  enum class Kind { NotFound, DuplicateName, Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: a display text

  static ProviderAdminError not_found() { return {Kind::NotFound, {}}; }
  static ProviderAdminError duplicate_name() { return {Kind::DuplicateName, {}}; }
  static ProviderAdminError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  friend bool operator==(const ProviderAdminError&, const ProviderAdminError&) = default;
};

// NotFound stays NotFound; a unique violation on the provider-name index is DuplicateName;
// everything else is Backend with the repository error's display text.
ProviderAdminError provider_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
