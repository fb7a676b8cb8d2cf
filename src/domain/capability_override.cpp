/*
 * Applies per-user overrides to a capability set taken by value and returned: one pass inserts
 * every granted key, and a second pass erases every denied one.
 */
#include "domain/capability_override.hpp"

namespace kestro::domain {

CapabilitySet apply_capability_overrides(CapabilitySet set,
                                         std::span<const CapabilityOverride> overrides) {
  for (const auto& o : overrides) {
    if (o.effect == CapabilityEffect::Grant) set.insert(o.capability_key);
  }
  for (const auto& o : overrides) {
    if (o.effect == CapabilityEffect::Deny) set.erase(o.capability_key);
  }
  return set;
}

}  // namespace kestro::domain
