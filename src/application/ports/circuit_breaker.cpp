/*
 * Hashes a circuit route for unordered lookup and builds the refusal error the breaker returns
 * while a route is open.
 */
#include "application/ports/circuit_breaker.hpp"

#include <functional>

namespace kestro::app {

std::size_t CircuitKeyHash::operator()(const CircuitKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.provider_id);
  const std::size_t b = std::hash<std::string>{}(key.model);
  // Mixes the model hash with shifted copies of the provider hash, so swapping the two strings
  // generally changes the result.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

ProviderError circuit_open_error() {
  return ProviderError{"circuit breaker del proveedor abierto", true,
                       ProviderErrorKind::CircuitOpen};
}

}  // namespace kestro::app
