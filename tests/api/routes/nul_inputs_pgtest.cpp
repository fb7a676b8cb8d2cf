// Every route of the router, through the real executable, sent U+0000 in each text it reads: each
// path parameter, each text query parameter, each text of a valid JSON body (one at a time, the
// rest of the body valid). PostgreSQL text and jsonb cannot hold U+0000, so a text bound for the
// database must be refused with a 4xx before anything is written; a text that never reaches
// PostgreSQL text (sent to a provider, hashed, sealed) may go on. Either way no answer is a 5xx,
// and the server never logs PostgreSQL's refusal of the byte.

#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/routes/api_router.hpp"
#include "support/http/test_client.hpp"
#include "support/mock_provider/mock_provider.hpp"
#include "support/owner_sign_in.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"
#include "support/standin_handle.hpp"
#include "support/test_env.hpp"

namespace kestro::api {
namespace nul_inputs_pgtest {
namespace {

namespace ts = testing_support;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Passed unchanged to the server as KESTRO_MASTER_KEY in SetUp; nothing else in this walk reads
// it.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// Chooses the bearer token a route's requests carry. None sends no authorization header, Console
// sends the owner's access token from sign_in, and ApiKey sends the secret of the key made in
// make_resources.
enum class Caller { None, Console, ApiKey };

// What one route reads. Path parameters come from the template; `{name}` in a body text or a
// parameter value stands for the id of a resource made before the walk.
struct RouteInputs {
  // Method plus template is the key compared with the router's registered routes, so it must be
  // spelled exactly as registered.
  std::string method;
  // Each `{name}` here must also be a key of the fixture's id map, or variants_of throws when it
  // fills the template.
  std::string route_template;
  // Defaults to Console, so most table entries give only the method and the template.
  Caller caller = Caller::Console;
  // Only these names get a query variant; any other query parameter the route reads is never sent.
  std::vector<std::string> query{};    // the text query parameters it reads
  // Left empty for routes whose body is not walked; such a route gets only path and query
  // variants.
  std::optional<std::string> body{};   // a valid body; each text in it gets a NUL in turn
  // Inputs ("body /path", "path name", "query name") whose text never reaches PostgreSQL text:
  // sent on, not refused.
  std::set<std::string> passes_nul{};
};

// One request of the walk.
struct Variant {
  // Matched exactly against passes_nul and shown in the scoped trace, so a failure names the input
  // it was about.
  std::string what;  // e.g. "path webhook_id", "query cursor", "body /events/0"
  // The path plus any query string, with ids filled in; only path and query variants put the NUL
  // here.
  std::string target;
  // Path and query variants carry the route's valid body here; a body variant carries the changed
  // document.
  std::optional<std::string> body;
  // True when the input is listed in passes_nul. The answer must still be below 500, but a 4xx and
  // an unchanged database are not required.
  bool may_pass = false;
};

// Parses the whole body and copies one top-level string member; boost throws if the body is not an
// object or the member is absent or not a string.
std::string field(const ts::TestResponse& r, std::string_view name) {
  return std::string(bj::parse(r.body).at(name).as_string());
}

// Replaces every `{name}` token for each entry of ids. Example: with user_id = "u1",
// "/v1/admin/users/{user_id}" becomes "/v1/admin/users/u1". JSON braces such as `{"title":"t"}`
// match no token and are left alone.
std::string substitute(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [name, id] : ids) {
    const std::string token = "{" + name + "}";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), id);
      // The search resumes after the inserted id, so an id that itself contains the token is not
      // replaced again and again. For example, "{a}/{a}" with a = "x" gives "x/x".
      at += id.size();
    }
  }
  // The text is taken by value, so the caller's template stays intact for the next substitution.
  return text;
}

// Each string of `v` (and each member name below the top level), one at a time, with a NUL in
// it: the JSON path and the whole document so changed.
void nul_variants(const bj::value& root, bj::value& v, const std::string& path, bool top,
                  std::vector<std::pair<std::string, std::string>>& out) {
  // root is the whole document and v the part being visited. Each change is undone before the next
  // one, so every emitted document holds exactly one NUL.
  if (v.is_string()) {
    const std::string before(v.as_string());
    // At the end, so checks of how a text begins (a URL's scheme) let it through.
    v = bj::string(before + std::string(1, '\0'));
    out.emplace_back(path, bj::serialize(root));
    // Restoring the string here is what keeps every later variant at a single NUL.
    v = bj::string(before);
  } else if (v.is_array()) {
    auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Array elements use their index as the path segment, which gives paths like
      // "/messages/0/content".
      nul_variants(root, a[i], path + "/" + std::to_string(i), false, out);
    }
  } else if (v.is_object()) {
    auto& o = v.as_object();
    // The keys are copied first because the renaming below erases and reinserts members, which a
    // live iteration over the object would not survive.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    for (const auto& key : keys) {
      // The value is walked before its name is changed, so its own strings are reported under the
      // member's plain name.
      nul_variants(root, o[key], path + "/" + key, false, out);
      // Names of top-level members are never renamed; only names inside nested objects are.
      // Example: {"name":"Org","settings":{"k":"v","list":["x"]}} yields "/name", "/settings/k",
      // "/settings/k (name)", "/settings/list/0" and "/settings/list (name)".
      if (!top) {
        // This is a copy, because erasing the member destroys the value stored in the object.
        bj::value moved = o[key];
        o.erase(key);
        o[key + std::string(1, '\0')] = moved;
        // The " (name)" suffix keeps a renamed member's path distinct from the path of its value.
        out.emplace_back(path + "/" + key + " (name)", bj::serialize(root));
        // Putting the member back under its old name leaves the document as it was before, though
        // the member may now come last in the object.
        o.erase(key + std::string(1, '\0'));
        o[key] = moved;
      }
    }
  }
}

// Builds one route's requests in a fixed order: one per path parameter, one per listed query
// parameter, then one per string or nested member name of the body. Each variant changes one input
// and keeps the rest valid.
std::vector<Variant> variants_of(const RouteInputs& r,
                                 const std::map<std::string, std::string>& ids) {
  std::vector<Variant> out;
  // The valid target, with every path parameter filled in; query and body variants both use it.
  const std::string target = substitute(r.route_template, ids);
  // Body ids are filled in before parsing, so they are plain strings there and get their own NUL
  // variant too.
  const std::optional<std::string> body =
      r.body ? std::optional<std::string>(substitute(*r.body, ids)) : std::nullopt;
  // Path parameters: the valid value with "%00" after it.
  for (auto open = r.route_template.find('{'); open != std::string::npos;
       open = r.route_template.find('{', open + 1)) {
    // The name is the text between the braces. For example, "/v1/admin/users/{user_id}" gives
    // "user_id".
    const auto close = r.route_template.find('}', open);
    const std::string name = r.route_template.substr(open + 1, close - open - 1);
    std::map<std::string, std::string> changed = ids;
    // Only this parameter gets "%00", the percent-encoded NUL, after its valid id. at() throws
    // std::out_of_range when the map has no entry for the name.
    changed[name] = ids.at(name) + "%00";
    out.push_back({"path " + name, substitute(r.route_template, changed), body,
                   r.passes_nul.contains("path " + name)});
  }
  for (const auto& name : r.query) {
    // "a%00" is the whole value, and the rest of the target stays valid. The route's valid body,
    // if any, is sent along unchanged.
    out.push_back({"query " + name, target + "?" + name + "=a%00", body,
                   r.passes_nul.contains("query " + name)});
  }
  if (body) {
    // The substituted body must parse, or boost throws and the test stops.
    bj::value doc = bj::parse(*body);
    std::vector<std::pair<std::string, std::string>> changed;
    // top = true leaves the names of the body's own members unchanged.
    nul_variants(doc, doc, "", true, changed);
    for (auto& [path, text] : changed) {
      const std::string what = "body " + path;
      // The key must match a passes_nul entry, such as "body /messages/0/content", character for
      // character.
      out.push_back({what, target, std::move(text), r.passes_nul.contains(what)});
    }
  }
  return out;
}

// Every table's row count and content digest, by name.
std::map<std::string, std::string> snapshot(PGconn* conn) {
  // Each value is "<rows> <md5>", keyed by schema-qualified table name. Two snapshots differ for a
  // table only when its rows changed in number or content.
  std::map<std::string, std::string> out;
  // Every table outside the system schemas, ordered so the query built below is the same on each
  // call.
  PGresult* tables = PQexec(conn,
                            "SELECT schemaname || '.' || tablename FROM pg_tables "
                            "WHERE schemaname NOT IN ('pg_catalog', 'information_schema') "
                            "ORDER BY 1");
  // All tables go into one UNION ALL query, so a snapshot takes a single round trip.
  std::string sql;
  // Each row becomes JSON text, and the rows are sorted and hashed. string_agg over no rows gives
  // NULL, which coalesce turns into '', so an empty table still reports a count of 0 and a digest.
  for (int i = 0; i < PQntuples(tables); ++i) {
    const std::string name = PQgetvalue(tables, i, 0);
    if (!sql.empty()) sql += " UNION ALL ";
    // Use marks (an API key's last use, and the update time it sets) change with any
    // authenticated call.
    sql += "SELECT '" + name + "', count(*)::text || ' ' || md5(coalesce(string_agg(r.v, '|' "
           "ORDER BY r.v), '')) FROM (SELECT (to_jsonb(t) - 'last_used_at' - 'updated_at')::text "
           "AS v FROM " + name + " t) r";
  }
  // With no tables the walk could not see any write, so this is flagged rather than passing
  // silently.
  EXPECT_FALSE(sql.empty()) << "no tables";
  PQclear(tables);
  // If this query fails, the EXPECT below shows the server's message and the loop reads no rows,
  // so the snapshot comes back empty.
  PGresult* res = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  for (int i = 0; i < PQntuples(res); ++i) out[PQgetvalue(res, i, 0)] = PQgetvalue(res, i, 1);
  PQclear(res);
  return out;
}

// Lists, each followed by a space, the tables of after that are new or whose digest differs from
// before; an empty string means no change. A table present only in before is not reported.
std::string changed_tables(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, digest] : after) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != digest) out += name + " ";
  }
  return out;
}

// A server in front of the mock provider and the vector stand-in, its owner signed in with
// TOTP, and one of each resource the routes name.
class NulWalk : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = ts::StandinHandle::start();
    auto mock = ts::MockProvider::start();
    // A failing ASSERT returns from SetUp, and gtest then skips the test body.
    ASSERT_TRUE(mock) << mock.error();
    mock_ = std::move(*mock);
    // mkdtemp fills in the X's in place, so the template must be a writable buffer, not a string
    // literal.
    char tmpl[] = "/tmp/kestro-nul.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_url_ = ts::create_migrated_database();
    port_ = ts::free_port();
    // The pid plus steady-clock ticks modulo 100000000 keeps the owner's address apart between
    // runs.
    const std::string email = "owner-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now()
                                                 .time_since_epoch()
                                                 .count() %
                                             100000000) +
                              "@example.com";
    // The server runs as a separate process, so only its HTTP answers, its database and its
    // printed output can be observed. The webhook URLs used below all point at 127.0.0.1.
    server_ = std::make_unique<ts::ServerProcess>(
        KESTRO_SERVER_BIN,
        std::vector<std::string>{"KESTRO_DATABASE_URL=" + db_url_,
                                 "KESTRO_REDIS_URL=" + ts::test_redis_url(),
                                 "KESTRO_QDRANT_URL=" + standin_->url(),
                                 "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
                                 "KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
                                 "KESTRO_WEBHOOK_ALLOW_LOOPBACK=true",
                                 "KESTRO_DOCUMENT_STORAGE_PATH=" + dir_ + "/docs",
                                 "KESTRO_I18N_OVERRIDES_DIR=" + dir_ + "/i18n",
                                 "KESTRO_OWNER_EMAIL=" + email,
                                 "KESTRO_OWNER_PASSWORD_FILE=" + dir_ + "/owner-password"});
    // Setup waits for this line before connecting; if it never appears, the server's stderr is
    // shown.
    ASSERT_TRUE(server_->wait_for_output("kestro-server listening")) << server_->err();
    client_ = ts::connect_client(ts::Protocol::Http1, port_);
    // A direct database connection, separate from the server's own, used only to take snapshots.
    conn_ = PQconnectdb(db_url_.c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK);
    // An ASSERT failing inside sign_in returns only from sign_in, so make_resources still runs and
    // reports its own failures.
    sign_in(email);
    make_resources();
  }
  // Tears down in dependency order: the database connection, then the client, then the server
  // process it talks to, and last the folder holding documents, overrides and the owner password
  // file.
  void TearDown() override {
    if (conn_) PQfinish(conn_);
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Every request goes through here. A bearer header is added only for a non-empty token, a JSON
  // content type only when a body is sent, and each request gets a fresh idempotency key.
  ts::TestResponse send(const std::string& method, const std::string& target,
                        std::optional<std::string> body, const std::string& token) {
    ts::TestRequest req{method, target, {}, std::move(body)};
    if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
    // A path or query variant of a bodiless route therefore sends no content type.
    if (req.body) req.headers.emplace_back("content-type", "application/json");
    // Chat completions need one; other routes ignore it.
    req.headers.emplace_back("idempotency-key", "nul-walk-" + std::to_string(++sent_));
    return client_->send(req);
  }
  // Sends with the owner's console access token.
  ts::TestResponse admin(const std::string& method, const std::string& target,
                         std::optional<std::string> body = std::nullopt) {
    return send(method, target, std::move(body), access_);
  }
  // The id of a resource made through its route.
  std::string made(const ts::TestResponse& res, std::string_view what) {
    // A non-2xx answer is recorded here and yields the id "missing", so later targets still build
    // and the failure is reported where it started.
    EXPECT_EQ(res.status / 100, 2U) << what << ": " << res.body;
    if (res.status / 100 != 2) return "missing";
    const bj::value v = bj::parse(res.body);
    // Most routes answer with the resource itself and a top-level "id"; API keys and webhooks wrap
    // it in an "api_key" or "webhook" object.
    if (v.as_object().contains("id")) return std::string(v.at("id").as_string());
    for (const char* wrapper : {"api_key", "webhook"}) {
      if (v.as_object().contains(wrapper)) return std::string(v.at(wrapper).at("id").as_string());
    }
    // A 2xx answer held no id in any of these places: this is reported, and the placeholder is
    // returned.
    ADD_FAILURE() << what << ": no id in " << res.body;
    return "missing";
  }

  // The tables once what a request writes after its answer has landed: two readings 50 ms
  // apart that agree.
  std::map<std::string, std::string> settled_snapshot() {
    // Takes readings 50 ms apart until two in a row agree, with at most 100 retries, about five
    // seconds. If they never agree, the last reading is returned as it is.
    auto settled = snapshot(conn_);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      auto again = snapshot(conn_);
      if (again == settled) break;
      settled = std::move(again);
    }
    return settled;
  }

  // Relies on the owner being the only user at this point, so the first user listed, with limit=1,
  // is the owner.
  void sign_in(const std::string& email) {
    access_ = ts::sign_in_owner_with_totp(*client_, email, dir_ + "/owner-password");
    ASSERT_FALSE(access_.empty());
    const auto me = admin("GET", "/v1/admin/users?limit=1");
    ASSERT_EQ(me.status, 200U) << me.body;
    ids_["owner_id"] = std::string(bj::parse(me.body).at("data").at(0).at("id").as_string());
  }

  void make_resources() {
    // The main provider points at the mock, so chat, embedding and indexing calls reach it.
    ids_["provider_id"] =
        made(admin("POST", "/v1/admin/providers",
                   R"({"name":"Mock","kind":"openai_compatible","base_url":")" +
                       mock_->base_url() + R"("})"),
             "provider");
    ids_["spare_provider_id"] =
        made(admin("POST", "/v1/admin/providers",
                   R"({"name":"Spare","kind":"openai_compatible","base_url":"http://127.0.0.1:9"})"),
             "spare provider");
    const std::string provider = ids_["provider_id"];
    // Gives the main provider the secret "sk-mock", which calls to the mock then use.
    ids_["credential_id"] = made(
        admin("POST", "/v1/admin/credentials",
              R"({"provider_id":")" + provider + R"(","label":"main","secret":"sk-mock"})"),
        "credential");
    // The chat model; the completion below names it by its external name "gpt-mock".
    ids_["model_id"] = made(
        admin("POST", "/v1/admin/models",
              R"({"provider_id":")" + provider +
                  R"(","external_name":"gpt-mock","display_name":"Chat","locality":"local",)"
                  R"("pricing":{"input_usd_per_million_tokens":3,)"
                  R"("output_usd_per_million_tokens":15}})"),
        "model");
    // Marked for embeddings; the knowledge space below is made with it, so indexing and retrieval
    // go through the mock.
    ids_["embedding_model_id"] = made(
        admin("POST", "/v1/admin/models",
              R"({"provider_id":")" + provider +
                  R"(","external_name":"embed-mock","display_name":"Embed","locality":"local",)"
                  R"("capabilities":["embeddings"]})"),
        "embedding model");
    // Ranks the chat model with default mode local, which matches the locality it was made with.
    const auto preferences =
        admin("PUT", "/v1/admin/model-preferences",
              R"({"default_mode":"local","ranking":[")" + ids_["model_id"] + R"("]})");
    EXPECT_EQ(preferences.status, 200U) << preferences.body;
    // The scopes cover the gateway routes walked with this key: chat, embeddings, feedback,
    // conversations and cost estimate.
    const auto key = admin(
        "POST", "/v1/admin/api-keys",
        R"({"label":"app","scopes":["chat:write","embeddings:write","feedback:write",)"
        R"("conversations:read","conversations:write","cost:estimate"]})");
    ids_["api_key_id"] = made(key, "api key");
    // The secret is read only on 201. Otherwise api_key_ stays empty, and ApiKey routes are sent
    // with no token.
    if (key.status == 201U) api_key_ = field(key, "secret");
    // Each resource from here on exists so its id can fill the matching token in route_table.
    ids_["budget_id"] = made(admin("POST", "/v1/admin/budgets",
                                   R"({"name":"Equipo","usd_limit":"100","period":"month",)"
                                   R"("enforcement":"block","alert_thresholds":[50]})"),
                             "budget");
    ids_["rule_id"] = made(admin("POST", "/v1/admin/security/rules",
                                 R"({"family":"pii","name":"r","severity":"high"})"),
                           "security rule");
    ids_["webhook_id"] = made(admin("POST", "/v1/admin/webhooks",
                                    R"({"url":"https://127.0.0.1:9/in","events":["a.b"]})"),
                              "webhook");
    ids_["user_id"] = made(admin("POST", "/v1/admin/users",
                                 R"({"email":"member@example.com","role":"developer"})"),
                           "user");
    // Not an id: the override made next uses this key, so the DELETE of
    // capability-overrides/{capability_key} names an override that exists.
    ids_["capability_key"] = "manage_budgets";
    const auto override_made =
        admin("POST", "/v1/admin/users/" + ids_["user_id"] + "/capability-overrides",
              R"({"capability_key":"manage_budgets","effect":"deny","reason":"why"})");
    EXPECT_EQ(override_made.status, 201U) << override_made.body;
    ids_["space_id"] = made(admin("POST", "/v1/admin/knowledge-spaces",
                                  R"({"name":"ventas","embedding_model_id":")" +
                                      ids_["embedding_model_id"] + R"("})"),
                            "knowledge space");
    ids_["document_id"] =
        made(send("POST", "/v1/admin/knowledge-spaces/" + ids_["space_id"] + "/documents",
                  R"({"title":"doc","mime_type":"text/plain","bytes":[104,111,108,97]})", access_),
             "document");
    // Indexed, so a retrieval test reaches the vector store.
    const auto indexed = admin("POST", "/v1/admin/knowledge-spaces/" + ids_["space_id"] +
                                           "/documents/" + ids_["document_id"] + "/reindex");
    EXPECT_EQ(indexed.status, 200U) << indexed.body;
    const auto retrieval =
        admin("POST", "/v1/admin/knowledge-spaces/" + ids_["space_id"] + "/retrieval-test",
              R"({"query":"hola","top_k":2})");
    EXPECT_EQ(retrieval.status, 200U) << retrieval.body;
    // Made with the API key, because the conversation routes are walked as ApiKey callers.
    ids_["conversation_id"] =
        made(send("POST", "/v1/conversations", R"({"title":"t"})", api_key_), "conversation");
    // A chat completion writes its organization's defaults on first use: the walk starts after
    // those writes.
    const auto chat = send("POST", "/v1/chat/completions",
                           R"({"model":"gpt-mock","messages":[{"role":"user","content":"hola"}]})",
                           api_key_);
    // The completion has to succeed, or its x-request-id read below may be absent.
    EXPECT_EQ(chat.status, 200U) << chat.body;
    // This header fills {chat_request_id} in the feedback body, so the feedback names a request
    // that exists.
    ids_["chat_request_id"] = chat.header("x-request-id").value_or("missing");
    // "es" fills {locale} in the i18n override routes.
    ids_["locale"] = "es";
    // Proposals come only from a catalog sync; a well-formed id of none still reaches the checks.
    ids_["proposal_id"] = "prp_" + std::string(26, '0');
  }

  // Temporary folder for documents, overrides and the owner password file; TearDown removes it.
  std::string dir_;
  std::string db_url_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ts::StandinHandle> standin_;
  std::unique_ptr<ts::MockProvider> mock_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::unique_ptr<ts::TestClient> client_;
  // Owned by the fixture and closed in TearDown.
  PGconn* conn_ = nullptr;
  std::string access_;
  std::string api_key_;
  // Maps each token name to its value for substitute; it is filled in sign_in and make_resources.
  // Every `{name}` in route_table must have an entry here.
  std::map<std::string, std::string> ids_;
  // The counter behind the idempotency keys; ++sent_ numbers requests from 1, so no two requests
  // in a run share a key.
  int sent_ = 0;
};

// The text inputs of every route. A route with none is listed too, so the walk knows it.
std::vector<RouteInputs> route_table() {
  const std::set<std::string> none;
  // Entries are positional: method, template, caller, query parameters, body, then the inputs that
  // may pass. A route with no listed query and no body gets only its path variants, and one with
  // no path parameters gets none at all.
  return {
      {"GET", "/health", Caller::None},
      {"GET", "/info", Caller::None},
      {"GET", "/ready", Caller::None},
      // Administration.
      {"GET", "/v1/admin/health"},
      {"GET", "/v1/admin/organization"},
      {"PATCH", "/v1/admin/organization", Caller::Console, {},
       R"({"name":"Org","settings":{"k":"v","list":["x"]}})"},
      {"GET", "/v1/admin/users", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/users", Caller::Console, {},
       R"({"email":"other@example.com","role":"viewer"})"},
      {"GET", "/v1/admin/users/{user_id}"},
      {"PATCH", "/v1/admin/users/{user_id}", Caller::Console, {},
       R"({"role":"operator","status":"active"})"},
      {"DELETE", "/v1/admin/users/{user_id}"},
      {"GET", "/v1/admin/users/{user_id}/capabilities"},
      {"POST", "/v1/admin/users/{user_id}/capability-overrides", Caller::Console, {},
       R"({"capability_key":"manage_members","effect":"deny","reason":"why",)"
       R"("expires_at":"2099-01-01T00:00:00Z"})"},
      {"DELETE", "/v1/admin/users/{user_id}/capability-overrides/{capability_key}"},
      {"POST", "/v1/admin/users/{user_id}/mfa/reset"},
      {"POST", "/v1/admin/users/{user_id}/transfer-ownership"},
      {"GET", "/v1/admin/roles"},
      {"GET", "/v1/admin/capabilities"},
      {"GET", "/v1/admin/api-keys", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/api-keys", Caller::Console, {},
       R"({"label":"k","scopes":["chat:write"],"ip_allowlist":["10.0.0.0/8"],)"
       R"("expires_at":"2099-01-01T00:00:00Z","mode":"auto","environment":"live",)"
       R"("max_tier":"balanced"})"},
      {"GET", "/v1/admin/api-keys/{api_key_id}"},
      {"PATCH", "/v1/admin/api-keys/{api_key_id}", Caller::Console, {},
       R"({"label":"k2","max_tier":"balanced","scopes":["chat:write"],"status":"active",)"
       R"("ip_allowlist":["10.0.0.0/8"]})"},
      {"DELETE", "/v1/admin/api-keys/{api_key_id}"},
      {"POST", "/v1/admin/api-keys/{api_key_id}/rotate"},
      {"GET", "/v1/admin/providers"},
      {"POST", "/v1/admin/providers", Caller::Console, {},
       R"({"name":"P","kind":"openai_compatible","base_url":"http://127.0.0.1:9",)"
       R"("settings":{"k":"v"}})"},
      {"GET", "/v1/admin/providers/{provider_id}"},
      {"PATCH", "/v1/admin/providers/{provider_id}", Caller::Console, {},
       R"({"name":"P2","status":"active","base_url":"http://127.0.0.1:9","settings":{"k":"v"}})"},
      {"DELETE", "/v1/admin/providers/{provider_id}"},
      {"GET", "/v1/admin/credentials", Caller::Console, {"cursor", "provider_id"}},
      // The secret is sealed into bytea, never PostgreSQL text, but it goes into the header of
      // every provider call, which cannot hold U+0000: refused too.
      {"POST", "/v1/admin/credentials", Caller::Console, {},
       R"({"provider_id":"{spare_provider_id}","label":"l","secret":"sk-x"})"},
      {"GET", "/v1/admin/credentials/{credential_id}"},
      {"PATCH", "/v1/admin/credentials/{credential_id}", Caller::Console, {},
       R"({"label":"l2","status":"active"})"},
      {"DELETE", "/v1/admin/credentials/{credential_id}"},
      {"GET", "/v1/admin/models", Caller::Console, {"status", "tier"}},
      {"POST", "/v1/admin/models", Caller::Console, {},
       R"({"provider_id":"{provider_id}","external_name":"m2","display_name":"M2",)"
       R"("tier":"balanced","locality":"local","capabilities":["chat"],"modalities":["text"],)"
       R"("pricing":{"input_usd_per_million_tokens":1,"output_usd_per_million_tokens":2}})"},
      {"GET", "/v1/admin/models/{model_id}"},
      {"PATCH", "/v1/admin/models/{model_id}", Caller::Console, {},
       R"({"display_name":"C","tier":"balanced","locality":"local","status":"active",)"
       R"("capabilities":["chat"],"modalities":["text"]})"},
      {"DELETE", "/v1/admin/models/{model_id}"},
      {"GET", "/v1/admin/model-preferences"},
      {"PUT", "/v1/admin/model-preferences", Caller::Console, {},
       R"({"default_mode":"local","default_tier":"balanced","ranking":["{model_id}"]})"},
      {"GET", "/v1/admin/budgets", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/budgets", Caller::Console, {},
       R"({"name":"B","usd_limit":"10","period":"month","enforcement":"block",)"
       R"("alert_thresholds":[50],"alert_channels":["email"]})"},
      {"GET", "/v1/admin/budgets/{budget_id}"},
      {"PATCH", "/v1/admin/budgets/{budget_id}", Caller::Console, {},
       R"({"name":"B2","usd_limit":"20","period":"month","enforcement":"block",)"
       R"("alert_channels":["email"]})"},
      {"DELETE", "/v1/admin/budgets/{budget_id}"},
      {"GET", "/v1/admin/financial-cap"},
      {"PUT", "/v1/admin/financial-cap", Caller::Console, {},
       R"({"usd_limit":"1000","period":"month","alert_thresholds":[80],)"
       R"("alert_channels":["email"]})"},
      {"GET", "/v1/admin/financial-cap/usage"},
      {"GET", "/v1/admin/usage", Caller::Console, {"from", "to", "group_by"}},
      {"GET", "/v1/admin/costs", Caller::Console, {"from", "to", "group_by"}},
      {"GET", "/v1/admin/feedback", Caller::Console, {"after_id"}},
      {"GET", "/v1/admin/request-logs", Caller::Console, {"cursor", "from", "to"}},
      {"GET", "/v1/admin/audit-logs", Caller::Console, {"cursor", "from", "to"}},
      {"GET", "/v1/admin/security-events", Caller::Console,
       {"cursor", "from", "to", "severity", "event_kind"}},
      {"GET", "/v1/admin/security/policy"},
      {"PUT", "/v1/admin/security/policy", Caller::Console, {},
       R"({"pii_mode":"off","prompt_injection_mode":"off","content_safety_mode":"off",)"
       R"("rag_exfiltration_mode":"off","output_policy_mode":"off","settings":{"k":"v"}})"},
      {"GET", "/v1/admin/security/rules", Caller::Console, {"cursor", "family"}},
      {"POST", "/v1/admin/security/rules", Caller::Console, {},
       R"({"family":"pii","name":"n","pattern":"p","config":{"k":"v"},"severity":"high",)"
       R"("enabled":true})"},
      {"GET", "/v1/admin/security/rules/{rule_id}"},
      {"PATCH", "/v1/admin/security/rules/{rule_id}", Caller::Console, {},
       R"({"name":"n2","pattern":"p2","config":{"k":"v"},"severity":"high","enabled":true})"},
      {"GET", "/v1/admin/onboarding"},
      {"PATCH", "/v1/admin/onboarding", Caller::Console, {}, R"({"step":"providers"})"},
      {"GET", "/v1/admin/system-config"},
      {"PATCH", "/v1/admin/system-config", Caller::Console, {},
       R"({"otlp_enabled":false,"otlp_endpoint":"http://127.0.0.1:9","default_locale":"es",)"
       R"("default_timezone":"UTC"})"},
      {"GET", "/v1/admin/webhooks", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/webhooks", Caller::Console, {},
       R"({"url":"https://127.0.0.1:9/in","events":["a.b","c.d"]})"},
      {"GET", "/v1/admin/webhooks/{webhook_id}"},
      {"PATCH", "/v1/admin/webhooks/{webhook_id}", Caller::Console, {},
       R"({"url":"https://127.0.0.1:9/other","events":["a.b"],"status":"paused"})"},
      {"DELETE", "/v1/admin/webhooks/{webhook_id}"},
      {"POST", "/v1/admin/webhooks/{webhook_id}/rotate"},
      {"GET", "/v1/admin/oracle/events", Caller::Console, {"after_id", "kind"}},
      {"GET", "/v1/admin/oracle/proposals", Caller::Console, {"status", "after_id"}},
      {"GET", "/v1/admin/oracle/proposals/{proposal_id}"},
      {"POST", "/v1/admin/oracle/proposals/{proposal_id}/decide", Caller::Console, {},
       R"({"decision":"reject","comment":"no"})"},
      {"POST", "/v1/admin/catalog/sync"},
      {"GET", "/v1/admin/catalog/curated"},
      {"GET", "/v1/admin/i18n/bundles"},
      // The locale and the body only name and fill a file in the overrides folder: no text of
      // these routes reaches PostgreSQL.
      {"PUT", "/v1/admin/i18n/overrides/{locale}", Caller::Console, {},
       R"({"version":"1","saludo":"hola"})",
       {"path locale", "body /version", "body /saludo"}},
      {"DELETE", "/v1/admin/i18n/overrides/{locale}", Caller::Console, {}, {}, {"path locale"}},
      {"POST", "/v1/admin/i18n/reload"},
      {"GET", "/v1/admin/knowledge-spaces", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/knowledge-spaces", Caller::Console, {},
       R"({"name":"k2","description":"d","embedding_model_id":"{embedding_model_id}"})"},
      {"GET", "/v1/admin/knowledge-spaces/{space_id}"},
      {"PATCH", "/v1/admin/knowledge-spaces/{space_id}", Caller::Console, {},
       R"({"name":"k3","description":"d","status":"active"})"},
      {"DELETE", "/v1/admin/knowledge-spaces/{space_id}"},
      // The query is embedded by the provider and searched in the vector store, never stored.
      {"POST", "/v1/admin/knowledge-spaces/{space_id}/retrieval-test", Caller::Console, {},
       R"({"query":"hola","top_k":2})", {"body /query"}},
      {"GET", "/v1/admin/knowledge-spaces/{space_id}/documents", Caller::Console, {"cursor"}},
      {"POST", "/v1/admin/knowledge-spaces/{space_id}/documents", Caller::Console, {"title"},
       R"({"title":"d2","mime_type":"text/plain","bytes":[104,111,108,97]})"},
      {"GET", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}"},
      {"DELETE", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}"},
      {"POST", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}/reindex"},
      // Console sign-in. The password and the tokens are only hashed or compared; an address
      // holding U+0000 is looked up nowhere and fails as an unknown one, its failure recorded
      // without it.
      {"POST", "/v1/auth/login", Caller::None, {},
       R"({"email":"nobody@example.com","password":"pw","otp":"123456"})",
       {"body /email", "body /password", "body /otp"}},
      {"POST", "/v1/auth/logout"},
      {"POST", "/v1/auth/refresh", Caller::None, {}, R"({"refresh_token":"rt"})",
       {"body /refresh_token"}},
      {"POST", "/v1/auth/mfa/enroll"},
      {"POST", "/v1/auth/mfa/verify", Caller::Console, {}, R"({"code":"123456"})", {"body /code"}},
      {"POST", "/v1/auth/mfa/challenge", Caller::None, {},
       R"({"challenge_token":"ct","code":"123456"})", {"body /challenge_token", "body /code"}},
      {"POST", "/v1/auth/mfa/backup-codes/regenerate", Caller::Console, {},
       R"({"code":"123456"})", {"body /code"}},
      {"DELETE", "/v1/auth/mfa/users/{user_id}"},
      // Gateway. Message contents go to the provider; the request log keeps no text of them.
      {"POST", "/v1/chat/completions", Caller::ApiKey, {},
       R"({"model":"gpt-mock","messages":[{"role":"user","content":"hola"}],"tier":"balanced"})",
       {"body /messages/0/content"}},
      {"POST", "/v1/embeddings", Caller::ApiKey, {},
       R"({"model":"embed-mock","input":["hola","chau"]})",
       {"body /input/0", "body /input/1"}},
      // Reads its body but answers 503 to every call: no text of it is used.
      {"POST", "/v1/cost/estimate", Caller::ApiKey},
      // The comment is read and measured, not stored.
      {"POST", "/v1/feedback", Caller::ApiKey, {},
       R"({"request_id":"{chat_request_id}","score":"thumbs_up","comment":"bien"})",
       {"body /comment"}},
      {"GET", "/v1/conversations", Caller::ApiKey, {"cursor"}},
      {"POST", "/v1/conversations", Caller::ApiKey, {}, R"({"title":"t","metadata":{"k":"v"}})"},
      {"GET", "/v1/conversations/{conversation_id}", Caller::ApiKey},
      {"DELETE", "/v1/conversations/{conversation_id}", Caller::ApiKey},
      // Message contents are sealed into bytea.
      {"POST", "/v1/conversations/{conversation_id}/messages", Caller::ApiKey, {},
       R"({"role":"user","content":"hola"})", {"body /content"}},
      {"POST", "/v1/conversations/{conversation_id}/export", Caller::ApiKey},
      {"POST", "/v1/audio/speech", Caller::ApiKey},
      {"POST", "/v1/audio/transcriptions", Caller::ApiKey},
      {"POST", "/v1/images/generations", Caller::ApiKey},
  };
}

// First the table is compared with the router in both directions, so a registered route cannot go
// unwalked and a table entry cannot name a route that does not exist. Then every variant is sent.
TEST_F(NulWalk, NoRouteAnswers5xxOrStoresATextHoldingNul) {
  const auto table = route_table();
  // Method and template pairs are compared as sets, so duplicate entries collapse.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& r : table) listed.emplace(r.method, r.route_template);
  std::set<std::pair<std::string, std::string>> registered;
  // A fresh AppState serves only to build the router and list its registered keys; no request goes
  // through it.
  for (const auto& key : api_routes(std::make_shared<AppState>()).registered_routes()) {
    registered.emplace(key.method, key.route_template);
  }
  for (const auto& key : registered) {
    EXPECT_TRUE(listed.contains(key)) << "no inputs listed for " << key.first << " " << key.second;
  }
  for (const auto& key : listed) {
    EXPECT_TRUE(registered.contains(key)) << "not a route: " << key.first << " " << key.second;
  }

  for (const auto& route : table) {
    // Console routes get the owner's access token, ApiKey routes the key's secret, and None an
    // empty string, which send turns into no header.
    const std::string token = route.caller == Caller::Console  ? access_
                              : route.caller == Caller::ApiKey ? api_key_
                                                               : std::string();
    for (const auto& v : variants_of(route, ids_)) {
      SCOPED_TRACE(route.method + " " + route.route_template + ": " + v.what);
      // The previous variant ended with a settled snapshot, so this reading already includes that
      // variant's late writes.
      const auto before = snapshot(conn_);
      const auto res = send(route.method, v.target, v.body, token);
      // This holds for every variant, whether its input may pass or not.
      EXPECT_LT(res.status, 500U) << res.body;
      if (v.may_pass) {
        // A passing variant still waits for its writes to settle, so they are not counted against
        // the next variant's first reading.
        settled_snapshot();
        continue;
      }
      // A refused input must get a 4xx, and no table may differ from before once writes settle.
      // The use marks are already left out by snapshot.
      EXPECT_GE(res.status, 400U) << res.body;
      EXPECT_EQ(changed_tables(before, settled_snapshot()), "") << res.status << " " << res.body;
    }
  }
  // PostgreSQL's own refusals of the byte never show in the server's log: 22021 for text
  // ("invalid byte sequence"), 22P05 for jsonb ("unsupported Unicode escape sequence").
  const std::string logs = server_->out() + server_->err();
  // Each refusal code is searched for in all of stdout and stderr collected since the server
  // started.
  for (const char* refusal : {"sqlstate=22021", "sqlstate=22P05"}) {
    const auto at = logs.find(refusal);
    // The excerpt starts up to 400 characters before the first hit and is 800 characters long.
    // With a hit at 1000 it starts at 600; with a hit at 100 it starts at 0.
    const auto shown = at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 400);
    EXPECT_EQ(at, std::string::npos) << logs.substr(shown, 800);
  }
}

}  // namespace
}  // namespace nul_inputs_pgtest
}  // namespace kestro::api
