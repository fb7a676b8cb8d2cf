#pragma once

// The error of the knowledge-space administration use cases.

#include <string>
#include <string_view>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

// One live knowledge-space name per organization, compared without letter case.
inline constexpr std::string_view kKnowledgeSpaceNameIndex = "knowledge_spaces_org_name_uidx";

struct KnowledgeSpaceAdminError {
  enum class Kind { NotFound, DuplicateName, Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: what failed

  static KnowledgeSpaceAdminError not_found() { return {Kind::NotFound, {}}; }
  static KnowledgeSpaceAdminError duplicate_name() { return {Kind::DuplicateName, {}}; }
  static KnowledgeSpaceAdminError backend(std::string text) {
    return {Kind::Backend, std::move(text)};
  }

  friend bool operator==(const KnowledgeSpaceAdminError&,
                         const KnowledgeSpaceAdminError&) = default;
};

// NotFound stays NotFound; a unique violation on the space-name index is DuplicateName;
// everything else is Backend with the repository error's display text.
KnowledgeSpaceAdminError knowledge_space_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
