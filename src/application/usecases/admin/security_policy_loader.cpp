/*
 * Two overloads load the policy. The actor overload forwards only the organization id to the other
 * one, which calls get_or_create and maps a failure through security_rule_error_from_repository.
 */
#include "application/usecases/admin/security_policy_loader.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::app {

Awaitable<LoadSecurityPolicyResult> load_security_policy(SecurityPolicyRepo& policies,
                                                         AdminActorContext actor) {
  // Only the actor's organization id is used.
  auto policy = co_await load_security_policy(policies, std::move(actor.organization_id));
  co_return policy;
}

Awaitable<LoadSecurityPolicyResult> load_security_policy(SecurityPolicyRepo& policies,
                                                         domain::OrgId organization_id) {
  auto policy = co_await policies.get_or_create(std::move(organization_id));
  if (!policy) co_return std::unexpected(security_rule_error_from_repository(policy.error()));
  co_return std::move(*policy);
}

}  // namespace kestro::app
