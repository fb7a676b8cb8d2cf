#pragma once

// Console members seeded in a real PostgreSQL, for tests that go through the console session
// layer: each member gets a user, a membership with its role, a live session (its access and
// refresh tokens kept for the test), an MFA enrolment when asked, and capability overrides.
//
// ConsoleBackend holds the PostgreSQL repositories, the Redis-cached capability resolver and a
// fixed clock in an AppState, on an io_context of its own; a server under test awaits them from
// its threads. The console password hasher is Argon2id with small costs, so tests stay quick.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "application/ports/api_key_repo.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/capability_override_repo.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/org_repo.hpp"
#include "application/ports/repository_error.hpp"
#include "application/ports/security_event_repo.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::testing_support {

// Whole seconds, so stored and compared instants agree.
inline const domain::Timestamp kConsoleNow{std::chrono::seconds(2'000'000'000)};
inline constexpr auto kConsoleHour = std::chrono::hours(1);

// The 32-byte key the fixture's secret provider seals under.
inline constexpr char kConsoleTestKek[] = "0123456789abcdef0123456789abcdef";

class FixedConsoleClock final : public app::Clock {
 public:
  domain::Timestamp now() const override { return kConsoleNow; }
};

template <typename T>
T must(std::expected<T, app::RepositoryError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().debug());
  return std::move(*r);
}
inline void must(std::expected<void, app::RepositoryError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().debug());
}

// 26 fresh characters, for unique slugs and e-mails.
std::string unique_suffix();

class ConsoleBackend {
 public:
  explicit ConsoleBackend(std::string database_url);
  ~ConsoleBackend();

  infra::pg::Pool& pool() { return *pool_; }

  api::AppState state;  // every handle the console routes read
  std::shared_ptr<app::CapabilityOverrideRepo> overrides;
  std::shared_ptr<app::OrgRepo> orgs;
  std::optional<infra::redis::RedisClient> redis;  // the capability cache's server

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<infra::pg::Pool> pool_;
};

enum class Mfa { None, Unverified, Verified };
enum class SessionState { Valid, Revoked, ExpiresNow, Expired };

struct OverrideSpec {
  domain::Capability capability;
  domain::CapabilityEffect effect;
  std::optional<domain::Timestamp> expires_at{};
};

struct MemberSpec {
  domain::Role role = domain::Role::Viewer;
  Mfa mfa = Mfa::Verified;
  domain::UserStatus status = domain::UserStatus::Active;
  bool deleted = false;
  bool member = true;
  SessionState session = SessionState::Valid;
  std::vector<OverrideSpec> overrides{};
};

struct Seeded {
  domain::OrgId org;
  domain::UserId user;
  std::string email;
  std::string token;          // the access token to present
  std::string refresh_token;  // the session's refresh token
};

// A member of a new organization of its own.
boost::asio::awaitable<Seeded> seed_member(ConsoleBackend& b, MemberSpec spec);
// A member of an existing organization.
boost::asio::awaitable<Seeded> seed_member_in(ConsoleBackend& b, domain::OrgId org,
                                              MemberSpec spec);
// Runs one statement; throws when it fails.
boost::asio::awaitable<void> execute(ConsoleBackend& b, std::string sql);

struct Records {
  std::vector<app::AuditLogEntry> audit;
  std::vector<app::SecurityEvent> events;
};
// The organization's audit entries and security events, newest first.
boost::asio::awaitable<Records> records_of(ConsoleBackend& b, domain::OrgId org);

}  // namespace kestro::testing_support
