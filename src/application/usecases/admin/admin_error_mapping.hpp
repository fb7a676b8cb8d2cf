#pragma once

// The repository-error mapping shared by the administration families that tell no conflict
// apart (API keys, users, credentials, webhooks, the catalog oracle).

#include <concepts>
#include <string>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

// An administration error with a not-found case and a backend case carrying a text.
template <typename E>
concept AdminErrorFamily = requires(std::string text) {
  { E::not_found() } -> std::same_as<E>;
  { E::backend(std::move(text)) } -> std::same_as<E>;
};

// NotFound stays not-found; every other case, unique violations included, becomes the backend
// case carrying the repository error's display text.
template <AdminErrorFamily E>
E admin_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return E::not_found();
    case Kind::UniqueViolation:
    case Kind::PreconditionFailed:
    case Kind::Backend: return E::backend(error.display());
  }
  std::unreachable();
}

}  // namespace kestro::app
