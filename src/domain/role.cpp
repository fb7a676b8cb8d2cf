/*
 * Builds each role's default CapabilitySet, counts and lists a set's members, and turns a set into
 * its sorted keys. Sets are 32-bit masks indexed by Capability::code(), so every code must stay
 * below 32. members() walks codes upward, and capability_names re-sorts its result by key.
 */
#include "domain/role.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <utility>

namespace kestro::domain {
namespace role_local {
namespace {

// Duplicate entries collapse into one bit.
CapabilitySet set_of(std::initializer_list<Capability::Value> capabilities) {
  CapabilitySet set;
  for (auto c : capabilities) set.insert(c);
  return set;
}

// Every code from 0 below Capability::size() is set, so a new Capability value reaches Owner and
// Admin without further edits here.
CapabilitySet all_capabilities() {
  CapabilitySet set;
  for (std::size_t i = 0; i < Capability::size(); ++i) {
    set.insert(static_cast<Capability::Value>(i));
  }
  return set;
}

}  // namespace
}  // namespace role_local

CapabilitySet Role::default_capabilities() const {
  using C = Capability;
  // Owner gets every capability; Admin gets every capability except the four erased below. The
  // other roles get fixed lists, and ManageOwnMfa is in each of them. Every Value has a case, so
  // the switch returns before unreachable.
  switch (*this) {
    case Owner:
      return role_local::all_capabilities();
    case Admin: {
      CapabilitySet set = role_local::all_capabilities();
      for (auto c : {C::TransferOwnership, C::DeleteOrganization, C::ManageFinancialCap,
                     C::ManageDebugCapture}) {
        set.erase(c);
      }
      return set;
    }
    case Operator:
      return role_local::set_of({C::ReadKnowledgeSpaces, C::ManageOwnApiKeys, C::ViewRequestLogs,
                                 C::ViewAuditLogs, C::ViewSecurityEvents, C::ExecuteProgrammaticUse,
                                 C::ManageOwnMfa});
    case Developer:
      return role_local::set_of({C::ReadKnowledgeSpaces, C::ManageOwnApiKeys, C::ViewRequestLogs,
                                 C::ExecuteProgrammaticUse, C::ManageOwnMfa});
    case Viewer:
      return role_local::set_of({C::ReadKnowledgeSpaces, C::ManageOwnMfa});
  }
  std::unreachable();
}

// One bit per member, so the bit count is the member count.
std::size_t CapabilitySet::size() const { return static_cast<std::size_t>(std::popcount(bits_)); }

std::vector<Capability> CapabilitySet::members() const {
  std::vector<Capability> out;
  for (std::size_t i = 0; i < Capability::size(); ++i) {
    const Capability c = static_cast<Capability::Value>(i);
    if (contains(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> capability_names(const CapabilitySet& set) {
  std::vector<std::string> names;
  for (Capability c : set.members()) names.emplace_back(c.key());
  // Key order differs from code order: "transfer_ownership", code 0, sorts after
  // "read_knowledge_spaces".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestro::domain
