// API-key authentication through a real socket, against the PostgreSQL and Redis of scripts/test:
// credentials, key status and expiry, allow-lists behind proxies, the per-key limit, scopes, and
// the audit entry and security event each refusal leaves in the database.

#include "api/middleware/api_key_auth.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/middleware/shared_key_lookups.hpp"
#include "api/middleware/shared_verifies.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "infra/cache/rate_limiter.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "runtime/cpu_pool.hpp"
#include "runtime/wake_signal.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/log_capture.hpp"
#include "support/private_redis.hpp"
#include "support/test_env.hpp"

namespace kestro::api {
namespace api_key_auth_pgtest {
namespace {

namespace asio = boost::asio;
using domain::ApiKeyStatus;
using testing_support::Protocol;
using testing_support::TestRequest;
using testing_support::TestResponse;

// Accepted keys reach this route and get its 422 modality answer, so a 422 with kImagesBody is how
// the tests tell that the layer let a request through.
constexpr std::string_view kImages = "/v1/images/generations";
constexpr std::string_view kImagesBody =
    "Image generation no está soportado en esta versión. Use el endpoint de chat con modelos "
    "multimodales.";

// Whole seconds, so the instant survives the database's microseconds exactly.
const domain::Timestamp kNow{std::chrono::seconds(1'900'000'000)};

// Pins now() to kNow, so expiry boundaries and last_used_at stamps can be compared for equality.
class FixedClock final : public app::Clock {
 public:
  domain::Timestamp now() const override { return kNow; }
};

// A new organization id minus its first four characters, used wherever a unique string is needed:
// slugs, e-mail addresses, key prefixes, secrets and request ids.
std::string fresh_text() { return std::string(domain::OrgId::new_id().view().substr(4)); }

// Created and migrated on first use and then shared by every Env in the process that is not given
// its own database_url.
const std::string& database_url() {
  static const std::string url = testing_support::create_migrated_database();
  return url;
}

// The exact error body every refusal answers with.
std::string error_body(std::string_view type, std::string_view code, std::string_view message,
                       std::string_view request_id) {
  // Built by plain concatenation with no escaping, so it matches the server's body only for
  // arguments without quotes or backslashes, as every call here passes.
  return R"({"error":{"type":")" + std::string(type) + R"(","code":")" + std::string(code) +
         R"(","message":")" + std::string(message) + R"(","request_id":")" +
         std::string(request_id) + R"("}})";
}

// A test route behind the layer: checks the scopes named in "x-test-scopes" (comma-separated)
// on the matched template and answers the authenticated key's identity.
app::Awaitable<HttpResponse> probe(std::shared_ptr<const AppState> state, HttpRequest req) {
  // When the layer attached no key, its error is returned as the response itself.
  auto key = extract_authenticated_api_key(req);
  if (!key) co_return std::move(key.error());
  const std::string request_id = request_id_or_empty(req);
  // A missing header reads as empty, which requires no scope at all.
  const std::string wanted(req.headers().get("x-test-scopes").value_or(""));
  std::vector<std::string_view> required;
  // Splits on commas and skips the empty piece where a comma comes first: "a,,b" gives "a" and
  // "b", and a trailing comma adds nothing.
  for (std::string_view rest = wanted; !rest.empty();) {
    const auto comma = rest.find(',');
    if (comma != 0) required.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // The template, not the raw path, is passed to the scope check, so denials are recorded as
  // "/v1/test/scoped/{item_id}". The dereference relies on the router having attached MatchedPath.
  const std::string route = req.extensions().get<MatchedPath>()->route_template;
  auto checked = co_await require_api_key_scope(*state, request_id, route, *key, required);
  if (!checked) {
    co_return HttpResponse::from_plain(api_error_response(std::move(checked.error()), request_id));
  }
  // The key id, organization id and owner id, each followed by a space, then every scope followed
  // by ";". ApiKeyScope rebuilds this exact text to compare.
  std::string body =
      key->key_id.str() + " " + key->organization_id.str() + " " + key->owner_user_id.str() + " ";
  for (const auto& scope : *key->scopes) body += scope + ";";
  co_return HttpResponse::with_body(200, kPlainTextContentType, std::move(body));
}

enum class Routes {
  Real,   // the assembled router: the API-key group of /v1 behind the layer
  Probe,  // test routes behind the layer, among them the chat-completions template
};

// hops becomes the state's trusted_proxy_hops. bind "[::]:0" gives a dual-stack listener on a free
// port.
struct EnvOptions {
  Routes routes = Routes::Real;
  std::uint8_t hops = 1;
  std::string bind = "127.0.0.1:0";
  std::optional<std::string> database_url{};  // default: the migrated test database
  std::optional<std::string> redis_url{};     // default: the Redis of scripts/test
  bool memo = false;                          // remember verified secrets
  bool shared_lookups = false;                // concurrent lookups of a prefix share reads
  bool held_lookups = false;                  // lookups through a HeldLookupRepo
  // How long a request waits for a connection; a database that is down is waited out this long.
  std::chrono::milliseconds acquire_timeout{5'000};
};

// The Argon2 hasher, counting its verifies.
class CountingHasher final : public app::PasswordHasher {
 public:
  explicit CountingHasher(std::shared_ptr<const app::PasswordHasher> inner)
      : inner_(std::move(inner)) {}
  HashResult hash(std::string_view secret) const override { return inner_->hash(secret); }
  // Counts before delegating, so a verify that fails or errors is counted too.
  VerifyResult verify(std::string_view secret, std::string_view stored) const override {
    ++verifies_;
    return inner_->verify(secret, stored);
  }
  int verifies() const { return verifies_.load(); }

 private:
  std::shared_ptr<const app::PasswordHasher> inner_;
  // Mutable because verify is const. Atomic because the server side increments it while the test
  // thread reads it.
  mutable std::atomic<int> verifies_{0};
};

// The real repository, whose next prefix lookup, once asked for, holds its row after reading it
// until the test releases it: a read in flight that has already seen the stored key.
class HeldLookupRepo final : public app::ApiKeyRepo {
 public:
  // Wraps the real repository and forwards every call, holding only the one prefix lookup that
  // hold_next() arms.
  explicit HeldLookupRepo(std::shared_ptr<app::ApiKeyRepo> inner) : inner_(std::move(inner)) {}

  // Test thread: holds the next lookup; wait_until_held() returns once it has read its row.
  void hold_next() {
    // A fresh promise is needed each time, because a promise can be satisfied only once. It is
    // replaced before the flag is raised, so a lookup that sees the flag finds the new promise.
    held_ = std::promise<void>();
    hold_next_ = true;
  }
  // A promise's get_future may be called only once, so this can be called at most once per
  // hold_next().
  void wait_until_held() { held_.get_future().wait(); }
  // gate_ points into the held coroutine's frame, so this must be called after wait_until_held()
  // returns and before anything else resumes that lookup.
  void release() { gate_->set(); }
  int lookups() const { return lookups_.load(); }

  // Every call is counted and reads its row through the real repo. Only then is the flag checked,
  // so a held lookup has already seen the stored state of the key.
  app::Awaitable<FindResult> find_by_prefix(std::string prefix) override {
    ++lookups_;
    auto found = co_await inner_->find_by_prefix(std::move(prefix));
    // exchange(false) lets exactly one lookup take the hold per hold_next(), even when lookups run
    // at the same time.
    if (hold_next_.exchange(false)) {
      auto executor = co_await asio::this_coro::executor;
      // The gate lives on this coroutine's frame and is waited on by the coroutine itself, on the
      // server's executor.
      runtime::WakeSignal gate(executor);
      gate_ = &gate;
      // gate_ is stored before the promise is set; the test thread's wait on the future orders
      // that store before release() reads it.
      held_.set_value();
      co_await gate.wait();
    }
    co_return found;
  }
  // This and every remaining operation pass straight to the wrapped repository.
  app::Awaitable<FindResult> find_by_id(domain::ApiKeyId id) override {
    return inner_->find_by_id(std::move(id));
  }
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::ApiKeyId id) override {
    return inner_->find(std::move(organization_id), std::move(id));
  }
  app::Awaitable<ListResult> list_by_org(domain::OrgId organization_id,
                                         std::optional<domain::ApiKeyId> cursor,
                                         std::uint32_t limit) override {
    return inner_->list_by_org(std::move(organization_id), std::move(cursor), limit);
  }
  app::Awaitable<DoneResult> insert(domain::ApiKey key) override {
    return inner_->insert(std::move(key));
  }
  app::Awaitable<FindResult> update(domain::OrgId organization_id, domain::ApiKeyId id,
                                    app::ApiKeyPatch patch) override {
    return inner_->update(std::move(organization_id), std::move(id), std::move(patch));
  }
  app::Awaitable<FindResult> rotate(domain::OrgId organization_id, domain::ApiKeyId id,
                                    std::string prefix, std::string secret_hash,
                                    domain::Timestamp rotated_at) override {
    return inner_->rotate(std::move(organization_id), std::move(id), std::move(prefix),
                          std::move(secret_hash), rotated_at);
  }
  app::Awaitable<DoneResult> revoke(domain::OrgId organization_id, domain::ApiKeyId id) override {
    return inner_->revoke(std::move(organization_id), std::move(id));
  }
  app::Awaitable<DoneResult> touch_last_used(domain::ApiKeyId id, domain::Timestamp at) override {
    return inner_->touch_last_used(std::move(id), at);
  }

 private:
  std::shared_ptr<app::ApiKeyRepo> inner_;
  std::atomic<bool> hold_next_{false};
  std::promise<void> held_;
  runtime::WakeSignal* gate_ = nullptr;  // set before `held_`, read after it
  std::atomic<int> lookups_{0};
};

// Serves three test routes, including the real chat-completions template, so the limit tests can
// show that chat requests are not counted by the layer. route_layer puts the bearer middleware
// around these routes.
Handler probe_handler(std::shared_ptr<const AppState> state) {
  auto route = [state](HttpRequest req) { return probe(state, std::move(req)); };
  Router router;
  router.route("POST", "/v1/chat/completions", route);
  router.route("POST", "/v1/test/things/{thing_id}", route);
  router.route("POST", "/v1/test/scoped/{item_id}", route);
  router.route_layer(
      [state](Handler inner) { return bearer_api_key_middleware(state, std::move(inner)); });
  Handler handler = std::move(router).into_handler();
  // Each call wraps the handler built so far, so the last wrapper, assign_request_id, is the first
  // to see a request.
  handler = correlation_id(std::move(handler));
  handler = echo_request_id(std::move(handler));
  return assign_request_id(std::move(handler));
}

// One server with its own state. The state is filled in after the server exists, so the pool
// and the Redis client run on the server's own executor; no request arrives before that.
class Env {
 public:
  explicit Env(EnvOptions options) : state_(std::make_shared<AppState>()) {
    // The handler captures state_ while its fields are still empty; the constructor fills them in
    // below, before any test sends a request.
    Handler handler =
        options.routes == Routes::Real ? api_router(state_, CorsSettings{}) : probe_handler(state_);
    server_ = std::make_unique<testing_support::TestServer>(std::move(handler), 2, options.bind);
    const auto executor = server_->io_context().get_executor();

    infra::pg::PoolOptions pool_options;
    pool_options.url = options.database_url.value_or(database_url());
    // A small pool is enough: every suite runs its requests one at a time, except the 16-request
    // burst in ApiKeyMemo.
    pool_options.max_connections = 4;
    pool_options.acquire_timeout = options.acquire_timeout;
    pool_.emplace(executor, std::move(pool_options));
    auto redis = infra::redis::build_redis_client(
        executor, options.redis_url.value_or(testing_support::test_redis_url()));
    // LimiterDownRefusesKeysWithALimit builds an Env against a stopped Redis and still passes this
    // check, so building the client does not need a live server.
    if (!redis) throw std::runtime_error(redis.error().cause);

    state_->api_keys = std::make_shared<infra::PgApiKeyRepo>(*pool_);
    // The held wrapper replaces the repository in the state, so the middleware's lookups go
    // through it. seed_key and the stamp checks open their own PgApiKeyRepo and bypass it.
    if (options.held_lookups) {
      held_ = std::make_shared<HeldLookupRepo>(state_->api_keys);
      state_->api_keys = held_;
    }
    if (options.shared_lookups) {
      lookups_ = std::make_shared<SharedKeyLookups>();
      state_->api_key_lookups = lookups_;
    }
    state_->cpu_pool = std::make_shared<runtime::CpuPool>(2);
    state_->console_policy.trusted_proxy_hops = options.hops;
    state_->auth.clock = std::make_shared<FixedClock>();
    // The counting wrapper is the hasher the middleware uses, so verifies() sees each check.
    // seed_key hashes through hasher_ directly, so seeding costs no counted verify.
    state_->auth.api_key_hasher = counting_;
    // The memo and the shared verifies are switched on together; ApiKeyMemo relies on both.
    if (options.memo) {
      state_->api_key_memo = std::make_shared<VerifiedKeyMemo>();
      state_->api_key_verifies = std::make_shared<SharedVerifies>();
    }
    state_->auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(*pool_);
    state_->auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(*pool_);
    state_->auth.rate_limiter = std::make_shared<infra::RedisRateLimiter>(std::move(*redis));
  }

  // Every pool and Redis handle must go while the server's io_context still exists: the
  // handler inside the server holds the last reference to the state.
  ~Env() {
    pool_->close();
    pool_.reset();
    // held_ and lookups_ share ownership with the state, so they are dropped before state_, and
    // the last references go before the server and its io_context.
    held_.reset();
    lookups_.reset();
    state_.reset();
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  infra::pg::Pool& pool() { return *pool_; }
  const app::PasswordHasher& hasher() const { return *hasher_; }
  int verifies() const { return counting_->verifies(); }
  HeldLookupRepo& held() { return *held_; }
  const SharedKeyLookups& lookups() const { return *lookups_; }

  // Runs `op` on the server's executor and waits for it.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // Wrapping the result in std::optional gives the future a default-constructible value type for
    // any T.
    auto future =
        asio::co_spawn(server_->io_context(), into_optional(std::move(op)), asio::use_future);
    // get() blocks the calling thread until op finishes on the server's io_context, so run must be
    // called from a test thread, not from a handler. An exception thrown by op is rethrown here.
    return std::move(*future.get());
  }

 private:
  template <typename T>
  static asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<const app::PasswordHasher> hasher_ =
      std::make_shared<infra::Argon2PasswordHasher>(infra::kBackupCodeArgon2Params);
  std::shared_ptr<CountingHasher> counting_ = std::make_shared<CountingHasher>(hasher_);
  std::unique_ptr<testing_support::TestServer> server_;
  std::optional<infra::pg::Pool> pool_;
  std::shared_ptr<HeldLookupRepo> held_;
  std::shared_ptr<SharedKeyLookups> lookups_;
};

struct Owner {
  domain::OrgId org = domain::OrgId::new_id();
  domain::UserId user = domain::UserId::new_id();
};

// The organization comes first because the user row refers to it. The "k-" slug and the e-mail are
// built from fresh text so they stay unique across tests that share the database.
asio::awaitable<bool> insert_owner(infra::pg::Pool& pool, Owner owner) {
  constexpr infra::pg::Statement kOrg{
      .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, 'Key test org')"};
  constexpr infra::pg::Statement kUser{
      .sql =
          "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
          "VALUES ($1, $2, $3, 'Key owner', 'hash')"};
  auto org = co_await pool.execute(kOrg, owner.org, "k-" + fresh_text());
  // Stops at the first failed insert and reports false, which seed_key turns into a failed
  // expectation.
  if (!org) co_return false;
  auto user = co_await pool.execute(kUser, owner.user, owner.org, fresh_text() + "@example.test");
  co_return user.has_value();
}

struct KeySpec {
  // The default scope and a fresh secret make a key that the real /v1 routes accept as it stands.
  std::vector<std::string> scopes{"chat:write"};
  std::vector<std::string> ip_allowlist{};
  std::optional<std::int32_t> rate_limit_rpm{};
  ApiKeyStatus status = ApiKeyStatus::Active;
  std::optional<domain::Timestamp> expires_at{};
  std::string secret = "s3cr3t-" + fresh_text();
  std::optional<std::string> secret_hash{};  // instead of hashing `secret`
};

struct SeededKey {
  domain::ApiKey key;
  std::string token;  // "<prefix>.<secret>"
};

// Takes the key by value, so the coroutine frame owns it until the insert completes on the
// server's executor.
asio::awaitable<std::expected<void, app::RepositoryError>> insert_key(app::ApiKeyRepo& repo,
                                                                      domain::ApiKey key) {
  auto done = co_await repo.insert(std::move(key));
  co_return done;
}

// A fresh organization with its owner and one key as `spec` describes.
SeededKey seed_key(Env& env, KeySpec spec) {
  Owner owner;
  // EXPECT instead of ASSERT, because gtest's fatal assertions can be used only in functions
  // returning void.
  EXPECT_TRUE(env.run(insert_owner(env.pool(), owner)));
  std::string hash;
  if (spec.secret_hash) {
    hash = *spec.secret_hash;
  } else {
    auto hashed = env.hasher().hash(spec.secret);
    EXPECT_TRUE(hashed.has_value());
    // After a failed hash the key is still inserted with an empty hash; the failed expectation
    // above already marks the test.
    hash = hashed.value_or("");
  }
  // The prefix is "ak_" plus 12 unique characters, the shape the credential cases treat as well
  // formed.
  domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                     .organization_id = owner.org,
                     .owner_user_id = owner.user,
                     .label = "gateway test",
                     .prefix = "ak_" + fresh_text().substr(0, 12),
                     .secret_hash = std::move(hash),
                     .scopes = std::move(spec.scopes),
                     .allowed_modes = {domain::RoutingMode::Auto},
                     .ip_allowlist = std::move(spec.ip_allowlist),
                     .rate_limit_rpm = spec.rate_limit_rpm,
                     .status = spec.status,
                     .expires_at = spec.expires_at};
  infra::PgApiKeyRepo repo(env.pool());
  auto inserted = env.run(insert_key(repo, key));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful insert.
  EXPECT_TRUE(inserted.has_value()) << inserted.error().debug();
  // Only the first full stop separates prefix and secret, so a secret that itself holds a full
  // stop still round-trips.
  std::string token = key.prefix + "." + spec.secret;
  return {std::move(key), std::move(token)};
}

// What a refusal left in the database, found by its request id.
struct Records {
  struct Event {
    std::optional<std::string> organization_id, api_key_id;
    std::string event_kind, severity, decision, reason, route;
  };
  struct Audit {
    std::string organization_id, actor, actor_type, action, resource_type, resource_id, reason,
        route;
  };
  std::vector<Event> events;
  std::vector<Audit> audits;
};

asio::awaitable<Records> read_records(infra::pg::Pool& pool, std::string request_id) {
  // user_id and rule_id are selected only to check that a denial leaves them empty.
  constexpr infra::pg::Statement kEvents{
      .sql =
          "SELECT organization_id, api_key_id, event_kind, severity, decision, user_id, "
          "rule_id, metadata->>'reason' AS reason, metadata->>'route' AS route "
          "FROM kestro.security_events WHERE request_id = $1"};
  // previous_value is cast to text only to check that a denial has none; reason and route are read
  // out of new_value.
  constexpr infra::pg::Statement kAudits{
      .sql =
          "SELECT organization_id, actor_principal_id, actor_type, action, resource_type, "
          "resource_id, previous_value::text AS previous_value, new_value->>'reason' AS "
          "reason, new_value->>'route' AS route FROM kestro.audit_logs WHERE request_id = $1"};
  Records out;
  auto events = co_await pool.query(kEvents, request_id);
  EXPECT_TRUE(events.has_value());
  if (events) {
    for (const auto& row : *events) {
      // Each event row must carry no user and no rule; row.get must succeed, and the column must
      // hold SQL NULL.
      EXPECT_FALSE(row.get<std::optional<std::string>>("user_id").value());
      EXPECT_FALSE(row.get<std::optional<std::string>>("rule_id").value());
      out.events.push_back(
          {row.get<std::optional<std::string>>("organization_id").value(),
           row.get<std::optional<std::string>>("api_key_id").value(),
           row.get<std::string>("event_kind").value(), row.get<std::string>("severity").value(),
           row.get<std::string>("decision").value(), row.get<std::string>("reason").value(),
           row.get<std::string>("route").value()});
    }
  }
  auto audits = co_await pool.query(kAudits, request_id);
  EXPECT_TRUE(audits.has_value());
  if (audits) {
    for (const auto& row : *audits) {
      EXPECT_FALSE(row.get<std::optional<std::string>>("previous_value").value());
      out.audits.push_back(
          {row.get<std::string>("organization_id").value(),
           row.get<std::string>("actor_principal_id").value(),
           row.get<std::string>("actor_type").value(), row.get<std::string>("action").value(),
           row.get<std::string>("resource_type").value(),
           row.get<std::string>("resource_id").value(), row.get<std::string>("reason").value(),
           row.get<std::string>("route").value()});
    }
  }
  co_return out;
}

// The denial record of one request: a security event always, an audit entry only when the key
// was identified (`key` given).
void expect_recorded(Env& env, const std::string& request_id, std::string_view reason,
                     std::string_view route, const domain::ApiKey* key) {
  const Records records = env.run(read_records(env.pool(), request_id));
  ASSERT_EQ(records.events.size(), 1u);
  const auto& event = records.events.front();
  EXPECT_EQ(event.event_kind, "api_key.auth_denied");
  EXPECT_EQ(event.decision, "block");
  // scope_denied, unknown_prefix and secret_mismatch are medium; every other reason used here
  // (malformed, expired, disabled, revoked, ip_denied, rate_limited) is low.
  const bool medium =
      reason == "scope_denied" || reason == "unknown_prefix" || reason == "secret_mismatch";
  EXPECT_EQ(event.severity, medium ? "medium" : "low");
  EXPECT_EQ(event.reason, reason);
  EXPECT_EQ(event.route, route);
  // An unidentified key leaves the event without organization or key ids and leaves no audit
  // entry.
  if (!key) {
    EXPECT_FALSE(event.organization_id.has_value());
    EXPECT_FALSE(event.api_key_id.has_value());
    EXPECT_TRUE(records.audits.empty());
    return;
  }
  EXPECT_EQ(event.organization_id, key->organization_id.str());
  EXPECT_EQ(event.api_key_id, key->id.str());
  ASSERT_EQ(records.audits.size(), 1u);
  const auto& audit = records.audits.front();
  EXPECT_EQ(audit.organization_id, key->organization_id.str());
  // The audit's actor is the key itself, of type api_key, and the resource it was refused is the
  // route.
  EXPECT_EQ(audit.actor, key->id.str());
  EXPECT_EQ(audit.actor_type, "api_key");
  EXPECT_EQ(audit.action, "api_key.auth_denied");
  EXPECT_EQ(audit.resource_type, "http_route");
  EXPECT_EQ(audit.resource_id, route);
  EXPECT_EQ(audit.reason, reason);
  EXPECT_EQ(audit.route, route);
}

void expect_nothing_recorded(Env& env, const std::string& request_id) {
  const Records records = env.run(read_records(env.pool(), request_id));
  EXPECT_TRUE(records.events.empty());
  EXPECT_TRUE(records.audits.empty());
}

TestRequest post(std::string_view target, std::string request_id,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The request id goes last, after any headers the caller gave. The body is "{}", which the
  // routes reached here do not read.
  headers.emplace_back("x-request-id", std::move(request_id));
  return TestRequest{"POST", std::string(target), std::move(headers), "{}"};
}

TestResponse send(const Env& env, const TestRequest& req, Protocol protocol = Protocol::Http1) {
  // Each call opens a new connection in the chosen protocol, so requests share no connection
  // state.
  return testing_support::connect_client(protocol, env.port())->send(req);
}

std::string fresh_request_id() { return "apikey-" + fresh_text(); }

// --- Credentials ---------------------------------------------------------------------------

constexpr std::string_view kAuthn = "authentication_error";

struct CredentialCase {
  std::string name;
  // Authorization values; "{token}" and "{prefix}" stand for the seeded key's.
  std::vector<std::string> authorization;
  unsigned status;
  // An empty code means the request reached the images route and got its 422.
  std::string_view code;  // empty: the route answered (the key was accepted)
  std::string_view message;
  std::string_view reason;  // empty: nothing recorded
  // Set only where the secret was compared against a real key; those cases expect an audit entry
  // tied to the seeded key.
  bool key_known;
  // HTTP/2 refuses field values with blanks at either end before any layer sees them.
  bool http1_only = false;
};
// gtest prints a parameter through this; the case name keeps failure output short.
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

// The cases show that "Bearer" and "bearer" are accepted but "BEARER" counts as no credential. A
// well-formed prefix starts with "ak_" and is longer than two characters. "ak_nosuchkey" is well
// formed but stored nowhere, so it is recorded as unknown_prefix with no key. Only the first
// Authorization header is read.
const std::vector<CredentialCase> kCredentialCases = {
    {"NoHeader", {}, 401, "API_KEY_MISSING", "Falta credencial Bearer.", "", false},
    {"OtherScheme",
     {"Basic dXNlcjpwYXNz"},
     401,
     "API_KEY_MISSING",
     "Falta credencial Bearer.",
     "",
     false},
    {"SchemeAlone", {"Bearer"}, 401, "API_KEY_MISSING", "Falta credencial Bearer.", "", false},
    {"SchemeInCapitals",
     {"BEARER {token}"},
     401,
     "API_KEY_MISSING",
     "Falta credencial Bearer.",
     "",
     false},
    {"SchemeThenSpaces",
     {"Bearer    "},
     401,
     "API_KEY_MISSING",
     "Falta credencial Bearer.",
     "",
     false,
     true},
    {"NoFullStop",
     {"Bearer {prefix}"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "malformed",
     false},
    {"EmptySecret",
     {"Bearer {prefix}."},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "malformed",
     false},
    {"EmptyPrefix",
     {"Bearer .secret"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "malformed",
     false},
    {"PrefixNotAk",
     {"Bearer sk_live.secret"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "malformed",
     false},
    {"TwoCharacterPrefix",
     {"Bearer ak.secret"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "malformed",
     false},
    {"UnknownPrefix",
     {"Bearer ak_nosuchkey.secret"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "unknown_prefix",
     false},
    {"WrongSecret",
     {"Bearer {prefix}.not-the-secret"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "secret_mismatch",
     true},
    {"SecretWithExtraCharacter",
     {"Bearer {token}x"},
     401,
     "API_KEY_INVALID",
     "Credencial Bearer inválida.",
     "secret_mismatch",
     true},
    {"ValidKey", {"Bearer {token}"}, 422, "", "", "", false},
    {"LowerCaseScheme", {"bearer {token}"}, 422, "", "", "", false},
    {"SpacesAfterTokenTrimmed", {"Bearer {token}   "}, 422, "", "", "", false, true},
    {"OnlyTheFirstHeaderCounts",
     {"Basic dXNlcg==", "Bearer {token}"},
     401,
     "API_KEY_MISSING",
     "Falta credencial Bearer.",
     "",
     false},
};

// Every occurrence of each mark is replaced, "{token}" before "{prefix}", and a text with neither
// mark comes back unchanged.
std::string fill(std::string text, const SeededKey& key) {
  const std::pair<std::string_view, std::string_view> marks[] = {{"{token}", key.token},
                                                                 {"{prefix}", key.key.prefix}};
  for (const auto& [mark, value] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// One Env and one seeded key serve every parameter run and the TEST_F cases of this suite. They
// are static because SetUpTestSuite and TearDownTestSuite are static.
class ApiKeyCredentials : public testing::TestWithParam<std::tuple<CredentialCase, Protocol>> {
 protected:
  static void SetUpTestSuite() {
    env_ = new Env({});
    // A secret holding a full stop: everything after the first one is the secret.
    key_ = new SeededKey(seed_key(*env_, {.secret = "sec.ret-" + fresh_text()}));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete env_;
  }
  static Env* env_;
  static SeededKey* key_;
};
Env* ApiKeyCredentials::env_ = nullptr;
SeededKey* ApiKeyCredentials::key_ = nullptr;

TEST_P(ApiKeyCredentials, AnswerAndRecord) {
  const auto& [c, protocol] = GetParam();
  const std::string request_id = fresh_request_id();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& value : c.authorization)
    headers.emplace_back("Authorization", fill(value, *key_));
  const auto res = send(*env_, post(kImages, request_id, std::move(headers)), protocol);

  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.header("x-request-id"), request_id);
  // An accepted key is proved by the images route's own modality answer, not by any sign from the
  // layer.
  if (c.code.empty()) {
    EXPECT_EQ(res.body,
              error_body("validation_error", "UNSUPPORTED_MODALITY", kImagesBody, request_id));
  } else {
    EXPECT_EQ(res.body, error_body(kAuthn, c.code, c.message, request_id));
  }
  if (c.reason.empty()) {
    expect_nothing_recorded(*env_, request_id);
  } else {
    // Only cases that reached the secret check tie the record to the seeded key.
    expect_recorded(*env_, request_id, c.reason, kImages, c.key_known ? &key_->key : nullptr);
  }
}

// Every case runs over HTTP/1.1, and all but the http1_only ones over HTTP/2 as well: the 17 cases
// give 17 + 15 = 32 runs.
std::vector<std::tuple<CredentialCase, Protocol>> credential_runs() {
  std::vector<std::tuple<CredentialCase, Protocol>> runs;
  for (const auto& c : kCredentialCases) {
    runs.emplace_back(c, Protocol::Http1);
    if (!c.http1_only) runs.emplace_back(c, Protocol::Http2);
  }
  return runs;
}

// Test names join the case name and the protocol name, for example "ValidKey_" followed by the
// protocol's name.
INSTANTIATE_TEST_SUITE_P(All, ApiKeyCredentials, testing::ValuesIn(credential_runs()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" +
                                  std::string(
                                      testing_support::protocol_name(std::get<1>(info.param)));
                         });

// Each route of the group answers for itself once the key is accepted; the body is never read.
TEST_F(ApiKeyCredentials, AcceptedKeyReachesEveryModalityRoute) {
  const std::vector<std::pair<std::string_view, std::string_view>> routes = {
      {kImages, kImagesBody},
      {"/v1/audio/transcriptions", "Audio transcription no está soportado en esta versión."},
      {"/v1/audio/speech", "Text-to-speech no está soportado en esta versión."},
  };
  for (const auto& [route, message] : routes) {
    SCOPED_TRACE(route);
    const std::string request_id = fresh_request_id();
    TestRequest req = post(route, request_id, {{"Authorization", "Bearer " + key_->token}});
    // A body that is not JSON shows that the route answers without parsing the body.
    req.body = "not json at all";
    const auto res = send(*env_, req);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body,
              error_body("validation_error", "UNSUPPORTED_MODALITY", message, request_id));
  }
}

// Unknown /v1 paths ask for the key first and only then say the operation is not served; paths
// a normalising router would send to a modality route end here too.
TEST_F(ApiKeyCredentials, AcceptedKeyOnUnknownV1PathIsNotAvailable) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/v1"},
      {"DELETE", "/v1/models"},
      {"POST", "/v1/images%2Fgenerations"},
      {"POST", "/v1//images/generations"},
      {"POST", "/v1/images/generations/"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(method + " " + target);
    const std::string request_id = fresh_request_id();
    TestRequest req = post(target, request_id, {{"Authorization", "Bearer " + key_->token}});
    req.method = method;
    const auto res = send(*env_, req);
    // Each of these targets gets the not-available 500 once a key is accepted, including the
    // encoded slash, the doubled slash and the trailing slash.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, error_body("internal_error", "INTERNAL_ERROR",
                                   "Operación no disponible en esta revisión del servidor.",
                                   request_id));
    const TestRequest anonymous = post(target, fresh_request_id());
    // The same target without a key is refused with 401, so authentication runs before the route
    // is resolved.
    EXPECT_EQ(send(*env_, anonymous).status, 401);
  }
}

TEST_F(ApiKeyCredentials, AcceptedKeyGetsItsLastUseStamped) {
  SeededKey key = seed_key(*env_, {});
  // The key starts unstamped, so a stamp afterwards can only come from this request.
  ASSERT_FALSE(key.key.last_used_at.has_value());
  const auto res =
      send(*env_, post(kImages, fresh_request_id(), {{"Authorization", "Bearer " + key.token}}));
  EXPECT_EQ(res.status, 422);
  infra::PgApiKeyRepo repo(env_->pool());
  auto stored = env_->run(repo.find_by_id(key.key.id));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The stamp is the fixed clock's instant, stored and read back exactly because kNow is a whole
  // number of seconds.
  EXPECT_EQ((*stored)->last_used_at, kNow);
}

// A stored hash the hasher cannot read is a failure of the check, not a wrong secret.
TEST_F(ApiKeyCredentials, UnreadableStoredHashIsInternalError) {
  testing_support::LogCapture logs;
  SeededKey key = seed_key(*env_, {.secret_hash = "not-a-password-hash"});
  const std::string request_id = fresh_request_id();
  const auto res =
      send(*env_, post(kImages, request_id, {{"Authorization", "Bearer " + key.token}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, error_body("internal_error", "INTERNAL_ERROR", "Error interno.", request_id));
  // A hash that cannot be read is not a denial, so no security event or audit entry is written.
  expect_nothing_recorded(*env_, request_id);
  bool logged = false;
  for (const auto& e : logs.events()) {
    // The last matching log event decides, and it must be at ERROR level with a reason field.
    if (e.target == "auth.api_key" && e.message == "verify del secret falló (fail-closed)") {
      logged = e.level == "ERROR" && e.fields.contains("reason");
    }
  }
  EXPECT_TRUE(logged);
}

// --- Status and expiry -----------------------------------------------------------------------

struct StateCase {
  std::string name;
  ApiKeyStatus status;
  std::optional<std::chrono::seconds> expires_in;  // relative to the clock's now
  unsigned http_status;
  std::string_view code;  // empty: accepted
  std::string_view message;
  std::string_view reason;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// Expiry at exactly now already refuses (0 s gives 401, 1 s passes). A disabled key answers with
// the REVOKED code but is recorded as disabled. An Expired status refuses even with an expiry an
// hour away.
const std::vector<StateCase> kStateCases = {
    {"ActiveWithoutExpiry", ApiKeyStatus::Active, std::nullopt, 422, "", "", ""},
    {"ActiveExpiringNextSecond", ApiKeyStatus::Active, std::chrono::seconds(1), 422, "", "", ""},
    {"ActiveExpiringNow", ApiKeyStatus::Active, std::chrono::seconds(0), 401, "API_KEY_EXPIRED",
     "La API key expiró.", "expired"},
    {"ActiveExpiredYesterday", ApiKeyStatus::Active, std::chrono::seconds(-86400), 401,
     "API_KEY_EXPIRED", "La API key expiró.", "expired"},
    {"Disabled", ApiKeyStatus::Disabled, std::nullopt, 401, "API_KEY_REVOKED",
     "La API key fue revocada.", "disabled"},
    {"Revoked", ApiKeyStatus::Revoked, std::nullopt, 401, "API_KEY_REVOKED",
     "La API key fue revocada.", "revoked"},
    {"ExpiredStatusWithFutureExpiry", ApiKeyStatus::Expired, std::chrono::seconds(3600), 401,
     "API_KEY_EXPIRED", "La API key expiró.", "expired"},
};

class ApiKeyStatusAndExpiry : public testing::TestWithParam<StateCase> {
 protected:
  static void SetUpTestSuite() { env_ = new Env({}); }
  static void TearDownTestSuite() { delete env_; }
  static Env* env_;
};
Env* ApiKeyStatusAndExpiry::env_ = nullptr;

TEST_P(ApiKeyStatusAndExpiry, AnswerAndRecord) {
  const StateCase& c = GetParam();
  KeySpec spec{.status = c.status};
  // expires_in is relative to kNow, the instant the fixed clock reports, so boundaries such as 0 s
  // are exact.
  if (c.expires_in) spec.expires_at = kNow + *c.expires_in;
  const SeededKey key = seed_key(*env_, std::move(spec));
  const std::string request_id = fresh_request_id();
  const auto res =
      send(*env_, post(kImages, request_id, {{"Authorization", "Bearer " + key.token}}));
  EXPECT_EQ(res.status, c.http_status);
  if (c.code.empty()) {
    expect_nothing_recorded(*env_, request_id);
    return;
  }
  EXPECT_EQ(res.body, error_body(kAuthn, c.code, c.message, request_id));
  expect_recorded(*env_, request_id, c.reason, kImages, &key.key);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyStatusAndExpiry, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return info.param.name; });

// --- IP allow-lists --------------------------------------------------------------------------

enum class Listener { OneHop, TwoHops, DualStackNoHops };

struct AllowCase {
  std::string name;
  Listener listener;
  std::vector<std::string> allowlist;
  std::optional<std::string> forwarded_for;
  bool admitted;
};
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

// The test client always connects from 127.0.0.1.
const std::vector<AllowCase> kAllowCases = {
    {"EmptyListAdmitsAnyone", Listener::OneHop, {}, "6.6.6.6", true},
    {"PeerInTheList", Listener::OneHop, {"127.0.0.0/8"}, std::nullopt, true},
    {"PeerOutsideTheList", Listener::OneHop, {"10.0.0.0/8"}, std::nullopt, false},
    {"OneHopBelievesTheEntryItsProxyAppended",
     Listener::OneHop,
     {"10.0.0.0/8"},
     "6.6.6.6, 10.1.2.3",
     true},
    {"OneHopIgnoresWhatTheClientWrote",
     Listener::OneHop,
     {"10.0.0.0/8"},
     "10.1.2.3, 6.6.6.6",
     false},
    {"TwoHopsBelieveTheSecondFromTheRight",
     Listener::TwoHops,
     {"10.0.0.0/8"},
     "6.6.6.6, 10.1.2.3, 172.16.0.1",
     true},
    {"TwoHopsIgnoreWhatTheClientWrote",
     Listener::TwoHops,
     {"10.0.0.0/8"},
     "10.1.2.3, 6.6.6.6, 172.16.0.1",
     false},
    {"IPv6ClientInIPv6Network",
     Listener::OneHop,
     {"10.0.0.0/8", "2001:db8::/32"},
     "2001:db8::7",
     true},
    {"IPv6ClientOutsideIPv6Network", Listener::OneHop, {"2001:db8::/32"}, "2001:db9::7", false},
    {"EntryWithPortFallsBackToThePeer", Listener::OneHop, {"10.0.0.0/8"}, "10.1.2.3:443", false},
    {"MappedPeerMatchesIPv4Network",
     Listener::DualStackNoHops,
     {"127.0.0.0/8"},
     std::nullopt,
     true},
    {"NoHopsIgnoreTheHeader", Listener::DualStackNoHops, {"10.0.0.0/8"}, "10.1.2.3", false},
};

// One Env per listener kind, each with its own server, all sharing the migrated database.
class ApiKeyAllowList : public testing::TestWithParam<AllowCase> {
 protected:
  static void SetUpTestSuite() {
    one_hop_ = new Env({.hops = 1});
    two_hops_ = new Env({.hops = 2});
    dual_stack_ = new Env({.hops = 0, .bind = "[::]:0"});
  }
  static void TearDownTestSuite() {
    delete one_hop_;
    delete two_hops_;
    delete dual_stack_;
  }
  static Env& env(Listener l) {
    switch (l) {
      case Listener::OneHop: return *one_hop_;
      case Listener::TwoHops: return *two_hops_;
      case Listener::DualStackNoHops: return *dual_stack_;
    }
    // Each enumerator returns above; the abort gives the function an end that returns nothing.
    std::abort();
  }
  static Env* one_hop_;
  static Env* two_hops_;
  static Env* dual_stack_;
};
Env* ApiKeyAllowList::one_hop_ = nullptr;
Env* ApiKeyAllowList::two_hops_ = nullptr;
Env* ApiKeyAllowList::dual_stack_ = nullptr;

TEST_P(ApiKeyAllowList, AdmitsOnlyListedClients) {
  const AllowCase& c = GetParam();
  Env& e = env(c.listener);
  // The list is stored on the key itself, so each case seeds its own key.
  const SeededKey key = seed_key(e, {.ip_allowlist = c.allowlist});
  const std::string request_id = fresh_request_id();
  std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer " + key.token}};
  if (c.forwarded_for) headers.emplace_back("X-Forwarded-For", *c.forwarded_for);
  const auto res = send(e, post(kImages, request_id, std::move(headers)));
  if (c.admitted) {
    EXPECT_EQ(res.status, 422);
    expect_nothing_recorded(e, request_id);
    return;
  }
  // A refused origin is a 403 authorization error, unlike the 401s of the credential checks.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, error_body("authorization_error", "IP_DENIED", "Origen de red no permitido.",
                                 request_id));
  expect_recorded(e, request_id, "ip_denied", kImages, &key.key);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyAllowList, testing::ValuesIn(kAllowCases),
                         [](const auto& info) { return info.param.name; });

// --- Per-key limit ---------------------------------------------------------------------------

class ApiKeyLimit : public testing::Test {
 protected:
  // real_ serves the assembled router, and probe_ serves the test routes, including the chat
  // template and a route with a path parameter.
  static void SetUpTestSuite() {
    real_ = new Env({});
    probe_ = new Env({.routes = Routes::Probe});
  }
  static void TearDownTestSuite() {
    delete real_;
    delete probe_;
  }
  // A fresh request id by default; tests that read the records afterwards pass their own.
  static TestResponse call(Env& env, std::string_view route, const SeededKey& key,
                           std::string request_id = fresh_request_id()) {
    return send(env,
                post(route, std::move(request_id), {{"Authorization", "Bearer " + key.token}}));
  }
  static Env* real_;
  static Env* probe_;
};
Env* ApiKeyLimit::real_ = nullptr;
Env* ApiKeyLimit::probe_ = nullptr;

TEST_F(ApiKeyLimit, ThirdRequestOfTheWindowIsRefusedPerRoute) {
  // With a limit of 2 requests per minute, the first two calls pass and the third is refused.
  const SeededKey key = seed_key(*real_, {.rate_limit_rpm = 2});
  EXPECT_EQ(call(*real_, kImages, key).status, 422);
  EXPECT_EQ(call(*real_, kImages, key).status, 422);

  const std::string request_id = fresh_request_id();
  const auto refused = call(*real_, kImages, key, request_id);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, error_body("rate_limit_error", "RATE_LIMITED",
                                     "Demasiadas solicitudes. Reintentá más tarde.", request_id));
  const auto retry_after = refused.header("retry-after");
  ASSERT_TRUE(retry_after);
  int seconds = 0;
  // from_chars leaves seconds at 0 when the header is not a number, so the lower bound also
  // catches a non-numeric value.
  std::from_chars(retry_after->data(), retry_after->data() + retry_after->size(), seconds);
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, 60);
  expect_recorded(*real_, request_id, "rate_limited", kImages, &key.key);

  // Another route of the same key counts in a window of its own.
  EXPECT_EQ(call(*real_, "/v1/audio/speech", key).status, 422);
}

// An id in the path does not open a fresh window: the limit is counted on the route template.
TEST_F(ApiKeyLimit, PathParametersShareTheRoutesWindow) {
  // Three different path values share one window, because the window is counted on the route
  // template.
  const SeededKey key = seed_key(*probe_, {.rate_limit_rpm = 2});
  EXPECT_EQ(call(*probe_, "/v1/test/things/a", key).status, 200);
  EXPECT_EQ(call(*probe_, "/v1/test/things/b", key).status, 200);
  const std::string request_id = fresh_request_id();
  EXPECT_EQ(call(*probe_, "/v1/test/things/c", key, request_id).status, 429);
  // The record names the raw path "/v1/test/things/c", unlike the scope denial, which names the
  // template.
  expect_recorded(*probe_, request_id, "rate_limited", "/v1/test/things/c", &key.key);
}

// The chat pipeline limits the key itself; the layer must not count chat requests too.
TEST_F(ApiKeyLimit, ChatCompletionsIsNotLimitedHere) {
  const SeededKey key = seed_key(*probe_, {.rate_limit_rpm = 1});
  // With a limit of 1, three chat requests all pass through the layer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(*probe_, "/v1/chat/completions", key).status, 200);
}

TEST_F(ApiKeyLimit, KeyWithoutLimitIsNeverRefused) {
  const SeededKey key = seed_key(*real_, {});
  // Five calls in one window with no limit set all pass.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(*real_, kImages, key).status, 422);
}

TEST_F(ApiKeyLimit, LimiterDownRefusesKeysWithALimit) {
  testing_support::PrivateRedis redis;
  const std::string redis_url = redis.url();
  // Stopping the private server before building the Env leaves a URL with nothing answering on it.
  redis.stop();
  Env down({.redis_url = redis_url});
  testing_support::LogCapture logs;

  const SeededKey limited = seed_key(down, {.rate_limit_rpm = 100});
  const std::string request_id = fresh_request_id();
  const auto res = call(down, kImages, limited, request_id);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, error_body("rate_limit_error", "RATE_LIMITED",
                                 "Rate-limit temporalmente no disponible.", request_id));
  // The 503 carries no retry-after, unlike the 429 of an exhausted window.
  EXPECT_FALSE(res.header("retry-after").has_value());
  expect_recorded(down, request_id, "rate_limited", kImages, &limited.key);
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.target == "auth.api_key.rate_limit" &&
        e.message == "rate-limit de API key falló (fail-closed)") {
      // The log must name the key id and the route besides a reason, and must be at ERROR level.
      logged = e.level == "ERROR" && e.fields.contains("reason") &&
               e.fields.at("key_id") == limited.key.id.str() && e.fields.at("route") == kImages;
    }
  }
  EXPECT_TRUE(logged);

  // The limiter is never asked about a key without a limit.
  const SeededKey unlimited = seed_key(down, {});
  // The limiter is down, yet a key with no limit still passes, because it is never sent to the
  // limiter.
  EXPECT_EQ(call(down, kImages, unlimited).status, 422);
}

// --- Scopes ----------------------------------------------------------------------------------

struct ScopeCase {
  std::string name;
  std::vector<std::string> held;
  std::string required;  // comma-separated
  bool passes;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

// Scopes are compared exactly and case-sensitively, and every required scope must be held. An
// empty requirement passes even for a key with no scopes.
const std::vector<ScopeCase> kScopeCases = {
    {"HeldScopePasses", {"chat:write", "embeddings:write"}, "embeddings:write", true},
    {"MissingScopeRefused", {"chat:write"}, "embeddings:write", false},
    {"ComparisonIsCaseSensitive", {"chat:write"}, "Chat:write", false},
    {"EveryRequiredScopeIsNeeded",
     {"conversations:read"},
     "conversations:read,conversations:write",
     false},
    {"AllRequiredHeld",
     {"conversations:write", "conversations:read"},
     "conversations:read,conversations:write",
     true},
    {"NothingRequiredPasses", {}, "", true},
    {"KeyWithoutScopesRefused", {}, "chat:write", false},
};

class ApiKeyScope : public testing::TestWithParam<ScopeCase> {
 protected:
  // The probe routes are needed because only they let a request choose its required scopes through
  // "x-test-scopes".
  static void SetUpTestSuite() { env_ = new Env({.routes = Routes::Probe}); }
  static void TearDownTestSuite() { delete env_; }
  static Env* env_;
};
Env* ApiKeyScope::env_ = nullptr;

TEST_P(ApiKeyScope, RequiresEveryScopeExactly) {
  const ScopeCase& c = GetParam();
  // Each case seeds its own key with the scopes it holds.
  const SeededKey key = seed_key(*env_, {.scopes = c.held});
  const std::string request_id = fresh_request_id();
  const auto res =
      send(*env_, post("/v1/test/scoped/item_1", request_id,
                       {{"Authorization", "Bearer " + key.token}, {"x-test-scopes", c.required}}));
  if (c.passes) {
    EXPECT_EQ(res.status, 200);
    std::string scopes;
    for (const auto& s : c.held) scopes += s + ";";
    // The passing body is rebuilt in probe's format with the held scopes in stored order, so the
    // key's identity and its scopes reach the route intact.
    EXPECT_EQ(res.body, key.key.id.str() + " " + key.key.organization_id.str() + " " +
                            key.key.owner_user_id.str() + " " + scopes);
    expect_nothing_recorded(*env_, request_id);
    return;
  }
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, error_body("authorization_error", "SCOPE_DENIED",
                                 "Permisos insuficientes para esta operación.", request_id));
  // The scope denial names the route template, not the raw path.
  expect_recorded(*env_, request_id, "scope_denied", "/v1/test/scoped/{item_id}", &key.key);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyScope, testing::ValuesIn(kScopeCases),
                         [](const auto& info) { return info.param.name; });

// --- Key lookup failure ----------------------------------------------------------------------

TEST(ApiKeyLookup, DatabaseDownIsInternalErrorAndLogged) {
  // free_port gives a port with nothing listening, so every connection attempt fails.
  const std::string dead_url =
      "postgresql://postgres@127.0.0.1:" + std::to_string(testing_support::free_port()) + "/none";
  // The short acquire timeout bounds how long the request waits for a connection that cannot be
  // made.
  Env env({.database_url = dead_url, .acquire_timeout = std::chrono::milliseconds(300)});
  testing_support::LogCapture logs;
  const std::string request_id = fresh_request_id();
  const auto res =
      send(env, post(kImages, request_id, {{"Authorization", "Bearer ak_abc.secret"}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, error_body("internal_error", "INTERNAL_ERROR", "Error interno.", request_id));
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.target == "auth.api_key" && e.message == "find_by_prefix falló (fail-closed)") {
      logged = e.level == "ERROR" && e.fields.contains("reason");
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace api_key_auth_pgtest
}  // namespace kestro::api

namespace kestro::api {
namespace api_key_auth_pgtest {
namespace {

// The verified-secret memo: a remembered secret skips the verify, and nothing else is remembered.
class ApiKeyMemo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The memo, shared lookups and held lookups are all switched on, so each test sees the full
    // caching path.
    env_ = new Env({.memo = true, .shared_lookups = true, .held_lookups = true});
  }
  static void TearDownTestSuite() { delete env_; }

  // Sends `token` to a key-protected route; returns the status and the verifies it cost.
  static std::pair<int, int> call(const std::string& token) {
    // Returns the status and the verifies this one request cost, measured as the difference in the
    // counter.
    const int before = env_->verifies();
    const auto res =
        send(*env_, post(kImages, fresh_request_id(), {{"Authorization", "Bearer " + token}}));
    return {res.status, env_->verifies() - before};
  }
  // The assignment is spliced into the SQL text; every caller passes a literal, or a hash produced
  // by the hasher.
  static void set_column(const SeededKey& key, std::string_view assignment) {
    const std::string sql = "UPDATE kestro.api_keys SET " + std::string(assignment) + " WHERE id = $1";
    const infra::pg::Statement update{.sql = sql};
    // run blocks until the update is committed, so the next request sees the changed row.
    auto done = env_->run(execute(update, key.key.id.str()));
    ASSERT_TRUE(done);
  }
  // Takes the statement and the id by value, so both live in the coroutine frame while the query
  // runs on the server's executor.
  static asio::awaitable<bool> execute(infra::pg::Statement statement, std::string id) {
    auto done = co_await env_->pool().execute(statement, id);
    co_return done.has_value();
  }
  static Env* env_;
};
Env* ApiKeyMemo::env_ = nullptr;

TEST_F(ApiKeyMemo, RememberedSecretSkipsTheVerify) {
  const SeededKey key = seed_key(*env_, {});
  // The first request pays one verify; the next two find the memo and pay none.
  EXPECT_EQ(call(key.token), std::make_pair(422, 1));
  EXPECT_EQ(call(key.token), std::make_pair(422, 0));
  EXPECT_EQ(call(key.token), std::make_pair(422, 0));
}

// A burst of first requests with one secret costs one verify, not one each: those arriving
// while it runs share it, later ones find the memo.
TEST_F(ApiKeyMemo, ConcurrentFirstRequestsShareOneVerify) {
  const SeededKey key = seed_key(*env_, {});
  const int before = env_->verifies();
  std::vector<std::future<unsigned>> answers;
  // Sixteen requests from separate threads, all with the same secret and none made earlier.
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [&key] {
      return send(*env_, post(kImages, fresh_request_id(),
                              {{"Authorization", "Bearer " + key.token}}))
          .status;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 422U);
  // The whole burst costs exactly one verify.
  EXPECT_EQ(env_->verifies() - before, 1);
}

TEST_F(ApiKeyMemo, WrongSecretForARememberedKeyPaysTheVerifyEveryTime) {
  const SeededKey key = seed_key(*env_, {});
  ASSERT_EQ(call(key.token).first, 422);
  const std::string wrong = key.key.prefix + ".not-the-secret";
  // A wrong secret is not remembered, so each attempt pays a verify and fails. The good secret is
  // still answered from the memo afterwards.
  EXPECT_EQ(call(wrong), std::make_pair(401, 1));
  EXPECT_EQ(call(wrong), std::make_pair(401, 1));
  EXPECT_EQ(call(key.token), std::make_pair(422, 0));
}

// The row is read on every request: a change acts at once, memo entry or not.
TEST_F(ApiKeyMemo, StatusAndExpiryActOnTheNextRequest) {
  const std::pair<std::string_view, std::string_view> changes[] = {
      {"status = 'revoked'", "API_KEY_REVOKED"},
      {"status = 'disabled'", "API_KEY_REVOKED"},
      {"expires_at = '2000-01-01T00:00:00Z'", "API_KEY_EXPIRED"},
  };
  for (const auto& [assignment, code] : changes) {
    SCOPED_TRACE(assignment);
    const SeededKey key = seed_key(*env_, {});
    // The first call fills the memo, so the refusal after the change shows that the memo did not
    // hide it.
    ASSERT_EQ(call(key.token).first, 422);
    set_column(key, assignment);
    const auto res = send(*env_, post(kImages, fresh_request_id(),
                                      {{"Authorization", "Bearer " + key.token}}));
    EXPECT_EQ(res.status, 401);
    // Only the error code is checked here; the reason and the record are covered by the status and
    // expiry cases.
    EXPECT_NE(res.body.find(code), std::string::npos) << res.body;
  }
}

// Stamps of one key within a second are written once: the second request of the same second
// leaves a cleared stamp alone, while the first of another key still writes its own.
TEST_F(ApiKeyMemo, LastUseStampsOfAKeyAreCoalescedWithinASecond) {
  const SeededKey key = seed_key(*env_, {});
  const SeededKey other = seed_key(*env_, {});
  ASSERT_EQ(call(key.token).first, 422);
  // The fixed clock keeps every request in the same second, so the next call of this key must not
  // write its stamp again.
  set_column(key, "last_used_at = NULL");
  ASSERT_EQ(call(key.token).first, 422);
  // Another key's first request in that second still writes its own stamp.
  ASSERT_EQ(call(other.token).first, 422);
  infra::PgApiKeyRepo repo(env_->pool());
  auto stored = env_->run(repo.find_by_id(key.key.id));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_FALSE((*stored)->last_used_at.has_value());
  auto stamped = env_->run(repo.find_by_id(other.key.id));
  ASSERT_TRUE(stamped.has_value() && stamped->has_value());
  EXPECT_EQ((*stamped)->last_used_at, kNow);
}

TEST_F(ApiKeyMemo, RotatedKeyRefusesTheOldSecret) {
  const SeededKey key = seed_key(*env_, {});
  ASSERT_EQ(call(key.token).first, 422);
  const std::string new_secret = "rotated-" + fresh_text();
  auto hashed = env_->hasher().hash(new_secret);
  ASSERT_TRUE(hashed);
  // The new hash is placed as a SQL literal; it is written directly to the row, bypassing any
  // rotate call.
  const std::string assignment = "secret_hash = '" + *hashed + "'";
  set_column(key, assignment);
  // The old secret is no longer accepted from the memo: it costs a verify against the new hash and
  // is refused.
  EXPECT_EQ(call(key.token), std::make_pair(401, 1));
  EXPECT_EQ(call(key.key.prefix + "." + new_secret), std::make_pair(422, 1));
  // The new secret pays one verify the first time and then comes from the memo.
  EXPECT_EQ(call(key.key.prefix + "." + new_secret), std::make_pair(422, 0));
}

// Lookups of one prefix are shared, but a request that arrives while a lookup is in flight is
// answered by the next lookup: a key revoked after that first read had seen it active, and
// before the second request arrived, refuses the second request.
TEST_F(ApiKeyMemo, ARequestArrivingDuringALookupWaitsForTheNextOne) {
  const SeededKey key = seed_key(*env_, {});
  ASSERT_EQ(call(key.token).first, 422);
  const int lookups_before = env_->held().lookups();
  const auto send_key = [&key] {
    return send(*env_, post(kImages, fresh_request_id(), {{"Authorization", "Bearer " + key.token}}));
  };
  // Arms the hold before the first request, so that request's lookup is the one held.
  env_->held().hold_next();
  auto first = std::async(std::launch::async, send_key);
  env_->held().wait_until_held();  // the first lookup has read the key, still active
  auto second = std::async(std::launch::async, send_key);
  // Wait (no deadline asserted) until the second request waits for the next lookup.
  while (env_->lookups().waiting() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Revoked while the first lookup holds a row that still reads active, and while the second
  // request waits for the next lookup.
  set_column(key, "status = 'revoked'");
  // Letting the held lookup finish; the second request must then be answered by a lookup started
  // after the revocation.
  env_->held().release();

  EXPECT_EQ(first.get().status, 422);  // answered from the read it started before the change
  const auto refused = second.get();
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("API_KEY_REVOKED"), std::string::npos) << refused.body;
  // Exactly two lookups: the held one and the one that served the second request.
  EXPECT_EQ(env_->held().lookups() - lookups_before, 2);
  // Nothing is left waiting once both requests have been answered.
  EXPECT_EQ(env_->lookups().waiting(), 0u);
}

}  // namespace
}  // namespace api_key_auth_pgtest
}  // namespace kestro::api
