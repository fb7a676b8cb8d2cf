// Knowledge spaces through the real executable, PostgreSQL, Redis, the mock provider and the
// vector stand-in: an owner signed in with MFA creates a space, uploads documents in both forms,
// reindexes them, and a chat request naming the space gets their context; then what deleting,
// failing and racing leave behind.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/ids.hpp"
#include "support/http/test_client.hpp"
#include "support/mock_provider/mock_provider.hpp"
#include "support/owner_sign_in.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"
#include "support/private_redis.hpp"
#include "support/standin_handle.hpp"

namespace kestro {
namespace knowledge_flow_pgtest {
namespace {

namespace ts = testing_support;
namespace bj = boost::json;

// The master key the server receives through KESTRO_MASTER_KEY; the tests never read it back, they
// only need the same value across a restart so that stored secrets and the session stay usable.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
// The exact text the server's injected context message must begin with; the first test compares it
// with starts_with, so any change to the server's wording has to be mirrored here byte for byte.
constexpr std::string_view kContextPrefix =
    "Contexto recuperado para responder al usuario. Usalo sólo si es relevante:\n\n";

// Throws on a body that is not JSON, which fails the calling test instead of letting it read an
// empty value.
bj::value parsed(const ts::TestResponse& r) { return bj::parse(r.body); }
// at() throws when the member is missing and as_string() throws when it is not a string, so a
// response of the wrong shape fails loudly rather than yielding an empty string.
std::string text_of(const bj::value& v, std::string_view name) {
  return std::string(v.at(name).as_string());
}
std::string field(const ts::TestResponse& r, std::string_view name) {
  return text_of(parsed(r), name);
}

std::string scalar(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* res = PQexec(conn, sql.c_str());
  // The error form is set first and replaced only on PGRES_TUPLES_OK, so a statement that returns
  // no rows also yields the bracketed form; the INSERTs below add RETURNING id so that they
  // produce a value to compare.
  std::string out = "<" + std::string(PQresultErrorMessage(res)) + ">";
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    out = PQntuples(res) > 0 ? (PQgetisnull(res, 0, 0) ? "<null>" : PQgetvalue(res, 0, 0))
                             : "<none>";
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

// Runs a statement that returns no rows; its error text, or empty.
std::string exec(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* res = PQexec(conn, sql.c_str());
  // Only PGRES_COMMAND_OK counts as success; DDL such as CREATE FUNCTION and CREATE TRIGGER ends
  // that way, which is why callers assert an empty string.
  std::string out = PQresultStatus(res) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  return out;
}

// Polls `check` until it holds or a generous deadline passes; whether it held.
bool eventually(const std::function<bool()>& check) {
  // The deadline is tested only after a failing check, so the check always runs at least once; at
  // 100 ms per poll that is roughly 600 attempts before giving up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// (document id, chunk id) of each source of an answer.
std::set<std::pair<std::string, std::string>> source_ids(const bj::value& sources) {
  // A set removes duplicates, so a chunk cited twice counts once, and comparing two results
  // ignores the order in which the sources were listed.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& s : sources.as_array()) {
    out.emplace(text_of(s, "document_id"), text_of(s, "chunk_id"));
  }
  return out;
}

class KnowledgeFlow : public testing::Test {
 protected:
  void SetUp() override {
    // Started before the environment is built, because its URL is written into KESTRO_QDRANT_URL.
    standin_ = ts::StandinHandle::start();
    auto mock = ts::MockProvider::start();
    ASSERT_TRUE(mock) << mock.error();
    mock_ = std::move(*mock);
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created path; the directory
    // holds the document storage and the owner password file, and TearDown removes it.
    char tmpl[] = "/tmp/kestro-knowledge.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_url_ = ts::create_migrated_database();
    port_ = ts::free_port();
    // The address combines the process id with a clock reading taken modulo 100000000, so separate
    // cases and separate runs do not reuse the same owner email.
    const std::string email = "owner-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now()
                                                 .time_since_epoch()
                                                 .count() %
                                             100000000) +
                              "@example.com";
    env_ = {"KESTRO_DATABASE_URL=" + db_url_,
            "KESTRO_REDIS_URL=" + ts::test_redis_url(),
            "KESTRO_QDRANT_URL=" + standin_->url(),
            "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
            "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
            "KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
            "KESTRO_DOCUMENT_STORAGE_PATH=" + dir_ + "/docs",
            "KESTRO_OWNER_EMAIL=" + email,
            "KESTRO_OWNER_PASSWORD_FILE=" + dir_ + "/owner-password",
            "KESTRO_TRUSTED_PROXY_HOPS=1"};
    // Derived fixtures append their variables here; restart reuses env_, so they survive a
    // restart.
    for (auto& extra : extra_env()) env_.push_back(std::move(extra));
    server_ = std::make_unique<ts::ServerProcess>(KESTRO_SERVER_BIN, env_);
    // Blocks until the listening line appears; on failure the message carries the server's stderr.
    ASSERT_TRUE(server_->wait_for_output("kestro-server listening")) << server_->err();
    // An EXPECT rather than an ASSERT: if the RAG wiring line is missing, the failure is recorded
    // but setup goes on.
    EXPECT_NE((server_->out() + server_->err()).find("RAG runtime cableado"), std::string::npos);
    client_ = ts::connect_client(ts::Protocol::Http1, port_);
    sign_in(email);
    set_up_catalog();
  }
  void TearDown() override {
    // The connection is dropped before the server process, and the directory is removed only after
    // the server can no longer write to it.
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Variables a derived fixture adds to the server's environment.
  virtual std::vector<std::string> extra_env() const { return {}; }

  // Stops the server and starts it again on the same database, port and files; the session
  // stays valid.
  void restart() {
    // The open connection is dropped before SIGTERM, and a clean exit with code 0 is required;
    // relaunching with the same env_ keeps the same database, storage and master key, which is
    // what keeps the session valid.
    client_.reset();
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait_exit(), 0);
    server_ = std::make_unique<ts::ServerProcess>(KESTRO_SERVER_BIN, env_);
    ASSERT_TRUE(server_->wait_for_output("kestro-server listening")) << server_->err();
    client_ = ts::connect_client(ts::Protocol::Http1, port_);
  }

  // Waits until the provider has been called `n` times in all (30 s at most).
  bool await_provider_calls(std::size_t n) {
    // Counts every request the mock has received, embeddings and chat alike, so callers record the
    // count before they start and wait for that count plus one; it polls every 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mock_->requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mock_->requests().size() >= n;
  }

  void sign_in(const std::string& email) {
    // Each case signs in from an address of its own: logins per address are counted over 15
    // minutes in the Redis every test program shares, so a repeated run would be refused.
    std::mt19937 draw{std::random_device{}()};
    // Draws 24 random bits and spreads them over the last three octets of a 10.x.y.z address; for
    // example, n = 0x0A0B0C gives 10.10.11.12.
    const std::uint32_t n = draw() & 0xFFFFFFU;
    const std::string address = "10." + std::to_string(n >> 16) + "." +
                                std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
    // Returns the owner's bearer token, or an empty string if signing in failed.
    access_ = ts::sign_in_owner_with_totp(*client_, email, dir_ + "/owner-password", address);
    ASSERT_FALSE(access_.empty());
  }

  // Registers the mock as an OpenAI-compatible provider, adds a credential for it, a chat model
  // gpt-mock and an embedding model embed-mock, sets the routing preferences and creates an API
  // key. The steps are fixed in this order because each one uses the id returned by the one
  // before. create_space uses embedding_model_ and chat() uses api_key_.
  void set_up_catalog() {
    const auto provider = admin("POST", "/v1/admin/providers",
                                R"({"name":"Mock","kind":"openai_compatible","base_url":")" +
                                    mock_->base_url() + R"("})");
    ASSERT_EQ(provider.status, 201U) << provider.body;
    const std::string provider_id = field(provider, "id");
    const auto credential =
        admin("POST", "/v1/admin/credentials",
              R"({"provider_id":")" + provider_id + R"(","label":"main","secret":"sk-mock"})");
    ASSERT_EQ(credential.status, 201U) << credential.body;
    const auto chat = admin("POST", "/v1/admin/models",
                            R"({"provider_id":")" + provider_id +
                                R"(","external_name":"gpt-mock","display_name":"Chat",)"
                                R"("locality":"local","pricing":{"input_usd_per_million_tokens":3,)"
                                R"("output_usd_per_million_tokens":15}})");
    ASSERT_EQ(chat.status, 201U) << chat.body;
    const auto embed = admin("POST", "/v1/admin/models",
                             R"({"provider_id":")" + provider_id +
                                 R"(","external_name":"embed-mock","display_name":"Embed",)"
                                 R"("locality":"local","capabilities":["embeddings"]})");
    ASSERT_EQ(embed.status, 201U) << embed.body;
    embedding_model_ = field(embed, "id");
    const auto preferences =
        admin("PUT", "/v1/admin/model-preferences",
              R"({"default_mode":"local","ranking":[")" + field(chat, "id") + R"("]})");
    ASSERT_EQ(preferences.status, 200U) << preferences.body;
    const auto key =
        admin("POST", "/v1/admin/api-keys", R"({"label":"app","scopes":["chat:write"]})");
    // The key carries only the chat:write scope; it is used for /v1/chat/completions and never for
    // admin routes.
    ASSERT_EQ(key.status, 201U) << key.body;
    api_key_ = field(key, "secret");
  }

  // The bearer header is added only for a non-empty token, and a content type only when there is a
  // body, so bodiless GET and DELETE requests carry no content-type; a case that needs a body
  // without one builds its request by hand.
  ts::TestResponse send(std::string method, std::string path, std::optional<std::string> body,
                        const std::string& token,
                        std::string content_type = "application/json") {
    ts::TestRequest req{std::move(method), std::move(path), {}, std::move(body)};
    if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
    if (req.body) req.headers.emplace_back("content-type", std::move(content_type));
    return client_->send(req);
  }
  // Sends with the owner's token; every /v1/admin route in these cases goes through here or
  // through reindex.
  ts::TestResponse admin(std::string method, std::string path,
                         std::optional<std::string> body = std::nullopt,
                         std::string content_type = "application/json") {
    return send(std::move(method), std::move(path), std::move(body), access_,
                std::move(content_type));
  }

  // Uses EXPECT rather than ASSERT and returns an empty id when creation fails; callers that
  // cannot go on without a space ASSERT on that.
  std::string create_space(const std::string& name) {
    const auto made = admin("POST", "/v1/admin/knowledge-spaces",
                            R"({"name":")" + name + R"(","embedding_model_id":")" +
                                embedding_model_ + R"("})");
    EXPECT_EQ(made.status, 201U) << made.body;
    return made.status == 201U ? field(made, "id") : std::string();
  }
  // The raw upload form: the body is the document, and the title goes into the query string
  // unencoded, so callers pass plain titles; the content type includes a charset parameter.
  std::string upload_raw(const std::string& space, const std::string& title,
                         const std::string& text) {
    const auto up = admin("POST", "/v1/admin/knowledge-spaces/" + space + "/documents?title=" + title,
                          text, "text/markdown; charset=utf-8");
    EXPECT_EQ(up.status, 201U) << up.body;
    return up.status == 201U ? field(up, "id") : std::string();
  }
  // Built by hand so that a thread can send it over its own connection while client_ is busy; it
  // has no body and no content-type. The reply arrives only after the run has finished, carrying
  // the document's final status.
  ts::TestResponse reindex(const std::string& space, const std::string& doc,
                           ts::TestClient* client = nullptr) {
    ts::TestRequest req{"POST",
                        "/v1/admin/knowledge-spaces/" + space + "/documents/" + doc + "/reindex",
                        {{"authorization", "Bearer " + access_}},
                        std::nullopt};
    return (client ? client : client_.get())->send(req);
  }
  // Asks with the same word the chat question uses and top_k 4, so its sources can be compared
  // with those of the chat.
  ts::TestResponse retrieval_test(const std::string& space) {
    return admin("POST", "/v1/admin/knowledge-spaces/" + space + "/retrieval-test",
                 R"({"query":"reembolso","top_k":4})");
  }
  // Authenticated with the API key rather than the owner token, and each call passes its own
  // idempotency key. include_sources asks for the cited chunks in the reply. The body carries one
  // system and one user message; the server adds its context message in front of them.
  ts::TestResponse chat(const std::string& space, const std::string& idempotency_key) {
    ts::TestRequest req{
        "POST",
        "/v1/chat/completions",
        {{"authorization", "Bearer " + api_key_},
         {"content-type", "application/json"},
         {"idempotency-key", idempotency_key}},
        R"({"model":"gpt-mock","messages":[{"role":"system","content":"Sé breve."},)"
        R"({"role":"user","content":"¿Cómo pido un reembolso?"}],)"
        R"("knowledge_space_id":")" +
            space + R"(","include_sources":true})"};
    return client_->send(req);
  }
  // Stops the server; everything it logged.
  std::string stop_and_logs() {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(), 0);
    return server_->out() + server_->err();
  }
  // The messages the provider got in the last chat call.
  bj::array last_chat_messages() {
    // Walks the recorded requests newest first and skips embedding calls; returns an empty array
    // if there was no chat call at all.
    for (const auto& r : mock_->requests() | std::views::reverse) {
      if (r.target.ends_with("/chat/completions")) {
        return bj::parse(r.body).at("messages").as_array();
      }
    }
    return {};
  }

  std::unique_ptr<ts::StandinHandle> standin_;
  std::unique_ptr<ts::MockProvider> mock_;
  std::vector<std::string> env_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::unique_ptr<ts::TestClient> client_;
  std::string dir_;
  std::string db_url_;
  // Zero until SetUp picks a free port; restart and the raw connections reuse it.
  std::uint16_t port_ = 0;
  std::string access_;
  std::string embedding_model_;
  std::string api_key_;
};

TEST_F(KnowledgeFlow, AChatNamingASpaceGetsTheContextOfItsReindexedDocuments) {
  const std::string space = create_space("Manuales");
  ASSERT_FALSE(space.empty());
  // The raw form, through upload_raw; the JSON form follows.
  const std::string guide =
      upload_raw(space, "guia.md", "# Guía\n\nEl reembolso se pide dentro de siete días.");
  // The JSON form carries the bytes of a JSON document.
  const std::string faq_text = R"({"pregunta":"reembolso","respuesta":"por correo"})";
  std::string bytes;
  // Each byte is written as a decimal number, with commas between them; for example, the opening
  // {"p becomes 123,34,112.
  for (unsigned char c : faq_text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  const auto faq_up =
      admin("POST", "/v1/admin/knowledge-spaces/" + space + "/documents",
            R"({"title":"faq.json","mime_type":"application/json","bytes":[)" + bytes + "]}");
  ASSERT_EQ(faq_up.status, 201U) << faq_up.body;
  // A new document starts as "uploaded"; only a reindex moves it on to "ready".
  EXPECT_EQ(field(faq_up, "status"), "uploaded");
  const std::string faq = field(faq_up, "id");

  // Each reindex runs synchronously, so its reply already shows "ready" with a null error_reason.
  for (const std::string& doc : {guide, faq}) {
    const auto done = reindex(space, doc);
    ASSERT_EQ(done.status, 200U) << done.body;
    EXPECT_EQ(field(done, "status"), "ready");
    EXPECT_TRUE(parsed(done).at("error_reason").is_null());
  }

  const auto answer = chat(space, "rag-1");
  ASSERT_EQ(answer.status, 200U) << answer.body;
  const bj::value body = parsed(answer);
  const auto chat_sources = source_ids(body.at("sources"));
  // Two distinct (document, chunk) pairs, and the check below shows they come from both documents,
  // so each document contributes exactly one cited chunk.
  ASSERT_EQ(chat_sources.size(), 2U) << answer.body;
  std::set<std::string> docs;
  for (const auto& [d, c] : chat_sources) docs.insert(d);
  EXPECT_EQ(docs, (std::set<std::string>{guide, faq}));

  // Three messages reach the provider: the injected context as a system message first, then the
  // caller's own system message, then the user's question.
  const bj::array messages = last_chat_messages();
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(text_of(messages[0], "role"), "system");
  const std::string context = text_of(messages[0], "content");
  EXPECT_TRUE(context.starts_with(kContextPrefix)) << context;
  EXPECT_NE(context.find("El reembolso se pide dentro de siete días."), std::string::npos);
  // The JSON document's text appears verbatim in the context, so a JSON upload is indexed as its
  // raw text.
  EXPECT_NE(context.find(faq_text), std::string::npos);
  EXPECT_EQ(text_of(messages[1], "content"), "Sé breve.");

  // The ? operator keeps only log rows whose route decision has a rag_decision key, which here is
  // the single chat request that went through retrieval.
  const std::string decision = scalar(
      db_url_, "SELECT route_decision_json->'rag_decision' FROM kestro.request_logs "
               "WHERE route_decision_json ? 'rag_decision'");
  const bj::value rag = bj::parse(decision);
  EXPECT_EQ(text_of(rag, "knowledge_space"), space);
  // The chat body sets no top_k, so the 4 here comes from the server's own setting for chat.
  EXPECT_EQ(rag.at("top_k").as_int64(), 4);
  EXPECT_EQ(rag.at("sources_count").as_int64(), 2);
  EXPECT_FALSE(rag.at("reranker_used").as_bool());

  const auto tested = retrieval_test(space);
  ASSERT_EQ(tested.status, 200U) << tested.body;
  // The retrieval test asks with the same word and finds exactly the pairs the chat cited.
  EXPECT_EQ(source_ids(parsed(tested).at("sources")), chat_sources);
  EXPECT_EQ(text_of(parsed(tested), "knowledge_space_id"), space);
}

TEST_F(KnowledgeFlow, UploadsOverTheLimitAreRefusedBeforeTheyAreRead) {
  const std::string space = create_space("Grandes");
  // Raw connections send their headers by hand, so the authorization line is built once and
  // reused.
  const std::string head_auth = "authorization: Bearer " + access_ + "\r\n";
  // A well-formed space and a malformed id get the same 413, so the size limit is enforced before
  // the space id is even looked at.
  for (const std::string& path :
       {"/v1/admin/knowledge-spaces/" + space + "/documents",
        std::string("/v1/admin/knowledge-spaces/ks_bad/documents")}) {
    // A declared length over the limit: answered at once, without sending a byte of it.
    ts::RawConnection declared(port_);
    // 52428801 is 50 × 1048576 + 1, one byte over a 50 MiB limit. read_until stops at "}}", where
    // the nested JSON error body ends.
    declared.write("POST " + path + " HTTP/1.1\r\nhost: x\r\n" + head_auth +
                   "content-type: text/plain\r\ncontent-length: 52428801\r\n\r\n");
    const std::string answer = declared.read_until("}}");
    EXPECT_NE(answer.find("413"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"DOCUMENT_TOO_LARGE\""), std::string::npos) << answer;
  }
  // No length: refused once the body passes the limit.
  ts::RawConnection chunked(port_);
  // A single chunk whose size line is printed in hex (52428801 is 0x3200001), followed by that
  // many bytes and no terminating chunk; the server must refuse once the body runs past the limit.
  const std::size_t n = 52'428'801;
  std::string request = "POST /v1/admin/knowledge-spaces/" + space +
                        "/documents HTTP/1.1\r\nhost: x\r\n" + head_auth +
                        "content-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
  request += size_line;
  chunked.write(request);
  chunked.write(std::string(n, 'a'));
  const std::string answer = chunked.read_until("}}");
  EXPECT_NE(answer.find("413"), std::string::npos);
  EXPECT_NE(answer.find("\"DOCUMENT_TOO_LARGE\""), std::string::npos);
  // Neither refused upload left a document behind.
  const auto listed = admin("GET", "/v1/admin/knowledge-spaces/" + space + "/documents");
  EXPECT_EQ(parsed(listed).at("data").as_array().size(), 0U);
}

TEST_F(KnowledgeFlow, NothingOfADeletedDocumentOrSpaceOrFailedRunIsRetrieved) {
  const std::string space = create_space("Soporte");
  const std::string kept = upload_raw(space, "a.md", "El reembolso tarda una semana.");
  const std::string dropped = upload_raw(space, "b.md", "Otro texto sobre reembolso.");
  ASSERT_EQ(reindex(space, kept).status, 200U);
  ASSERT_EQ(reindex(space, dropped).status, 200U);
  // Both indexed documents are found before anything is removed.
  ASSERT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 2U);

  // A deleted document's points go with it.
  ASSERT_EQ(admin("DELETE", "/v1/admin/knowledge-spaces/" + space + "/documents/" + dropped).status,
            204U);
  auto sources = parsed(retrieval_test(space)).at("sources");
  ASSERT_EQ(sources.as_array().size(), 1U);
  EXPECT_EQ(text_of(sources.as_array()[0], "document_id"), kept);

  // A failed run leaves nothing half indexed: the document's earlier points are gone too.
  mock_->push(ts::MockAnswer::json(500, R"({"error":{"message":"down"}})"));
  const auto failed = reindex(space, kept);
  EXPECT_EQ(failed.status, 502U) << failed.body;
  EXPECT_NE(failed.body.find("\"EMBEDDING_FAILED\""), std::string::npos);
  const auto doc = admin("GET", "/v1/admin/knowledge-spaces/" + space + "/documents/" + kept);
  EXPECT_EQ(field(doc, "status"), "error");
  EXPECT_EQ(field(doc, "error_reason"), "EMBEDDING_FAILED");
  EXPECT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 0U);

  // A deleted space leaves no points behind for a new space that takes its name and collection.
  ASSERT_EQ(reindex(space, kept).status, 200U);
  ASSERT_EQ(admin("DELETE", "/v1/admin/knowledge-spaces/" + space).status, 204U);
  // A deleted space is refused with 503 by both the retrieval test and the chat.
  EXPECT_EQ(retrieval_test(space).status, 503U);
  EXPECT_EQ(chat(space, "gone-1").status, 503U);
  // The name is free again once its space is deleted; the only source found in the new space is
  // its own document.
  const std::string again = create_space("Soporte");
  const std::string fresh = upload_raw(again, "c.md", "Reembolso nuevo.");
  ASSERT_EQ(reindex(again, fresh).status, 200U);
  sources = parsed(retrieval_test(again)).at("sources");
  ASSERT_EQ(sources.as_array().size(), 1U);
  EXPECT_EQ(text_of(sources.as_array()[0], "document_id"), fresh);
}

TEST_F(KnowledgeFlow, ADocumentDeletedMidReindexIsNotRetrieved) {
  const std::string space = create_space("Carrera");
  const std::string doc = upload_raw(space, "a.md", "El reembolso en carrera.");
  // The embedding call is held, so the delete lands while the run is under way.
  ts::MockAnswer slow = ts::MockAnswer::json(
      200, R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1,0,0,1]}],)"
           R"("model":"embed-mock"})");
  // The answer is held until release(), keeping the run inside its embedding call.
  slow.hold_before = 0;
  mock_->push(slow);
  // Recorded before the thread starts, so the wait below is for this run's own embedding call.
  const std::size_t calls = mock_->requests().size();
  ts::TestResponse running;
  // The thread uses its own connection because client_ carries the DELETE at the same time.
  std::thread reindexer([&] {
    auto own = ts::connect_client(ts::Protocol::Http1, port_);
    running = reindex(space, doc, own.get());
  });
  // The DELETE is sent only after the provider has the embedding call, so it lands in the middle
  // of the run.
  const bool called = await_provider_calls(calls + 1);
  const auto deleted = admin("DELETE", "/v1/admin/knowledge-spaces/" + space + "/documents/" + doc);
  // Released and joined before any ASSERT: a fatal assertion before join would destroy a joinable
  // std::thread and terminate the program, and joining also makes `running` safe to read.
  mock_->release();
  reindexer.join();
  ASSERT_TRUE(called);
  EXPECT_EQ(deleted.status, 204U) << deleted.body;
  // The interrupted run reports the document as not found rather than finishing it.
  EXPECT_EQ(running.status, 404U) << running.body;
  EXPECT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 0U);
}

TEST_F(KnowledgeFlow, AReindexWhoseClientLeftRunsToItsEnd) {
  const std::string space = create_space("Abandono");
  const std::string doc = upload_raw(space, "a.md", "El reembolso abandonado.");
  ts::MockAnswer slow = ts::MockAnswer::json(
      200, R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1,0,0,1]}],)"
           R"("model":"embed-mock"})");
  slow.hold_before = 0;
  mock_->push(slow);
  const std::size_t calls = mock_->requests().size();
  {
    ts::RawConnection gone(port_);
    gone.write("POST /v1/admin/knowledge-spaces/" + space + "/documents/" + doc +
               "/reindex HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + access_ +
               "\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(await_provider_calls(calls + 1));
  }  // the client closes while the embedding call is held
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the server see it gone
  mock_->release();
  // Polls the document every 50 ms for up to 30 s until the run that nobody waits for reaches
  // "ready".
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = field(admin("GET", "/v1/admin/knowledge-spaces/" + space + "/documents/" + doc),
                   "status");
  }
  EXPECT_EQ(status, "ready");
  // The job row records success, so the run completed even though nobody was left to receive its
  // reply.
  EXPECT_EQ(scalar(db_url_, "SELECT status FROM kestro.embedding_jobs WHERE document_id = '" +
                                doc + "'"),
            "succeeded");
}

TEST_F(KnowledgeFlow, OfTwoConcurrentReindexesOneRuns) {
  const std::string space = create_space("Concurrencia");
  const std::string doc = upload_raw(space, "a.md", "El reembolso concurrente.");
  ts::MockAnswer slow = ts::MockAnswer::json(
      200, R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1,0,0,1]}],)"
           R"("model":"embed-mock"})");
  slow.hold_before = 0;  // the first run is held until the other one has its answer
  mock_->push(slow);
  // Each thread writes only its own slot, and `answered` counts the replies received so far.
  std::vector<unsigned> statuses(2);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto own = ts::connect_client(ts::Protocol::Http1, port_);
      statuses[i] = reindex(space, doc, own.get()).status;
      ++answered;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until one request has been answered, namely the one refused while the other is held, and
  // only then releases the held run.
  while (answered.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mock_->release();
  for (auto& t : threads) t.join();
  // Sorted so the outcome does not depend on which thread won: 200 sorts before 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
  // The refused reindex created no job row of its own.
  EXPECT_EQ(scalar(db_url_, "SELECT count(*) FROM kestro.embedding_jobs WHERE document_id = '" +
                                doc + "'"),
            "1");
  EXPECT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 1U);
}

TEST_F(KnowledgeFlow, RefusedUploadsLeaveNoFileAndAliasedNamesClash) {
  const std::string space = create_space("Ventas Norte");
  upload_raw(space, "a.md", "mismo contenido");
  // The same bytes under a different title are refused, so duplicates are detected by content.
  const auto twice = admin("POST", "/v1/admin/knowledge-spaces/" + space + "/documents?title=b",
                           "mismo contenido", "text/markdown");
  EXPECT_EQ(twice.status, 409U) << twice.body;
  EXPECT_NE(twice.body.find("Ya existe un documento con el mismo contenido"), std::string::npos);
  // The directory for the space holds a single file, which shows that the refused upload wrote
  // nothing to disk.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f :
       std::filesystem::directory_iterator(dir_ + "/docs/" + space)) {
    ++files;
  }
  EXPECT_EQ(files, 1U);

  // Another name that slugs alike would share the collection.
  const auto clash = admin("POST", "/v1/admin/knowledge-spaces", R"({"name":"ventas-norte"})");
  EXPECT_EQ(clash.status, 409U) << clash.body;
  EXPECT_NE(clash.body.find("\"RESOURCE_CONFLICT\""), std::string::npos);
  EXPECT_NE(clash.body.find("Ya existe un Knowledge Space con ese nombre."), std::string::npos);
}

// What a row expects; an empty code is not checked.
struct Expect {
  // A missing param means the error must have no param member at all, which is stricter than
  // leaving it unchecked; an empty message is not compared.
  unsigned status;
  std::string code{};
  std::string message{};
  std::optional<std::string> param{};
};

void expect_error(const ts::TestResponse& r, const Expect& e) {
  // ASSERT in a void helper returns only from the helper, so a table loop goes on to its next row.
  ASSERT_EQ(r.status, e.status) << r.body;
  if (e.code.empty()) return;
  const auto error = parsed(r).at("error");
  EXPECT_EQ(text_of(error, "code"), e.code) << r.body;
  if (!e.message.empty()) {
    EXPECT_EQ(text_of(error, "message"), e.message);
  }
  if (e.param) {
    EXPECT_EQ(text_of(error, "param"), *e.param) << r.body;
  } else {
    EXPECT_FALSE(error.as_object().contains("param")) << r.body;
  }
}

// Expectations shared by several tables: a space that is unknown or malformed, another resource
// that is not found, and a body that cannot be read.
const Expect kSpaceNotFound{404, "KNOWLEDGE_SPACE_NOT_FOUND", "Knowledge space no encontrado."};
const Expect kResourceNotFound{404, "RESOURCE_NOT_FOUND", "Recurso no encontrado."};
const Expect kInvalidJson{400, "INVALID_JSON", "Body JSON inválido o no coincide con el esquema."};

// One table entry: the name is shown by SCOPED_TRACE, and the content type is sent only when the
// entry has a body.
struct Row {
  std::string name;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  Expect expect;
  std::string content_type = "application/json";
};

TEST_F(KnowledgeFlow, EveryRouteAndTheChatRefuseAnotherOrganizationsSpaceAndDocument) {
  // Another organization's space and document, written straight to the database.
  const std::string suffix = std::to_string(::getpid()) + std::to_string(port_);
  // Well-formed ids from the domain generators, so the routes' format checks pass and any refusal
  // can only come from the organization check.
  const std::string org = domain::OrgId::new_id().str();
  const std::string space = domain::KnowledgeSpaceId::new_id().str();
  const std::string doc = domain::DocumentId::new_id().str();
  // RETURNING id gives scalar a row to return, so each insert is confirmed by getting its id back.
  ASSERT_EQ(scalar(db_url_, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org +
                                "', 'other-" + suffix + "', 'Other') RETURNING id"),
            org);
  ASSERT_EQ(scalar(db_url_,
                   "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, "
                   "vector_collection) VALUES ('" + space + "', '" + org +
                       "', 'Ajeno', 'kestro__other_" + suffix + "') RETURNING id"),
            space);
  // The document row has a 64-character hex digest and no file on disk; no route ever gets as far
  // as reading it.
  ASSERT_EQ(scalar(db_url_,
                   "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
                   "storage_uri, mime_type, size_bytes, content_sha256) VALUES ('" + doc + "', '" +
                       org + "', '" + space + "', 't', 'x', 'text/plain', 1, '" +
                       std::string(64, 'a') + "') RETURNING id"),
            doc);
  const std::string base = "/v1/admin/knowledge-spaces/" + space;
  // Space routes answer KNOWLEDGE_SPACE_NOT_FOUND, document routes answer RESOURCE_NOT_FOUND, and
  // the retrieval test treats the foreign space as unavailable and names knowledge_space_id as the
  // param.
  const std::vector<Row> rows = {
      {"Read", "GET", base, std::nullopt, kSpaceNotFound},
      {"Update", "PATCH", base, R"({"name":"mío"})", kSpaceNotFound},
      {"Delete", "DELETE", base, std::nullopt, kSpaceNotFound},
      {"RetrievalTest", "POST", base + "/retrieval-test", R"({"query":"x"})",
       {503, "KNOWLEDGE_SPACE_UNAVAILABLE", "Knowledge Space no disponible para retrieval.",
        "knowledge_space_id"}},
      {"Upload", "POST", base + "/documents?title=a", "hola", kResourceNotFound, "text/plain"},
      {"ReadDocument", "GET", base + "/documents/" + doc, std::nullopt, kResourceNotFound},
      {"DeleteDocument", "DELETE", base + "/documents/" + doc, std::nullopt, kResourceNotFound},
      {"Reindex", "POST", base + "/documents/" + doc + "/reindex", std::nullopt,
       kResourceNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error(admin(row.method, row.path, row.body, row.content_type), row.expect);
  }
  // Listing the foreign space's documents is not an error: it returns an empty first page.
  const auto listed = admin("GET", base + "/documents");
  ASSERT_EQ(listed.status, 200U);
  EXPECT_EQ(listed.body, R"({"data":[],"next_cursor":null,"has_more":false})");
  expect_error(chat(space, "foreign-1"),
               {503, "KNOWLEDGE_SPACE_UNAVAILABLE", "Knowledge Space no disponible para retrieval.",
                "knowledge_space_id"});
  // None of the refused calls changed anything: the space is not deleted or renamed, and the
  // document was never reindexed.
  EXPECT_EQ(scalar(db_url_, "SELECT count(*) FROM kestro.knowledge_spaces WHERE id = '" + space +
                                "' AND deleted_at IS NULL AND name = 'Ajeno'"),
            "1");
  EXPECT_EQ(scalar(db_url_, "SELECT status FROM kestro.documents WHERE id = '" + doc + "'"),
            "uploaded");
}

TEST_F(KnowledgeFlow, SpaceRoutesRefuseWithExactAnswers) {
  const std::string space = create_space("Ventas");
  const std::string path = "/v1/admin/knowledge-spaces/" + space;
  // These entries fix the order of the checks: a malformed id is reported before the body's
  // fields, a body that cannot be parsed is reported before the id, names are compared after
  // trimming and ignoring case, status values are case-sensitive, any cursor is refused (even an
  // empty one), and an unknown embedding model ends in a 500 with no param.
  const std::vector<Row> rows = {
      {"BlankName", "POST", "/v1/admin/knowledge-spaces", R"({"name":"   "})",
       {400, "INVALID_FIELD", "El nombre no puede estar vacío.", "name"}},
      {"EmptyModelId", "POST", "/v1/admin/knowledge-spaces", R"({"name":"x","embedding_model_id":""})",
       {400, "INVALID_FIELD", "Modelo de embedding inválido.", "embedding_model_id"}},
      {"UnknownModel", "POST", "/v1/admin/knowledge-spaces",
       R"({"name":"y","embedding_model_id":"mdl_aaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       {500, "INTERNAL_ERROR", "Error interno."}},
      {"NameTakenInAnotherCase", "POST", "/v1/admin/knowledge-spaces", R"({"name":" VENTAS "})",
       {409, "RESOURCE_CONFLICT", "Ya existe un Knowledge Space con ese nombre."}},
      {"NotJson", "POST", "/v1/admin/knowledge-spaces", "{", kInvalidJson},
      {"ShortIdRead", "GET", "/v1/admin/knowledge-spaces/ks_abc", std::nullopt, kSpaceNotFound},
      {"ShortIdBeatsBlankName", "PATCH", "/v1/admin/knowledge-spaces/ks_abc", R"({"name":" "})",
       kSpaceNotFound},
      {"BodyBeforePath", "PATCH", "/v1/admin/knowledge-spaces/ks_abc", "nope", kInvalidJson},
      {"StatusCase", "PATCH", path, R"({"status":"Active"})",
       {400, "INVALID_FIELD", "Estado de Knowledge Space inválido.", "status"}},
      {"Cursor", "GET", "/v1/admin/knowledge-spaces?cursor=&limit=5", std::nullopt,
       {400, "INVALID_FIELD", "Cursor no soportado por el use case actual.", "cursor"}},
      {"UnknownDelete", "DELETE", "/v1/admin/knowledge-spaces/ks_" + std::string(26, 'z'),
       std::nullopt, kSpaceNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error(admin(row.method, row.path, row.body, row.content_type), row.expect);
  }

  // An empty patch writes nothing; a real one is audited and keeps the collection.
  const auto before = admin("GET", path);
  // Null fields mean no change, and the reply is identical to the earlier read.
  const auto same = admin("PATCH", path, R"({"name":null,"status":null})");
  ASSERT_EQ(same.status, 200U);
  EXPECT_EQ(same.body, before.body);
  const auto renamed =
      admin("PATCH", path, R"({"name":"Ventas Sur","description":"  ","status":"disabled"})");
  ASSERT_EQ(renamed.status, 200U) << renamed.body;
  EXPECT_EQ(field(renamed, "vector_collection"), field(before, "vector_collection"));
  EXPECT_EQ(field(renamed, "status"), "disabled");
  EXPECT_TRUE(parsed(renamed).at("description").is_null());
  // Ordering by action as well breaks ties between equal timestamps; only the creation and the
  // real patch appear, so the empty patch wrote no audit row.
  EXPECT_EQ(scalar(db_url_, "SELECT string_agg(action, ',' ORDER BY occurred_at, action) FROM "
                            "kestro.audit_logs WHERE resource_id = '" + space + "'"),
            "knowledge_space.created,knowledge_space.updated");
  // A limit of 0 still returns a page with one item and has_more set.
  const auto page = admin("GET", "/v1/admin/knowledge-spaces?limit=0");
  ASSERT_EQ(page.status, 200U);
  EXPECT_EQ(parsed(page).at("data").as_array().size(), 1U);
  EXPECT_TRUE(parsed(page).at("has_more").as_bool());
  // The 500 from the unknown model is logged as a backend error.
  EXPECT_NE(stop_and_logs().find("knowledge_spaces backend error"), std::string::npos);
}

TEST_F(KnowledgeFlow, DocumentRoutesRefuseWithExactAnswers) {
  const std::string space = create_space("Documentos");
  const std::string docs = "/v1/admin/knowledge-spaces/" + space + "/documents";
  const Expect unsupported{415, "DOCUMENT_TYPE_UNSUPPORTED",
                           "El tipo de documento no está soportado."};
  // Entries fix the order and the matching: a media type that has only parameters is refused, an
  // empty title is reported before an unsupported type, the JSON form's inner mime_type is refused
  // with its parameters while the outer content type matches regardless of case and parameters, a
  // byte above 255 makes the body invalid, a malformed space id and a well-formed unknown one get
  // different codes, and an uppercase document prefix counts as malformed.
  const std::vector<Row> rows = {
      {"EmptyMediaType", "POST", docs, "x", {400, "INVALID_FIELD", "Content-Type inválido.",
                                            "content_type"}, " ; charset=utf-8"},
      {"TitleBeforeType", "POST", docs + "?title=", "x",
       {400, "INVALID_FIELD", "El título del documento no puede estar vacío.", "title"},
       "image/png"},
      {"RawType", "POST", docs, "x", unsupported, "image/png"},
      {"JsonTypeKeepsItsParameters", "POST", docs,
       R"({"title":"a","mime_type":"text/plain; charset=utf-8","bytes":[104]})", unsupported,
       "Application/JSON; charset=utf-8"},
      {"JsonShape", "POST", docs, R"({"title":"a","mime_type":"text/plain","bytes":[300]})",
       kInvalidJson},
      {"MalformedSpace", "POST", "/v1/admin/knowledge-spaces/ks_x/documents", "x",
       kSpaceNotFound, "text/plain"},
      {"UnknownSpace", "POST", "/v1/admin/knowledge-spaces/ks_" + std::string(26, 'q') +
                                   "/documents", "x", kResourceNotFound, "text/plain"},
      {"ListCursor", "GET", docs + "?cursor=", std::nullopt,
       {400, "INVALID_FIELD", "Cursor no soportado por el use case actual.", "cursor"}},
      {"BothIdsMalformed", "GET", "/v1/admin/knowledge-spaces/ks_x/documents/doc_x", std::nullopt,
       kSpaceNotFound},
      {"DocumentIdMalformed", "DELETE", docs + "/doc_x", std::nullopt, kResourceNotFound},
      {"ReindexDocumentIdMalformed", "POST", docs + "/DOC_x/reindex", std::nullopt,
       kResourceNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error(admin(row.method, row.path, row.body, row.content_type), row.expect);
  }
  {
    // Built by hand so that a body goes out with no content-type at all.
    ts::TestRequest req{"POST", docs, {{"authorization", "Bearer " + access_}}, "x"};
    expect_error(client_->send(req),
                 {400, "INVALID_FIELD", "Content-Type requerido.", "content_type"});
  }

  // A raw upload: the title from the header when the query has none; a header that is not
  // visible ASCII is ignored.
  ts::TestRequest titled{"POST", docs,
                         {{"authorization", "Bearer " + access_},
                          {"content-type", "text/plain"},
                          {"x-kestro-document-title", "cafÃ©.txt"}},
                         "hola"};
  const auto made = client_->send(titled);
  ASSERT_EQ(made.status, 201U) << made.body;
  EXPECT_EQ(field(made, "filename"), "document");
  EXPECT_EQ(field(made, "mime_type"), "text/plain");
  // A fixed checksum of the four-byte body; it changes with any change to the body text.
  EXPECT_EQ(field(made, "checksum"),
            "b221d9dbb083a7f33428d7c2a3c3198ae925614d70210e28716ccaa7cd4ddb79");
  EXPECT_EQ(parsed(made).at("size_bytes").as_int64(), 4);
  EXPECT_TRUE(parsed(made).at("error_reason").is_null());

  // A PDF is accepted, but has no text to index.
  const auto pdf = admin("POST", docs + "?title=m.pdf", "%PDF-1.4", "application/pdf");
  ASSERT_EQ(pdf.status, 201U) << pdf.body;
  expect_error(reindex(space, field(pdf, "id")), unsupported);
  const auto failed = admin("GET", docs + "/" + field(pdf, "id"));
  EXPECT_EQ(field(failed, "status"), "error");
  EXPECT_EQ(field(failed, "error_reason"), "unsupported_document_extraction_type");

  // A disabled space takes uploads but no reindex, and no job is made.
  ASSERT_EQ(admin("PATCH", "/v1/admin/knowledge-spaces/" + space, R"({"status":"disabled"})").status,
            200U);
  const std::string doc = upload_raw(space, "x.md", "texto");
  expect_error(reindex(space, doc), {503, "KNOWLEDGE_SPACE_UNAVAILABLE",
                                     "Pipeline RAG no disponible para documentos.",
                                     "knowledge_space_id"});
  // No job row exists, so the unavailable-space check comes before a job is created.
  EXPECT_EQ(scalar(db_url_, "SELECT count(*) FROM kestro.embedding_jobs WHERE document_id = '" +
                                doc + "'"),
            "0");
  // Stopping the server returns everything it logged, in which the unsupported-type and
  // backend-error lines must appear.
  const std::string logs = stop_and_logs();
  EXPECT_NE(logs.find("document MIME type unsupported"), std::string::npos);
  EXPECT_NE(logs.find("document admin backend error"), std::string::npos);
}

TEST_F(KnowledgeFlow, RetrievalTestReadsItsBodyAndBoundsItsNumbers) {
  const std::string space = create_space("Pruebas");
  const std::string test = "/v1/admin/knowledge-spaces/" + space + "/retrieval-test";
  // The content type must be JSON, but a wrong one is reported as INVALID_JSON. top_k must be a
  // non-negative integer that fits in 32 bits (4294967296 is 2^32). Duplicate keys and a missing
  // query are refused, a bad body is reported before a bad path, and a malformed id is reported
  // before a blank query.
  const std::vector<Row> rows = {
      {"TextPlain", "POST", test, R"({"query":"x"})",
       {400, "INVALID_JSON", "Content-Type debe ser application/json."}, "text/plain"},
      {"NegativeTopK", "POST", test, R"({"query":"x","top_k":-1})", kInvalidJson},
      {"FractionalTopK", "POST", test, R"({"query":"x","top_k":2.5})", kInvalidJson},
      {"TopKTooWide", "POST", test, R"({"query":"x","top_k":4294967296})", kInvalidJson},
      {"TopKAsText", "POST", test, R"({"query":"x","top_k":"5"})", kInvalidJson},
      {"QueryTwice", "POST", test, R"({"query":"x","query":"y"})", kInvalidJson},
      {"NoQuery", "POST", test, R"({"top_k":1})", kInvalidJson},
      {"BadBodyBeatsBadPath", "POST", "/v1/admin/knowledge-spaces/ks_x/retrieval-test", "{",
       kInvalidJson},
      {"ShortId", "POST", "/v1/admin/knowledge-spaces/ks_x/retrieval-test", R"({"query":" "})",
       kSpaceNotFound},
      {"BlankQuery", "POST", test, R"({"query":" \t "})",
       {400, "INVALID_FIELD", "La consulta no puede estar vacía.", "query"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error(admin(row.method, row.path, row.body, row.content_type), row.expect);
  }
  // A collection to search: one indexed document.
  ASSERT_EQ(reindex(space, upload_raw(space, "a.md", "El reembolso.")).status, 200U);
  struct Bound {
    std::string body;
    std::int64_t top_k;
  };
  // Without top_k the search uses 5, 0 is raised to 1 and 50 is capped at 20. max_context_chars 0
  // still returns the source, debug is accepted, and an array body is read by position with its
  // nulls taking the defaults.
  for (const Bound& b : std::vector<Bound>{{R"({"query":"x","debug":true})", 5},
                                           {R"({"query":"x","top_k":0})", 1},
                                           {R"({"query":"x","top_k":50,"max_context_chars":0})", 20},
                                           {R"(["x",null,null])", 5}}) {
    SCOPED_TRACE(b.body);
    const auto r = admin("POST", test, b.body);
    ASSERT_EQ(r.status, 200U) << r.body;
    EXPECT_EQ(parsed(r).at("rag_decision").at("top_k").as_int64(), b.top_k);
    EXPECT_EQ(parsed(r).at("sources").as_array().size(), 1U);
  }
}

// A document whose row could not be marked deleted keeps everything it had: the delete changes
// the row first, so a failure there leaves nothing half removed.
TEST_F(KnowledgeFlow, ADeleteWhoseRowUpdateFailsLeavesTheDocumentOrSpaceAsItWas) {
  const std::string space = create_space("Intacto");
  const std::string doc = upload_raw(space, "a.md", "El reembolso intacto.");
  ASSERT_EQ(reindex(space, doc).status, 200U);
  const std::string chunks_sql =
      "SELECT count(*) FROM kestro.document_chunks WHERE document_id = '" + doc + "'";
  // The chunk count before the failed deletes, compared again after each attempt.
  const std::string chunks = scalar(db_url_, chunks_sql);
  ASSERT_NE(chunks, "0");
  // The trigger refuses only an update that sets deleted_at from null to a value, that is a soft
  // delete, so every other update still goes through; it lives only in this case's own database.
  ASSERT_EQ(exec(db_url_,
                 "CREATE FUNCTION kestro.refuse_soft_delete() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$"),
            "");
  for (const std::string table : {"documents", "knowledge_spaces"}) {
    ASSERT_EQ(exec(db_url_, "CREATE TRIGGER refuse_soft_delete BEFORE UPDATE ON kestro." + table +
                                " FOR EACH ROW WHEN (OLD.deleted_at IS NULL AND NEW.deleted_at "
                                "IS NOT NULL) EXECUTE FUNCTION kestro.refuse_soft_delete()"),
              "");
  }

  const std::string doc_path = "/v1/admin/knowledge-spaces/" + space + "/documents/" + doc;
  // The document delete answers 503, and the row, its chunks, its file and its points all survive.
  EXPECT_EQ(admin("DELETE", doc_path).status, 503U);
  const auto still = admin("GET", doc_path);
  ASSERT_EQ(still.status, 200U);
  EXPECT_EQ(field(still, "status"), "ready");
  EXPECT_EQ(scalar(db_url_, chunks_sql), chunks);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/docs/" + space + "/" + doc));
  EXPECT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 1U);

  // The space delete fails with 500 rather than 503, and it too leaves the space, its chunks and
  // its points in place.
  EXPECT_EQ(admin("DELETE", "/v1/admin/knowledge-spaces/" + space).status, 500U);
  EXPECT_EQ(admin("GET", "/v1/admin/knowledge-spaces/" + space).status, 200U);
  EXPECT_EQ(scalar(db_url_, chunks_sql), chunks);
  EXPECT_EQ(parsed(retrieval_test(space)).at("sources").as_array().size(), 1U);
}

// What a delete could not remove while the vector store was down is swept when the server starts.
TEST_F(KnowledgeFlow, LeftoversOfADeleteAreSweptAtStartUp) {
  const std::string space = create_space("Arranque");
  const std::string doc = upload_raw(space, "a.md", "El reembolso al arrancar.");
  ASSERT_EQ(reindex(space, doc).status, 200U);
  const std::string collection = scalar(
      db_url_, "SELECT vector_collection FROM kestro.knowledge_spaces WHERE id = '" + space + "'");
  ASSERT_GT(standin_->point_count(collection).value_or(0), 0U);

  standin_->set_down(true);
  EXPECT_EQ(admin("DELETE", "/v1/admin/knowledge-spaces/" + space + "/documents/" + doc).status,
            204U);
  standin_->set_down(false);
  EXPECT_GT(standin_->point_count(collection).value_or(0), 0U);
  const std::string cleaned_sql =
      "SELECT cleaned_up_at IS NOT NULL FROM kestro.documents WHERE id = '" + doc + "'";
  EXPECT_EQ(scalar(db_url_, cleaned_sql), "f");

  // The periodic sweep is minutes away: only the one at start-up can do this in time.
  restart();
  EXPECT_TRUE(eventually([&] {
    return standin_->point_count(collection).value_or(0) == 0 &&
           scalar(db_url_, cleaned_sql) == "t";
  }));
}

// Sweeps every second, as the tests below need.
class KnowledgeCleanupFlow : public KnowledgeFlow {
 protected:
  // A one-second sweep interval, so leftovers go within the wait of eventually().
  std::vector<std::string> extra_env() const override {
    return {"KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS=1"};
  }
};

TEST_F(KnowledgeCleanupFlow, DeletesAnswerWhileTheVectorStoreIsDownAndItsLeftoversGoOnceItIsBack) {
  const std::string space = create_space("Caida");
  const std::string gone = upload_raw(space, "a.md", "El reembolso caído.");
  const std::string kept = upload_raw(space, "b.md", "El reembolso que queda.");
  ASSERT_EQ(reindex(space, gone).status, 200U);
  ASSERT_EQ(reindex(space, kept).status, 200U);
  const std::string collection = scalar(
      db_url_, "SELECT vector_collection FROM kestro.knowledge_spaces WHERE id = '" + space + "'");
  ASSERT_GT(standin_->point_count(collection).value_or(0), 0U);

  standin_->set_down(true);
  const std::string docs = "/v1/admin/knowledge-spaces/" + space + "/documents";
  // Answered with 204 and an empty body while the vector store is down.
  const auto doc_deleted = admin("DELETE", docs + "/" + gone);
  EXPECT_EQ(doc_deleted.status, 204U) << doc_deleted.body;
  EXPECT_EQ(doc_deleted.body, "");
  // Gone for the routes at once.
  EXPECT_EQ(admin("GET", docs + "/" + gone).status, 404U);
  const auto listed = parsed(admin("GET", docs)).at("data").as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(text_of(listed[0], "id"), kept);
  // What the database and the disk hold went with it; the points could not.
  EXPECT_EQ(scalar(db_url_, "SELECT count(*) FROM kestro.document_chunks WHERE document_id = '" +
                                gone + "'"),
            "0");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/docs/" + space + "/" + gone));
  EXPECT_GT(standin_->point_count(collection).value_or(0), 0U);

  // The space delete also answers while the store is down, and the space is gone for its routes at
  // once.
  const auto space_deleted = admin("DELETE", "/v1/admin/knowledge-spaces/" + space);
  EXPECT_EQ(space_deleted.status, 204U) << space_deleted.body;
  EXPECT_EQ(admin("GET", "/v1/admin/knowledge-spaces/" + space).status, 404U);
  EXPECT_EQ(retrieval_test(space).status, 503U);

  standin_->set_down(false);
  // Once the store is back, the sweep empties the collection and stamps cleaned_up_at on both the
  // space and the deleted document.
  EXPECT_TRUE(eventually([&] {
    return standin_->point_count(collection).value_or(0) == 0 &&
           scalar(db_url_, "SELECT count(*) FROM kestro.knowledge_spaces WHERE id = '" + space +
                               "' AND cleaned_up_at IS NOT NULL") == "1" &&
           scalar(db_url_, "SELECT count(*) FROM kestro.documents WHERE id = '" + gone +
                               "' AND cleaned_up_at IS NOT NULL") == "1";
  }));
  EXPECT_EQ(scalar(db_url_, "SELECT count(*) FROM kestro.document_chunks WHERE "
                            "knowledge_space_id = '" + space + "'"),
            "0");
  // Deleting the space also removed the file of the document that was never deleted on its own.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/docs/" + space + "/" + kept));
}

}  // namespace
}  // namespace knowledge_flow_pgtest
}  // namespace kestro
