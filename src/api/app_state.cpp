/*
 * Gives each release channel its word, and adapts the capability resolver to the CapabilityChecker
 * interface. A check resolves the member's capabilities once, then requires every requested key to
 * be among them, so a failed resolve and a missing capability stay distinct outcomes. The handles
 * that API-key administration needs are also picked out of AppState here.
 */
#include "api/app_state.hpp"

#include <algorithm>
#include <utility>

#include "application/ports/capability_resolver.hpp"

namespace kestro::api {

std::string_view release_channel_name(ReleaseChannel channel) {
  switch (channel) {
    case ReleaseChannel::Stable: return "stable";
    case ReleaseChannel::Rc: return "rc";
    case ReleaseChannel::Dev: return "dev";
  }
  // The switch returns for all three enumerators, so control gets here only with a value outside
  // them.
  std::unreachable();
}

namespace app_state_local {
namespace {

class ResolverCapabilityChecker final : public CapabilityChecker {
 public:
  explicit ResolverCapabilityChecker(std::shared_ptr<app::CapabilityResolver> resolver)
      : resolver_(std::move(resolver)) {}

  app::Awaitable<CheckResult> has_capabilities(domain::OrgId organization_id,
                                               domain::UserId user_id, domain::Role role,
                                               std::vector<std::string> required) override {
    // An empty requirement skips the resolver call entirely.
    if (required.empty()) co_return true;
    auto resolved = co_await resolver_->resolve(organization_id, user_id, role);
    // A resolver failure goes back as an error, not as false, so the caller can tell it apart from
    // a denial.
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const auto members = resolved->members();
    // Every key must be held, and the first missing one returns false. For example, required
    // {"a","b"} against members {a} fails at "b".
    for (const auto& key : required) {
      const bool held = std::ranges::any_of(
          members, [&](domain::Capability c) { return c.key() == key; });
      if (!held) co_return false;
    }
    co_return true;
  }

 private:
  std::shared_ptr<app::CapabilityResolver> resolver_;
};

}  // namespace
}  // namespace app_state_local

std::shared_ptr<CapabilityChecker> resolver_capability_checker(
    std::shared_ptr<app::CapabilityResolver> resolver) {
  return std::make_shared<app_state_local::ResolverCapabilityChecker>(std::move(resolver));
}

ApiKeyAdminDeps api_key_admin_deps(const AppState& state) {
  // Brace order must follow the field order of ApiKeyAdminDeps.
  return {state.api_keys, state.auth.audit_sink, state.auth.api_key_hasher, state.auth.clock};
}

}  // namespace kestro::api
