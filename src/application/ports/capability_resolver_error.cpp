/*
 * Renders a resolver error as one line: the repository's own rendering or the cache's detail,
 * prefixed by kind.
 */
#include "application/ports/capability_resolver_error.hpp"

#include <utility>

namespace kestro::app {

std::string CapabilityResolverError::display() const {
  switch (kind) {
    case Kind::Repository: return "capability resolver repo: " + repository.display();
    case Kind::Backend: return "capability resolver backend: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
