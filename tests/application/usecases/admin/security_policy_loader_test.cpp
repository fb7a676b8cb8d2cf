/*
 * Exercises load_security_policy over an in-memory fake repository, called once with an actor
 * context and once with a bare organization id. When nothing is stored, it builds a default policy
 * for the organization and writes it back. A stored policy comes back as stored, and repository
 * failures are turned into SecurityPolicyError values.
 */
#include "application/usecases/admin/security_policy_loader.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_security_policy_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace security_policy_loader_test {
namespace {

using testing_support::FakeSecurityPolicyRepo;
using testing_support::run_blocking;

// contains() shows that the default was persisted, not only returned, so a later load would find
// it.
TEST(LoadSecurityPolicy, CreatesTheDefaultPolicyWhenNoneExists) {
  FakeSecurityPolicyRepo policies;
  const auto actor =
      AdminActorContext::create(domain::UserId::new_id(), domain::OrgId::new_id(), "req-1");
  auto policy = run_blocking(load_security_policy(policies, actor));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->organization_id, actor.organization_id);
  EXPECT_EQ(policy->pii_mode, domain::SecurityPolicyMode::Redact);
  EXPECT_EQ(policy->prompt_injection_mode, domain::SecurityPolicyMode::Block);
  EXPECT_EQ(policy->content_safety_mode, domain::SecurityPolicyMode::Log);
  EXPECT_EQ(policy->rag_exfiltration_mode, domain::SecurityPolicyMode::Block);
  EXPECT_EQ(policy->output_policy_mode, domain::SecurityPolicyMode::Log);
  EXPECT_TRUE(policies.contains(actor.organization_id));
}

TEST(LoadSecurityPolicy, ReturnsTheStoredPolicy) {
  FakeSecurityPolicyRepo policies;
  const domain::OrgId org = domain::OrgId::new_id();
  // Only the organization and pii_mode are set. Off differs from the default Redact, so reading it
  // back proves the stored row was used instead of a fresh default.
  policies.add(
      domain::SecurityPolicy{.organization_id = org, .pii_mode = domain::SecurityPolicyMode::Off});
  auto policy = run_blocking(load_security_policy(policies, org));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->pii_mode, domain::SecurityPolicyMode::Off);
}

// A fresh fake per row keeps one row's armed failure from affecting the next. A repository
// not_found is reported as not_found; it does not trigger creation of the default policy.
TEST(LoadSecurityPolicy, MapsRepositoryFailures) {
  struct Case {
    std::string name;
    RepositoryError failure;
    SecurityPolicyError expected;
  };
  const std::vector<Case> cases = {
      {"Backend", RepositoryError::backend("pool timeout"),
       SecurityPolicyError::backend("fallo de persistencia: pool timeout")},
      {"NotFound", RepositoryError::not_found(), SecurityPolicyError::not_found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecurityPolicyRepo policies;
    policies.fail_next(c.failure);
    auto policy = run_blocking(load_security_policy(policies, domain::OrgId::new_id()));
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error(), c.expected);
  }
}

}  // namespace
}  // namespace security_policy_loader_test
}  // namespace kestro::app
