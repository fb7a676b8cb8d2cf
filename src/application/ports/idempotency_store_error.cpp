/*
 * Renders an IdempotencyStoreError as one line: a fixed message per kind, and for Backend the
 * store's detail as well.
 */
#include "application/ports/idempotency_store_error.hpp"

#include <utility>

namespace kestro::app {

std::string IdempotencyStoreError::display() const {
  switch (kind) {
    case Kind::CompletionRowLost: return "idempotency store: completion row lost";
    case Kind::CompletionHashConflict: return "idempotency store: completion hash conflict";
    case Kind::Backend: return "idempotency store: " + detail;
  }
  // Every enumerator returns above, so only an out-of-range kind gets here.
  std::unreachable();
}

}  // namespace kestro::app
