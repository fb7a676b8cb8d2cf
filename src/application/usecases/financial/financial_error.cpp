/*
 * Maps a RepositoryError to domain::BudgetError, choosing the error by the repository error's kind
 * and, for unique violations, by which index was violated.
 */
#include "application/usecases/financial/financial_error.hpp"

#include <utility>

namespace kestro::app {

domain::BudgetError financial_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return domain::BudgetError::not_found();
    case Kind::UniqueViolation:
      // The detail must equal the index name exactly; a unique violation on any other index falls
      // through to Backend.
      if (error.detail == kOneActiveCapIndex) return domain::BudgetError::duplicate_active_cap();
      return domain::BudgetError::backend(error.display());
    case Kind::PreconditionFailed:
    case Kind::Backend: return domain::BudgetError::backend(error.display());
  }
  std::unreachable();
}

}  // namespace kestro::app
