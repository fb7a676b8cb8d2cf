#pragma once

// The organization's security policy, created with the defaults on first use. The console's
// policy page and the chat pipeline both start from it.

#include <expected>

#include "application/ports/async.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/security_policy_error.hpp"
#include "domain/ids.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

using LoadSecurityPolicyResult = std::expected<domain::SecurityPolicy, SecurityPolicyError>;

// The policy of the actor's organization; repository failures go through
// security_rule_error_from_repository.
Awaitable<LoadSecurityPolicyResult> load_security_policy(SecurityPolicyRepo& policies,
                                                         AdminActorContext actor);
// The same for an organization known without a console actor (the chat pipeline).
Awaitable<LoadSecurityPolicyResult> load_security_policy(SecurityPolicyRepo& policies,
                                                         domain::OrgId organization_id);

}  // namespace kestro::app
