/*
 * Tests the checker built by resolver_capability_checker over a stub resolver: an empty
 * requirement skips resolving, each required key must be in the resolved set, and a resolver
 * failure passes through.
 */
#include "api/app_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/capability_resolver.hpp"
#include "support/run_blocking.hpp"

namespace kestro::api {
namespace app_state_test {
namespace {

using domain::Capability;
using domain::CapabilitySet;
using testing_support::run_blocking;

// Answers a fixed set, or fails when it has none; counts the calls.
class StubResolver final : public app::CapabilityResolver {
 public:
  std::optional<CapabilitySet> set;
  // Read by the empty-requirement test to show that the resolver was never asked.
  int calls = 0;

  app::Awaitable<ResolveResult> resolve(domain::OrgId, domain::UserId, domain::Role) override {
    ++calls;
    if (!set) co_return std::unexpected(app::CapabilityResolverError::backend("unreachable"));
    co_return *set;
  }
  app::Awaitable<InvalidateResult> invalidate(domain::OrgId, domain::UserId) override {
    co_return InvalidateResult{};
  }
};

// Runs has_capabilities to completion with fresh org and user ids and the Viewer role; the stub
// ignores all three.
CapabilityChecker::CheckResult check(CapabilityChecker& checker,
                                     std::vector<std::string> required) {
  return run_blocking(checker.has_capabilities(domain::OrgId::new_id(), domain::UserId::new_id(),
                                               domain::Role::Viewer, std::move(required)));
}

TEST(CapabilityChecker, EmptyRequirementIsMetWithoutResolving) {
  // If the checker did resolve, this stub would fail, so a true result together with zero calls
  // shows resolving was skipped.
  auto resolver = std::make_shared<StubResolver>();  // unreachable
  auto checker = resolver_capability_checker(resolver);
  EXPECT_EQ(check(*checker, {}), true);
  EXPECT_EQ(resolver->calls, 0);
}

TEST(CapabilityChecker, AnswersWhetherEveryKeyIsHeld) {
  auto resolver = std::make_shared<StubResolver>();
  CapabilitySet set;
  set.insert(Capability::ViewAuditLogs);
  set.insert(Capability::ManageOwnMfa);
  resolver->set = set;
  auto checker = resolver_capability_checker(resolver);

  struct Case {
    std::vector<std::string> required;
    bool held;
  };
  // Keys match exactly: an unknown key or a differently cased one is not held, and one missing key
  // out of two makes the answer false.
  const std::vector<Case> cases{
      {{"view_audit_logs"}, true},
      {{"view_audit_logs", "manage_own_mfa"}, true},
      {{"view_audit_logs", "manage_members"}, false},
      {{"no_such_capability"}, false},
      {{"VIEW_AUDIT_LOGS"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.required));
    EXPECT_EQ(check(*checker, c.required), c.held);
  }
}

TEST(CapabilityChecker, ResolverFailureIsReturnedUnchanged) {
  // No set is given, so the stub fails, and the checker must return that same backend error rather
  // than false.
  auto checker = resolver_capability_checker(std::make_shared<StubResolver>());
  EXPECT_EQ(check(*checker, {"view_audit_logs"}),
            std::unexpected(app::CapabilityResolverError::backend("unreachable")));
}

}  // namespace
}  // namespace app_state_test
}  // namespace kestro::api
