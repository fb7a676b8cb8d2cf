// The repository-error mappings of the administration families that tell a conflict apart.

#include <utility>

#include "application/usecases/admin/knowledge_doc_error.hpp"
#include "application/usecases/admin/knowledge_space_admin_error.hpp"
#include "application/usecases/admin/provider_admin_error.hpp"

namespace kestro::app {

// Unlike the shared admin_error_from_repository, this splits unique violations. Only a violation
// on kProviderNameIndex becomes duplicate_name. A violation on any other constraint still falls to
// backend with the display text.
ProviderAdminError provider_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return ProviderAdminError::not_found();
    case Kind::UniqueViolation:
      if (error.is_unique_violation(kProviderNameIndex)) {
        return ProviderAdminError::duplicate_name();
      }
      return ProviderAdminError::backend(error.display());
    case Kind::PreconditionFailed:
    case Kind::Backend: return ProviderAdminError::backend(error.display());
  }
  // Reached only if kind holds a value outside the listed enumerators, since every listed case
  // returns.
  std::unreachable();
}

// Same split as the provider mapping, keyed on kKnowledgeSpaceNameIndex. A clash on any other
// index is reported as backend.
KnowledgeSpaceAdminError knowledge_space_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return KnowledgeSpaceAdminError::not_found();
    case Kind::UniqueViolation:
      if (error.is_unique_violation(kKnowledgeSpaceNameIndex)) {
        return KnowledgeSpaceAdminError::duplicate_name();
      }
      return KnowledgeSpaceAdminError::backend(error.display());
    case Kind::PreconditionFailed:
    case Kind::Backend: return KnowledgeSpaceAdminError::backend(error.display());
  }
  std::unreachable();
}

// Documents tell no conflict apart. Every case except NotFound, a unique violation included,
// becomes backend carrying the repository error's display text.
KnowledgeDocError document_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return KnowledgeDocError::not_found();
    case Kind::UniqueViolation:
    case Kind::PreconditionFailed:
    case Kind::Backend: return KnowledgeDocError::backend(error.display());
  }
  std::unreachable();
}

}  // namespace kestro::app
