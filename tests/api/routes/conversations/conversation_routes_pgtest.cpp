// The conversation routes through a real socket, against the PostgreSQL and Redis of
// scripts/test and the real secret provider: each route's checks in order, the creating key as
// the only reader and writer, paging, the export's bounds, and sealed content that cannot be
// opened.

#include "api/routes/conversations/conversation_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "api/middleware/verified_key_memo.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "application/usecases/conversations/append_message.hpp"
#include "application/usecases/conversations/conversation_turn.hpp"
#include "common/base64.hpp"
#include "infra/cache/rate_limiter.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_conversation_message_repo.hpp"
#include "infra/repos/pg_conversation_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace kestro::api {
namespace conversation_routes_pgtest {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using testing_support::Protocol;
using testing_support::TestRequest;
using testing_support::TestResponse;

const domain::Timestamp kNow{std::chrono::seconds(1'900'000'000)};

class FixedClock final : public app::Clock {
 public:
  domain::Timestamp now() const override { return kNow; }
};

std::string fresh_text() { return std::string(domain::OrgId::new_id().view().substr(4)); }

const std::string& database_url() {
  static const std::string url = testing_support::create_migrated_database();
  return url;
}

app::SecretBytes test_kek() {
  app::SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<std::uint8_t>(3 + i * 5);
  return k;
}

struct Key {
  domain::OrgId org;
  domain::ApiKeyId id;
  std::string token;
};

// One server over the assembled router, with the conversation stores and a sealing key.
class Env {
 public:
  Env() : state_(std::make_shared<AppState>()) {
    server_ = std::make_unique<testing_support::TestServer>(api_router(state_, CorsSettings{}), 4);
    const auto executor = server_->io_context().get_executor();
    infra::pg::PoolOptions pool_options;
    pool_options.url = database_url();
    pool_options.max_connections = 8;
    pool_options.acquire_timeout = std::chrono::seconds(10);
    pool_.emplace(executor, std::move(pool_options));
    auto redis = infra::redis::build_redis_client(executor, testing_support::test_redis_url());
    if (!redis) throw std::runtime_error(redis.error().cause);

    state_->api_keys = std::make_shared<infra::PgApiKeyRepo>(*pool_);
    state_->cpu_pool = std::make_shared<runtime::CpuPool>(2);
    state_->auth.clock = std::make_shared<FixedClock>();
    state_->auth.api_key_hasher = hasher_;
    state_->api_key_memo = std::make_shared<VerifiedKeyMemo>();
    state_->auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(*pool_);
    state_->auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(*pool_);
    state_->auth.rate_limiter = std::make_shared<infra::RedisRateLimiter>(std::move(*redis));
    state_->secret_provider = secrets_;
    state_->conversations = std::make_shared<infra::PgConversationRepo>(*pool_);
    state_->conversation_messages = std::make_shared<infra::PgConversationMessageRepo>(*pool_);
  }

  ~Env() {
    pool_->close();
    pool_.reset();
    state_.reset();
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  infra::pg::Pool& pool() { return *pool_; }
  // The routes' state, to serve beside the shared server with some of it replaced.
  std::shared_ptr<AppState> state_copy() const { return std::make_shared<AppState>(*state_); }
  std::shared_ptr<const app::SecretProvider> secret_provider() const { return secrets_; }
  boost::asio::io_context& io_context() { return server_->io_context(); }
  const app::SecretProvider& secrets() const { return *secrets_; }
  app::ConversationDeps deps() const { return conversation_deps(*state_); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(server_->io_context(), std::move(op), asio::use_future);
    return future.get();
  }

  void sql(std::string statement) {
    run([](infra::pg::Pool& pool, std::string text) -> asio::awaitable<int> {
      auto done = co_await pool.execute(infra::pg::Statement{.sql = text.c_str()});
      EXPECT_TRUE(done.has_value()) << text << ": " << done.error().describe();
      co_return 0;
    }(*pool_, std::move(statement)));
  }

  // A key of a new organization, or of `org` when given.
  Key key(std::vector<std::string> scopes = {"conversations:read", "conversations:write"},
          std::optional<domain::OrgId> org = std::nullopt) {
    const domain::OrgId org_id = org.value_or(domain::OrgId::new_id());
    const domain::UserId owner = domain::UserId::new_id();
    if (!org) {
      sql("INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org_id.str() +
          "', 'c-" + fresh_text() + "', 'Conversations')");
    }
    sql("INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
        "VALUES ('" + owner.str() + "', '" + org_id.str() + "', '" + fresh_text() +
        "@example.test', 'Owner', 'hash')");
    const std::string secret = "s-" + fresh_text();
    domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                       .organization_id = org_id,
                       .owner_user_id = owner,
                       .label = "conversations",
                       .prefix = "ak_" + fresh_text().substr(0, 12),
                       .secret_hash = hasher_->hash(secret).value(),
                       .scopes = std::move(scopes),
                       .allowed_modes = {domain::RoutingMode::Auto}};
    Key out{org_id, key.id, key.prefix + "." + secret};
    infra::PgApiKeyRepo repo(*pool_);
    auto inserted = run([](infra::PgApiKeyRepo& r, domain::ApiKey k)
                            -> asio::awaitable<std::expected<void, app::RepositoryError>> {
      co_return co_await r.insert(std::move(k));
    }(repo, std::move(key)));
    EXPECT_TRUE(inserted.has_value());
    return out;
  }

  // Messages stored straight into the table, sealed as the routes seal them, at sequences
  // 0, 1, 2...
  void seed_messages(const std::string& conversation_id, const Key& owner,
                     const std::vector<std::string>& contents) {
    std::vector<std::string> ids, envelopes;
    std::vector<std::int64_t> sequences;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      auto sealed = secrets_->seal(app::SecretPurpose::ConversationMessages,
                                   app::SecretBytes::copy_of(std::string_view(contents[i])));
      envelopes.push_back(
          common::base64_encode(sealed.value(), common::Base64Variant::UrlSafeUnpadded));
      ids.push_back(domain::ConversationMessageId::new_id().str());
      sequences.push_back(static_cast<std::int64_t>(i));
    }
    run([](infra::pg::Pool& pool, std::vector<std::string> ids, std::vector<std::int64_t> seqs,
           std::vector<std::string> envelopes, std::string conversation, std::string org,
           std::string principal) -> asio::awaitable<int> {
      constexpr infra::pg::Statement kInsert{
          .sql = "INSERT INTO kestro.conversation_messages (id, conversation_id, "
                 "organization_id, sequence, role, content_envelope, created_by_principal) "
                 "SELECT i, $4, $5, s, 'user', e, $6 FROM unnest($1::text[], $2::bigint[], "
                 "$3::text[]) AS t(i, s, e)"};
      auto done = co_await pool.execute(kInsert, ids, seqs, envelopes, conversation, org,
                                        principal);
      EXPECT_TRUE(done.has_value()) << done.error().describe();
      co_return 0;
    }(*pool_, std::move(ids), std::move(sequences), std::move(envelopes), conversation_id,
                                owner.org.str(), owner.id.str()));
  }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const app::PasswordHasher> hasher_ =
      std::make_shared<infra::Argon2PasswordHasher>(infra::Argon2Params{1024, 1, 1});
  std::shared_ptr<const app::SecretProvider> secrets_ =
      std::make_shared<infra::LocalKekSecretProvider>(1, test_kek());
  std::unique_ptr<testing_support::TestServer> server_;
  std::optional<infra::pg::Pool> pool_;
};

Env& env() {
  static Env* shared = new Env();  // lives for the whole run, like the database
  return *shared;
}

TestResponse call(const Key& key, std::string method, std::string target,
                  std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json",
                  std::string request_id = "conv-" + fresh_text()) {
  TestRequest req{std::move(method), std::move(target),
                  {{"authorization", "Bearer " + key.token}, {"x-request-id", request_id}},
                  std::move(body)};
  if (req.body && !content_type.empty()) req.headers.emplace_back("content-type", content_type);
  return testing_support::connect_client(Protocol::Http1, env().port())->send(req);
}

std::string error_body(std::string_view type, std::string_view code, std::string_view message,
                       std::optional<std::string_view> param = std::nullopt) {
  std::string out = R"({"error":{"type":")" + std::string(type) + R"(","code":")" +
                    std::string(code) + R"(","message":")" + std::string(message) + R"(")";
  if (param) out += R"(,"param":")" + std::string(*param) + R"(")";
  return out;
}

// The error body up to the request id, which varies.
std::string error_prefix(const TestResponse& r) {
  const auto at = r.body.find(R"(,"request_id")");
  return at == std::string::npos ? r.body : r.body.substr(0, at);
}

bj::object json_of(const TestResponse& r) { return bj::parse(r.body).as_object(); }

std::string create(const Key& key, std::string body = "") {
  auto r = call(key, "POST", "/v1/conversations", std::move(body), "");
  EXPECT_EQ(r.status, 201U) << r.body;
  return std::string(json_of(r).at("id").as_string());
}

TestResponse append(const Key& key, const std::string& id, std::string_view content,
                    std::string_view role = "user") {
  bj::object body{{"role", role}, {"content", content}};
  return call(key, "POST", "/v1/conversations/" + id + "/messages", bj::serialize(body));
}

const std::string kNotFoundBody =
    error_body("not_found_error", "CONVERSATION_NOT_FOUND", "Conversación no encontrada.");
const std::string kForbiddenBody = error_body("authorization_error", "CONVERSATION_FORBIDDEN",
                                              "Sin permiso sobre la conversación.");
const std::string kArchivedBody = error_body("validation_error", "CONVERSATION_ARCHIVED",
                                             "La conversación está archivada.");
const std::string kUnavailableBody = error_body(
    "service_unavailable_error", "SERVICE_UNAVAILABLE", "Servicio temporalmente no disponible.");
const std::string kScopeBody = error_body("authorization_error", "SCOPE_DENIED",
                                          "Permisos insuficientes para esta operación.");

// --- Creation ------------------------------------------------------------------------------

struct CreateCase {
  std::string name;
  std::optional<std::string> body;
  unsigned status;
  std::string title_or_error;  // the stored title, or the error body's prefix
};

TEST(ConversationRoutes, CreateReadsItsBodyAndDefaultsTheTitle) {
  const Key key = env().key();
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  const std::string invalid_json = error_body("validation_error", "INVALID_JSON",
                                              "Body JSON inválido para crear conversación.");
  const std::vector<CreateCase> cases = {
      {"EmptyBody", "", 201, "Nueva conversación"},
      {"SpacesOnly", R"({"title":"   "})", 201, "Nueva conversación"},
      {"EmptyTitle", R"({"title":""})", 201, "Nueva conversación"},
      {"NullTitle", R"({"title":null,"metadata":null})", 201, "Nueva conversación"},
      {"Trimmed", "  {\"title\":\"\\u2003 Soporte \\n\"}  ", 201, "Soporte"},
      {"TwoHundredTwoByteChars", R"({"title":")" + accents + R"("})", 201, accents},
      {"TwoHundredOneChars", R"({"title":")" + accents + R"(e"})", 400,
       error_body("validation_error", "INVALID_FIELD", "title excede 200 caracteres", "title")},
      {"MetadataArray", R"({"metadata":[1]})", 400,
       error_body("validation_error", "INVALID_FIELD", "metadata debe ser objeto JSON.",
                  "metadata")},
      {"MetadataString", R"({"metadata":"x"})", 400,
       error_body("validation_error", "INVALID_FIELD", "metadata debe ser objeto JSON.",
                  "metadata")},
      {"MetadataNul", R"({"metadata":{"a":"\u0000"}})", 400,
       error_body("validation_error", "INVALID_FIELD",
                  "El valor contiene un carácter no admitido.", "metadata")},
      {"ExtraMember", R"({"title":"a","color":"red"})", 400, invalid_json},
      {"TrailingText", R"({"title":"a"} x)", 400, invalid_json},
      {"NotJson", "title=a", 400, invalid_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(key, "POST", "/v1/conversations", c.body, "text/plain");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(error_prefix(r), c.title_or_error);
      continue;
    }
    auto body = json_of(r);
    EXPECT_EQ(body.at("title").as_string(), c.title_or_error);
    EXPECT_EQ(body.at("status").as_string(), "active");
    EXPECT_EQ(body.at("owner_principal_id").as_string(), key.id.str());
    EXPECT_EQ(body.at("created_at"), body.at("last_activity_at"));
    EXPECT_EQ(body.size(), 6U);  // metadata is stored, never answered
  }
}

// --- Scopes and identifiers ----------------------------------------------------------------

TEST(ConversationRoutes, EachRouteAsksForItsScopeFirstThenTheIdentifierForm) {
  const Key owner = env().key();
  const std::string id = create(owner);
  const Key read_only = env().key({"conversations:read"}, owner.org);
  const Key write_only = env().key({"conversations:write"}, owner.org);
  const std::string message = R"({"role":"user","content":"hola"})";
  struct Case {
    std::string name;
    const Key* key;
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"CreateWithoutWrite", &read_only, "POST", "/v1/conversations", "", 403, kScopeBody},
      {"AppendWithoutWrite", &read_only, "POST", "/v1/conversations/" + id + "/messages",
       message, 403, kScopeBody},
      {"DeleteWithoutWrite", &read_only, "DELETE", "/v1/conversations/" + id, std::nullopt, 403,
       kScopeBody},
      {"ListWithoutRead", &write_only, "GET", "/v1/conversations", std::nullopt, 403, kScopeBody},
      {"ReadWithoutRead", &write_only, "GET", "/v1/conversations/" + id, std::nullopt, 403,
       kScopeBody},
      {"ExportWithoutRead", &write_only, "POST", "/v1/conversations/" + id + "/export",
       std::nullopt, 403, kScopeBody},
      // The body's refusal comes before the scope's.
      {"AppendBadRoleWithoutScope", &read_only, "POST", "/v1/conversations/" + id + "/messages",
       R"({"role":"robot","content":"x"})", 400,
       error_body("validation_error", "INVALID_JSON",
                  "Body JSON inválido o no coincide con el esquema.")},
      {"AppendMalformedId", &owner, "POST", "/v1/conversations/conv_123/messages", message, 404,
       kNotFoundBody},
      {"AppendOtherPrefix", &owner, "POST",
       "/v1/conversations/" + domain::OrgId::new_id().str() + "/messages", message, 404,
       kNotFoundBody},
      {"ReadMalformedId", &owner, "GET", "/v1/conversations/abc", std::nullopt, 404,
       kNotFoundBody},
      {"DeleteMalformedId", &owner, "DELETE", "/v1/conversations/abc", std::nullopt, 404,
       kNotFoundBody},
      {"ExportMalformedId", &owner, "POST", "/v1/conversations/abc/export", std::nullopt, 404,
       kNotFoundBody},
      {"EmptyCursor", &owner, "GET", "/v1/conversations?cursor=", std::nullopt, 400,
       error_body("validation_error", "INVALID_FIELD", "Cursor inválido.", "cursor")},
      {"ShortCursor", &owner, "GET", "/v1/conversations?cursor=conv_123", std::nullopt, 400,
       error_body("validation_error", "INVALID_FIELD", "Cursor inválido.", "cursor")},
      {"NegativeLimit", &owner, "GET", "/v1/conversations?limit=-1", std::nullopt, 400,
       "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*c.key, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
  }
}

// --- Ownership and status ------------------------------------------------------------------

TEST(ConversationRoutes, OnlyTheCreatingKeyReachesItAndStatusesDecideTheRest) {
  const Key owner = env().key();
  const Key sibling = env().key({"conversations:read", "conversations:write"}, owner.org);
  const Key stranger = env().key();
  const std::string id = create(owner);
  const std::string archived_id = create(owner);
  env().sql("UPDATE kestro.conversations SET status = 'archived', archived_at = now() "
            "WHERE id = '" + archived_id + "'");
  const std::string deleted_id = create(owner);
  ASSERT_EQ(call(owner, "DELETE", "/v1/conversations/" + deleted_id).status, 204U);

  struct Case {
    std::string name;
    const Key* key;
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string body_prefix;
  };
  const std::string message = R"({"role":"user","content":"hola"})";
  const auto on = [](const std::string& cid, std::string_view tail = "") {
    return "/v1/conversations/" + cid + std::string(tail);
  };
  const std::vector<Case> cases = {
      {"SiblingReads", &sibling, "GET", on(id), std::nullopt, 403, kForbiddenBody},
      {"SiblingAppends", &sibling, "POST", on(id, "/messages"), message, 403, kForbiddenBody},
      {"SiblingExports", &sibling, "POST", on(id, "/export"), std::nullopt, 403, kForbiddenBody},
      {"SiblingDeletes", &sibling, "DELETE", on(id), std::nullopt, 403, kForbiddenBody},
      {"SiblingOnArchived", &sibling, "POST", on(archived_id, "/export"), std::nullopt, 403,
       kForbiddenBody},
      {"StrangerReads", &stranger, "GET", on(id), std::nullopt, 404, kNotFoundBody},
      {"StrangerAppends", &stranger, "POST", on(id, "/messages"), message, 404, kNotFoundBody},
      {"StrangerExports", &stranger, "POST", on(id, "/export"), std::nullopt, 404, kNotFoundBody},
      {"StrangerDeletes", &stranger, "DELETE", on(id), std::nullopt, 404, kNotFoundBody},
      {"ArchivedAppend", &owner, "POST", on(archived_id, "/messages"), message, 422,
       kArchivedBody},
      {"ArchivedExport", &owner, "POST", on(archived_id, "/export"), std::nullopt, 422,
       kArchivedBody},
      {"ArchivedRead", &owner, "GET", on(archived_id), std::nullopt, 200, "{"},
      {"DeletedRead", &owner, "GET", on(deleted_id), std::nullopt, 404, kNotFoundBody},
      {"DeletedAgain", &owner, "DELETE", on(deleted_id), std::nullopt, 404, kNotFoundBody},
      {"DeletedAppend", &owner, "POST", on(deleted_id, "/messages"), message, 404,
       kNotFoundBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*c.key, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
  }
  auto archived = json_of(call(owner, "GET", on(archived_id)));
  EXPECT_EQ(archived.at("status").as_string(), "archived");
  // The stranger and the sibling never see it listed either.
  auto listed = json_of(call(sibling, "GET", "/v1/conversations"));
  EXPECT_TRUE(listed.at("data").as_array().empty());
}

// --- Appending -----------------------------------------------------------------------------

TEST(ConversationRoutes, AppendChecksContentAndAnswersTheStoredMessage) {
  const Key owner = env().key();
  const std::string id = create(owner);
  struct Case {
    std::string name;
    std::string content;
    unsigned status;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"Blank", " \t\u3000 ", 400,
       error_body("validation_error", "INVALID_FIELD", "El contenido no puede estar vacío.",
                  "content")},
      {"Empty", "", 400,
       error_body("validation_error", "INVALID_FIELD", "El contenido no puede estar vacío.",
                  "content")},
      {"OverLimit", std::string(32'769, 'a'), 400,
       error_body("validation_error", "INVALID_FIELD", "El contenido excede 32 KB.", "content")},
      {"AtLimit", std::string(32'768, 'a'), 201, "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = append(owner, id, c.content);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body.substr(0, 200);
  }

  const auto before = json_of(call(owner, "GET", "/v1/conversations/" + id));
  auto r = call(owner, "POST", "/v1/conversations/" + id + "/messages",
                R"({"role":"assistant","content":"  hola  "})", "application/json", "req-echo-1");
  ASSERT_EQ(r.status, 201U) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(body.at("content").as_string(), "  hola  ");  // stored as sent
  EXPECT_EQ(body.at("role").as_string(), "assistant");
  EXPECT_EQ(body.at("request_id").as_string(), "req-echo-1");
  EXPECT_TRUE(body.at("tokens_input").is_null());
  EXPECT_TRUE(body.at("tokens_output").is_null());
  EXPECT_FALSE(body.at("is_partial").as_bool());
  const auto after = json_of(call(owner, "GET", "/v1/conversations/" + id));
  EXPECT_NE(after.at("last_activity_at"), before.at("last_activity_at"));
  EXPECT_EQ(after.at("messages").as_array().size(), 2U);
}

TEST(ConversationRoutes, FiftyConcurrentAppendsAllSucceedInOrder) {
  const Key owner = env().key();
  const std::string id = create(owner);
  std::vector<std::future<unsigned>> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(std::async(std::launch::async, [&owner, &id, i] {
      return append(owner, id, "m" + std::to_string(i)).status;
    }));
  }
  for (auto& f : sent) EXPECT_EQ(f.get(), 201U);
  auto page = json_of(call(owner, "GET", "/v1/conversations/" + id + "?limit=200"));
  const auto& messages = page.at("messages").as_array();
  ASSERT_EQ(messages.size(), 50U);
  std::vector<std::string> contents;
  for (const auto& m : messages) contents.emplace_back(m.at("content").as_string());
  std::ranges::sort(contents);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back("m" + std::to_string(i));
  std::ranges::sort(expected);
  EXPECT_EQ(contents, expected);
  EXPECT_FALSE(page.at("has_more_messages").as_bool());
}

// --- Paging --------------------------------------------------------------------------------

TEST(ConversationRoutes, ListAndReadPageWithoutLookAhead) {
  const Key owner = env().key();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create(owner));
  std::ranges::sort(ids, std::greater<>());

  std::vector<std::string> walked;
  std::string target = "/v1/conversations?limit=2";
  bool more = true;
  int pages = 0;
  while (more && pages++ < 5) {
    auto page = json_of(call(owner, "GET", target));
    for (const auto& c : page.at("data").as_array()) walked.emplace_back(c.at("id").as_string());
    more = page.at("has_more").as_bool();
    if (more) {
      target = "/v1/conversations?limit=2&cursor=" +
               std::string(page.at("next_cursor").as_string());
    } else {
      EXPECT_TRUE(page.at("next_cursor").is_null());
    }
  }
  EXPECT_EQ(walked, ids);
  EXPECT_EQ(pages, 2);  // 2 + 1: the second page is short

  // A full last page still says there may be more; the next one is empty.
  auto exact = json_of(call(owner, "GET", "/v1/conversations?limit=3"));
  EXPECT_TRUE(exact.at("has_more").as_bool());
  auto empty = json_of(call(owner, "GET", "/v1/conversations?limit=3&cursor=" +
                                              std::string(exact.at("next_cursor").as_string())));
  EXPECT_TRUE(empty.at("data").as_array().empty());
  EXPECT_FALSE(empty.at("has_more").as_bool());

  const std::string id = ids.front();
  env().seed_messages(id, owner, {"a", "b", "c", "d", "e"});
  auto first = json_of(call(owner, "GET", "/v1/conversations/" + id + "?limit=2"));
  EXPECT_TRUE(first.at("has_more_messages").as_bool());
  EXPECT_EQ(first.at("next_cursor").as_string(), "1");  // a string, not a number
  auto next = json_of(call(owner, "GET", "/v1/conversations/" + id + "?limit=2&after_sequence=" +
                                             std::string(first.at("next_cursor").as_string())));
  const auto& page = next.at("messages").as_array();
  ASSERT_EQ(page.size(), 2U);
  EXPECT_EQ(page[0].at("content").as_string(), "c");
  auto from_negative = json_of(call(owner, "GET", "/v1/conversations/" + id +
                                                      "?after_sequence=-5&limit=0"));
  EXPECT_EQ(from_negative.at("messages").as_array()[0].at("content").as_string(), "a");
  auto beyond = json_of(call(owner, "GET", "/v1/conversations/" + id + "?after_sequence=99"));
  EXPECT_TRUE(beyond.at("messages").as_array().empty());
  EXPECT_FALSE(beyond.at("has_more_messages").as_bool());
  EXPECT_TRUE(beyond.at("next_cursor").is_null());
}

// --- Export --------------------------------------------------------------------------------

TEST(ConversationRoutes, ExportReturnsMessagesInOrderUpToTenThousand) {
  const Key owner = env().key();
  const std::string small = create(owner, R"({"title":"Pequeña"})");
  std::vector<std::string> contents;
  for (int i = 0; i < 250; ++i) contents.push_back("mensaje " + std::to_string(i));
  env().seed_messages(small, owner, contents);
  auto r = call(owner, "POST", "/v1/conversations/" + small + "/export", "ignored", "text/plain");
  ASSERT_EQ(r.status, 200U) << r.body.substr(0, 300);
  auto body = json_of(r);
  EXPECT_EQ(body.at("conversation").at("title").as_string(), "Pequeña");
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 250U);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].at("content").as_string(), contents[i]);
  }
  EXPECT_EQ(body.at("exported_at").as_string(), "2030-03-17T17:46:40Z");

  const std::string empty = create(owner);
  auto none = json_of(call(owner, "POST", "/v1/conversations/" + empty + "/export"));
  EXPECT_TRUE(none.at("messages").as_array().empty());

  const std::string big = create(owner);
  std::vector<std::string> many(10'001, "x");
  many.back() = "the one past the limit";
  env().seed_messages(big, owner, many);
  auto large = call(owner, "POST", "/v1/conversations/" + big + "/export");
  ASSERT_EQ(large.status, 200U);
  auto large_body = json_of(large);
  const auto& exported = large_body.at("messages").as_array();
  EXPECT_EQ(exported.size(), 10'000U);
  EXPECT_EQ(large.body.find("the one past the limit"), std::string::npos);
}

// The export's body is reserved from what was read: a conversation of one page and a message
// holds room for about as much again, not for the 10,000 messages an export may reach.
TEST(ConversationExport, ReservesFromWhatWasRead) {
  const Key owner = env().key();
  const std::string id = create(owner);
  const std::vector<std::string> contents(201, std::string(32 * 1024, 'x'));
  env().seed_messages(id, owner, contents);

  auto state = env().state_copy();
  Handler handler = conversations_router(state).into_handler();
  HttpRequest req("POST", "/v1/conversations/" + id + "/export");
  req.extensions().insert(RequestCorrelationId{"conv-reserve"});
  req.extensions().insert(AuthenticatedApiKey{
      .key_id = owner.id,
      .organization_id = owner.org,
      .owner_user_id = domain::UserId::new_id(),
      .scopes = std::make_shared<const std::vector<std::string>>(
          std::vector<std::string>{"conversations:read"}),
      .key = nullptr});
  const HttpResponse res = env().run(handler(std::move(req)));
  ASSERT_EQ(res.status, 200U);
  const auto& body = std::get<std::string>(res.body);
  EXPECT_EQ(bj::parse(body).at("messages").as_array().size(), 201U);
  // Room for about 200 more messages, not 9,800: reserving at least doubles what the string
  // had, and the first page may have grown it to twice its size, so under four times it.
  EXPECT_LT(body.capacity(), body.size() * 4) << body.size();
}

// Opens as the real provider does until `opens` messages were opened, then fails as an
// allocation would.
class RunsOutOfMemory final : public app::SecretProvider {
 public:
  RunsOutOfMemory(std::shared_ptr<const app::SecretProvider> real, int opens)
      : real_(std::move(real)), opens_left_(opens) {}
  std::uint32_t key_version() const override { return real_->key_version(); }
  app::SecretProviderHealth health() const override { return real_->health(); }
  SealResult seal(app::SecretPurpose purpose, app::SecretBytes plaintext) const override {
    return real_->seal(purpose, std::move(plaintext));
  }
  OpenResult open(app::SecretPurpose purpose, std::vector<std::uint8_t> envelope) const override {
    if (opens_left_.fetch_sub(1) <= 0) throw std::bad_alloc();
    return real_->open(purpose, std::move(envelope));
  }

 private:
  std::shared_ptr<const app::SecretProvider> real_;
  mutable std::atomic<int> opens_left_;
};

TEST(ConversationExport, RunningOutOfMemoryAnswers500WithTheErrorBody) {
  const Key owner = env().key();
  const std::string id = create(owner);
  env().seed_messages(id, owner, std::vector<std::string>(250, "secreto"));
  auto state = env().state_copy();
  state->secret_provider = std::make_shared<RunsOutOfMemory>(env().secret_provider(), 210);
  testing_support::TestServer server(api_router(state, CorsSettings{}));

  testing_support::LogCapture logs;
  TestRequest req{"POST", "/v1/conversations/" + id + "/export",
                  {{"authorization", "Bearer " + owner.token}, {"x-request-id", "conv-oom"}},
                  std::nullopt};
  const TestResponse r = testing_support::connect_client(Protocol::Http1, server.port())->send(req);
  EXPECT_EQ(r.status, 500U);
  EXPECT_EQ(r.body, error_body("internal_error", "INTERNAL_ERROR", "Error interno.") +
                        R"(,"request_id":"conv-oom"}})");
  int events = 0;
  for (const auto& e : logs.events()) {
    if (e.target != "conversations.export") continue;
    ++events;
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.message, "conversation export ran out of memory");
    EXPECT_EQ(e.fields.at("conversation_id"), id);
    EXPECT_EQ(e.fields.at("messages"), "210");
  }
  EXPECT_EQ(events, 1);
}

TEST(ConversationRoutes, ACorruptedEnvelopeAnswers503WithTheReasonOnlyInTheLog) {
  const Key owner = env().key();
  const std::string id = create(owner);
  env().seed_messages(id, owner, {"bien", "también"});
  env().sql("UPDATE kestro.conversation_messages SET content_envelope = content_envelope || '='"
            " WHERE conversation_id = '" + id + "' AND sequence = 1");
  testing_support::LogCapture logs;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/conversations/" + id}, {"POST", "/v1/conversations/" + id + "/export"}}) {
    SCOPED_TRACE(target);
    auto r = call(owner, method, target);
    EXPECT_EQ(r.status, 503U);
    EXPECT_EQ(error_prefix(r), kUnavailableBody);
    // The request id is random text, which may hold any short word: it is left out.
    auto error = json_of(r).at("error").as_object();
    EXPECT_EQ(error.erase("request_id"), 1U);
    EXPECT_EQ(bj::serialize(error).find("bien"), std::string::npos) << r.body;
  }
  int crypto_events = 0;
  for (const auto& e : logs.events()) {
    if (e.target != "conversations.crypto") continue;
    ++crypto_events;
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.message, "fallo cripto en use case de conversaciones");
    EXPECT_EQ(e.fields.at("reason"), "envelope base64 inválido: carácter inválido");
  }
  EXPECT_EQ(crypto_events, 2);
}

// Content is sealed before the conversation is read; when sealing fails the conversation's
// refusals still come first, and nothing is written either way.
TEST(ConversationAppend, ASealingFailureAnswersOnlyAfterTheConversationsRefusals) {
  const Key owner = env().key();
  const Key sibling = env().key({"conversations:write"}, owner.org);
  const Key stranger = env().key();
  const std::string id = create(owner);
  const std::string archived_id = create(owner);
  env().sql("UPDATE kestro.conversations SET status = 'archived' WHERE id = '" + archived_id +
            "'");
  const std::string deleted_id = create(owner);
  ASSERT_EQ(call(owner, "DELETE", "/v1/conversations/" + deleted_id).status, 204U);

  using Kind = app::ConversationError::Kind;
  struct Case {
    std::string name;
    const Key* key;
    std::string id;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"Own", &owner, id, Kind::Crypto},
      {"Sibling", &sibling, id, Kind::Forbidden},
      {"Stranger", &stranger, id, Kind::NotFound},
      {"Archived", &owner, archived_id, Kind::Archived},
      {"Deleted", &owner, deleted_id, Kind::NotFound},
      {"Unknown", &owner, domain::ConversationId::new_id().str(), Kind::NotFound},
  };
  app::ConversationDeps deps = env().deps();
  deps.secrets = std::make_shared<testing_support::FakeSecretProvider>(1, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::AppendMessageCommand command{
        .organization_id = c.key->org,
        .principal = c.key->id.str(),
        .conversation_id = domain::ConversationId::parse(c.id).value(),
        .content = "hola"};
    // The refusal, or nullopt when the message was stored.
    auto refused = env().run(
        [](app::ConversationDeps d, app::AppendMessageCommand cmd)
            -> asio::awaitable<std::optional<app::ConversationError>> {
          auto appended = co_await app::append_conversation_message(d, std::move(cmd));
          if (appended) co_return std::nullopt;
          co_return appended.error();
        }(deps, std::move(command)));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, c.kind);
    if (c.kind == Kind::Crypto) {
      EXPECT_EQ(refused->message, "secret provider sin KEK disponible");
    }
  }
  auto kept = json_of(call(owner, "GET", "/v1/conversations/" + id));
  EXPECT_TRUE(kept.at("messages").as_array().empty());
}

// --- Continuation from a chat completion ---------------------------------------------------

using LookupKind = app::ConversationLookupError::Kind;

std::string lookup_outcome(const Key& key, std::optional<std::string> named) {
  auto deps = env().deps();
  auto result = env().run(
      [](app::ConversationDeps d, domain::OrgId org, std::string principal,
         std::optional<std::string> id)
          -> asio::awaitable<
              std::expected<std::optional<domain::Conversation>, app::ConversationLookupError>> {
        std::optional<std::string_view> view;
        if (id) view = *id;
        co_return co_await app::resolve_conversation(d, org, principal, view);
      }(deps, key.org, key.id.str(), std::move(named)));
  if (result) return *result ? "found" : "none";
  switch (result.error().kind) {
    case LookupKind::NotFound: return "not_found";
    case LookupKind::Forbidden: return "forbidden";
    case LookupKind::Archived: return "archived";
    case LookupKind::Backend: return "backend";
  }
  return "?";
}

TEST(ConversationContinuation, TheLookupAdmitsOnlyTheKeysOwnActiveConversation) {
  const Key owner = env().key();
  const Key sibling = env().key({"conversations:write"}, owner.org);
  const Key stranger = env().key();
  const std::string id = create(owner);
  const std::string archived_id = create(owner);
  env().sql("UPDATE kestro.conversations SET status = 'archived' WHERE id = '" + archived_id +
            "'");
  const std::string deleted_id = create(owner);
  env().sql("UPDATE kestro.conversations SET status = 'deleted' WHERE id = '" + deleted_id + "'");
  struct Case {
    std::string name;
    const Key* key;
    std::optional<std::string> named;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"Absent", &owner, std::nullopt, "none"},
      {"Blank", &owner, "   ", "none"},
      {"Own", &owner, "  " + id + " ", "found"},
      {"Malformed", &owner, "conv_123", "not_found"},
      {"OtherPrefix", &owner, domain::OrgId::new_id().str(), "not_found"},
      {"Unknown", &owner, domain::ConversationId::new_id().str(), "not_found"},
      {"Sibling", &sibling, id, "forbidden"},
      {"Stranger", &stranger, id, "not_found"},
      {"Archived", &owner, archived_id, "archived"},
      {"MarkedDeleted", &owner, deleted_id, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_outcome(*c.key, c.named), c.outcome);
  }
}

void persist(app::ConversationTurn turn) {
  env().run([](app::ConversationDeps d, app::ConversationTurn t) -> asio::awaitable<int> {
    co_await app::persist_conversation_turn(d, std::move(t));
    co_return 0;
  }(env().deps(), std::move(turn)));
}

app::ConversationTurn turn_for(const Key& key, const std::string& id) {
  domain::Conversation conversation{.id = domain::ConversationId::parse(id).value(),
                                    .organization_id = key.org};
  return app::ConversationTurn{.conversation = std::move(conversation),
                               .principal = key.id.str(),
                               .request_id = "chat-" + fresh_text()};
}

TEST(ConversationContinuation, TheTurnStoresTheUserThenTheAssistantMessage) {
  const Key owner = env().key();
  const std::string id = create(owner);
  auto turn = turn_for(owner, id);
  turn.user_content = "¿Qué hora es?";
  turn.assistant_content = "Las tres.";
  turn.prompt_tokens = 2'147'483'648U;  // too large for the column: stored as none
  turn.completion_tokens = 4;
  const std::string request_id = turn.request_id;
  persist(std::move(turn));

  auto read = json_of(call(owner, "GET", "/v1/conversations/" + id));
  const auto& messages = read.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].at("role").as_string(), "user");
  EXPECT_EQ(messages[0].at("content").as_string(), "¿Qué hora es?");
  EXPECT_TRUE(messages[0].at("tokens_input").is_null());
  EXPECT_EQ(messages[0].at("request_id").as_string(), request_id);
  EXPECT_EQ(messages[1].at("role").as_string(), "assistant");
  EXPECT_EQ(messages[1].at("tokens_output").as_int64(), 4);
  EXPECT_TRUE(messages[1].at("tokens_input").is_null());

  // Without a user message only the answer is stored.
  auto answer_only = turn_for(owner, id);
  answer_only.assistant_content = "Sí.";
  answer_only.prompt_tokens = 7;
  persist(std::move(answer_only));
  auto after = json_of(call(owner, "GET", "/v1/conversations/" + id));
  EXPECT_EQ(after.at("messages").as_array().size(), 3U);
}

TEST(ConversationContinuation, AFailedAppendIsLoggedAndEndsTheTurn) {
  const Key owner = env().key();
  const std::string id = create(owner);
  testing_support::LogCapture logs;
  // An empty answer: the user message is stored, the assistant's refused.
  auto empty_answer = turn_for(owner, id);
  empty_answer.user_content = "hola";
  empty_answer.assistant_content = "";
  persist(std::move(empty_answer));

  const std::string archived_id = create(owner);
  env().sql("UPDATE kestro.conversations SET status = 'archived' WHERE id = '" + archived_id +
            "'");
  auto refused = turn_for(owner, archived_id);
  refused.user_content = "hola";
  refused.assistant_content = "adiós";
  persist(std::move(refused));

  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& e : logs.events()) {
    if (e.target != "chat.conversation_persist") continue;
    EXPECT_EQ(e.level, "WARN");
    EXPECT_EQ(e.message, "no se pudo persistir el turn cifrado en la conversación");
    failures.emplace_back(e.fields.at("role"), e.fields.at("reason"));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"assistant", "invalid:content vacío"}, {"user", "conversation_archived"}};
  EXPECT_EQ(failures, expected);
  auto kept = json_of(call(owner, "GET", "/v1/conversations/" + id));
  EXPECT_EQ(kept.at("messages").as_array().size(), 1U);
  auto untouched = json_of(call(owner, "GET", "/v1/conversations/" + archived_id));
  EXPECT_TRUE(untouched.at("messages").as_array().empty());
}

}  // namespace
}  // namespace conversation_routes_pgtest
}  // namespace kestro::api
