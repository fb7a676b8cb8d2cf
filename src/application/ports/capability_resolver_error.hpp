#pragma once

// The failure of the capability resolver: its override repository failed, or its cache did.

#include <string>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

struct CapabilityResolverError {
  enum class Kind { Repository, Backend };

  Kind kind = Kind::Backend;
  RepositoryError repository;  // Repository only
  std::string detail;          // Backend: the cache's message

  static CapabilityResolverError from_repository(RepositoryError e) {
    return {Kind::Repository, std::move(e), {}};
  }
  static CapabilityResolverError backend(std::string text) {
    return {Kind::Backend, {}, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const CapabilityResolverError&, const CapabilityResolverError&) = default;
};

}  // namespace kestro::app
