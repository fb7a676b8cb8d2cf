// The rekey mode end to end: the real executable against a migrated scratch database holding
// secrets sealed under key version 1.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "common/base64.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "server/embedded_migrations.hpp"
#include "server/migrate.hpp"
#include "server/pg_pool.hpp"
#include "support/run_blocking.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"

namespace kestro::server {
namespace rekey_cli_pgtest {
namespace {

using app::SecretBytes;
using app::SecretPurpose;
using Bytes = std::vector<std::uint8_t>;

// These deleters let unique_ptr release libpq connections and results on every path, including the
// throws in exec and connect.
struct PqFinish {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PqClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PqFinish>;
using PgResult = std::unique_ptr<PGresult, PqClear>;

// Any status other than a completed command or returned rows throws with the server's message and
// the first 200 characters of the SQL. The result is already owned by r, so it is cleared even
// when this throws.
PgResult exec(PGconn* conn, const std::string& sql) {
  PgResult r(PQexec(conn, sql.c_str()));
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string(PQresultErrorMessage(r.get())) +
                             "in: " + sql.substr(0, 200));
  }
  return r;
}

// A failed connection throws with libpq's message, and the unique_ptr still frees the connection
// object.
PgConn connect(const std::string& url) {
  PgConn conn(PQconnectdb(url.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
  }
  return conn;
}

// Builds a Postgres bytea hex literal, high nibble first: bytes {0x01, 0xab} give '\x01ab'::bytea.
// The doubled backslash in the source becomes one backslash in the SQL.
std::string hex_literal(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'\\x";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out + "'::bytea";
}

// Skips the two-character \x prefix and reads two hex digits per byte, so "\x01ab" gives {0x01,
// 0xab}. A lone trailing digit is dropped by the i + 1 bound.
Bytes from_hex_text(std::string_view text) {  // bytea in text output: \x...
  Bytes out;
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds a 32-byte key in which every byte is fill, so the fill byte alone identifies a key.
SecretBytes kek(std::uint8_t fill) {
  SecretBytes k(32);
  for (auto& b : k.bytes()) b = fill;
  return k;
}

// Standard padded base64 is the form in which the key variables are given.
std::string kek_base64(std::uint8_t fill) {
  return common::base64_encode(kek(fill).bytes(), common::Base64Variant::StandardPadded);
}

// Unpadded URL-safe base64 is the text form stored in conversation_messages.content_envelope.
std::string base64url(const Bytes& bytes) {
  return common::base64_encode(bytes, common::Base64Variant::UrlSafeUnpadded);
}

// Seals under the given version label, but always with the key built from fill, so a version label
// can be paired with a key the server holds under a different version. A sealing failure throws
// and stops the test's setup.
Bytes seal(std::uint32_t version, std::uint8_t fill, SecretPurpose purpose,
           const std::string& plaintext) {
  auto sealed = infra::LocalKekSecretProvider(version, kek(fill))
                    .seal(purpose, SecretBytes::copy_of(plaintext));
  if (!sealed) throw std::runtime_error("seal: " + sealed.error().display());
  return *sealed;
}

// MFA secrets use LocalEnvelopeCipher, which takes no version, unlike the other three kinds of
// secret.
Bytes seal_mfa(std::uint8_t fill, const std::string& plaintext) {
  auto sealed = infra::LocalEnvelopeCipher(kek(fill)).seal(app::kMfaSecretsPurpose,
                                                           SecretBytes::copy_of(plaintext));
  if (!sealed) throw std::runtime_error("seal: " + sealed.error().display());
  return *sealed;
}

// Zero-pads to six digits: numbered("cred_", 42) gives "cred_000042", so sorting ids as text
// matches numeric order.
std::string numbered(std::string_view prefix, int i) {
  std::string n = std::to_string(i);
  return std::string(prefix) + std::string(6 - n.size(), '0') + n;
}

// The embedded migrations through the start-up runner; the failure report, or "".
boost::asio::awaitable<std::string> migrate(std::string url) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The third argument is max_connections, here 2.
  auto pool = build_pg_pool(executor, url, 2, 0);
  if (!pool) co_return format_exit_report(pool.error());
  auto outcome = co_await migrate_on_start(*pool, true, 60, embedded_migrations());
  // The pool is closed before the outcome is checked, so both success and failure release it.
  pool->close();
  if (!outcome) co_return format_exit_report(outcome.error());
  // An empty string means success, which SetUp asserts against.
  co_return std::string();
}

// These are the fill bytes of the old and new KEKs: 32 bytes of 0x01 and 32 bytes of 0x02.
constexpr std::uint8_t kOldKek = 0x01;
constexpr std::uint8_t kNewKek = 0x02;

// Each test gets its own migrated scratch database with one organization, one provider and one
// conversation, which every secret row inserted later references.
class RekeyMode : public testing::Test {
 protected:
  void SetUp() override {
    url_ = testing_support::create_scratch_database();
    // Migration runs through the server's own runner before the direct connection opens. Any
    // failure message fails the assertion and ends the test.
    ASSERT_EQ(testing_support::run_blocking(migrate(url_)), "");
    conn_ = connect(url_);
    exec(conn_.get(), R"sql(
      INSERT INTO kestro.organizations (id, slug, name) VALUES ('org_a', 'acme', 'Acme');
      INSERT INTO kestro.providers (id, organization_id, name, kind, base_url)
          VALUES ('prov_a', 'org_a', 'p', 'openai_compatible', 'http://p');
      INSERT INTO kestro.conversations (id, organization_id, created_by_principal, title)
          VALUES ('conv_a', 'org_a', 'key_x', 't');
    )sql");
  }

  // Builds one multi-row INSERT of count rows numbered from first. Every envelope is sealed with
  // kOldKek whatever version is given, and its plaintext, "sk-" plus the id, ties it to its row.
  // Rows whose index ends in 07 within each hundred (7, 107, 207 and so on) are soft-deleted.
  void add_credentials(int first, int count, std::uint32_t version) {
    std::string sql =
        "INSERT INTO kestro.provider_credentials (id, "
        "organization_id, provider_id, label, "
        "secret_envelope, deleted_at) VALUES ";
    for (int i = first; i < first + count; ++i) {
      const std::string id = numbered("cred_", i);
      if (i != first) sql += ",";
      sql += "('" + id + "', 'org_a', 'prov_a', 'l', " +
             hex_literal(seal(version, kOldKek, SecretPurpose::ByokCredentials,
                              "sk-" + id)) +
             (i % 100 == 7 ? ", now())" : ", NULL)");  // soft-deleted rows are included
    }
    exec(conn_.get(), sql);
  }

  // Messages are all version 1 under kOldKek, stored as base64 text rather than bytes, with
  // sequence equal to their index.
  void add_messages(int count) {
    std::string sql =
        "INSERT INTO kestro.conversation_messages (id, conversation_id, "
        "organization_id, "
        "sequence, role, content_envelope, created_by_principal) VALUES ";
    for (int i = 0; i < count; ++i) {
      const std::string id = numbered("msg_", i);
      if (i != 0) sql += ",";
      sql += "('" + id + "', 'conv_a', 'org_a', " + std::to_string(i) + ", 'user', '" +
             base64url(seal(1, kOldKek, SecretPurpose::ConversationMessages, "hola " + id)) +
             "', 'key_x')";
    }
    exec(conn_.get(), sql);
  }

  // Issues one INSERT per webhook, each sealed at version 1 under kOldKek.
  void add_webhooks(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = numbered("whk_", i);
      exec(conn_.get(),
           "INSERT INTO kestro.webhooks (id, organization_id, name, "
           "target_url, secret_envelope) "
           "VALUES ('" +
               id + "', 'org_a', 'w', 'https://h', " +
               hex_literal(seal(1, kOldKek, SecretPurpose::WebhookSecrets, "whsec-" + id)) + ")");
    }
  }

  void add_mfa(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string user = numbered("usr_", i);
      const std::string id = numbered("mfa_", i);
      // Each MFA row needs its own user, so both inserts go in one PQexec call, with the user
      // first.
      exec(conn_.get(),
           "INSERT INTO kestro.users (id, organization_id, email, "
           "display_name, password_hash) "
           "VALUES ('" +
               user + "', 'org_a', '" + user +
               "@acme.test', 'U', 'h');"
               "INSERT INTO kestro.user_mfa (id, organization_id, "
               "user_id, secret_envelope) VALUES ('" +
               id + "', 'org_a', '" + user + "', " + hex_literal(seal_mfa(kOldKek, "TOTP" + id)) +
               ")");
    }
  }

  // Every stored secret, by table and id.
  std::map<std::string, std::string> snapshot() {
    // Keys are prefixed with the kind, so equal ids in different tables cannot collide. Byte
    // columns are hex-encoded in SQL and messages are kept as stored, so two snapshots compare
    // byte for byte.
    std::map<std::string, std::string> out;
    for (const char* sql : {
             "SELECT 'cred ' || id, encode(secret_envelope, 'hex') FROM "
             "kestro.provider_credentials",
             "SELECT 'msg ' || id, content_envelope FROM "
             "kestro.conversation_messages",
             "SELECT 'whk ' || id, encode(secret_envelope, 'hex') FROM "
             "kestro.webhooks",
             "SELECT 'mfa ' || id, encode(secret_envelope, 'hex') FROM "
             "kestro.user_mfa",
         }) {
      PgResult r = exec(conn_.get(), sql);
      for (int i = 0; i < PQntuples(r.get()); ++i)
        out[PQgetvalue(r.get(), i, 0)] = PQgetvalue(r.get(), i, 1);
    }
    return out;
  }

  // (id, envelope bytes) of a byte column.
  std::vector<std::pair<std::string, Bytes>> envelopes(const std::string& table,
                                                       const std::string& column) {
    // The column comes back as bytea hex text and is decoded by from_hex_text. Because ids are
    // zero-padded, ORDER BY id yields the rows in numeric order.
    PgResult r =
        exec(conn_.get(), "SELECT id, " + column + " FROM kestro." + table + " ORDER BY id");
    std::vector<std::pair<std::string, Bytes>> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      out.emplace_back(PQgetvalue(r.get(), i, 0), from_hex_text(PQgetvalue(r.get(), i, 1)));
    }
    return out;
  }

  // The mode with both keys: version 1 under kOldKek moves to version 2 under
  // kNewKek.
  testing_support::ProcessResult rekey(std::vector<std::string> args = {"rekey"}) {
    // Only the rekey variables are passed to the child. args defaults to the single word rekey.
    return testing_support::run_process(
        KESTRO_SERVER_BIN, args,
        {"KESTRO_DATABASE_URL=" + url_, "KESTRO_KEY_VERSION=2",
         "KESTRO_MASTER_KEY=" + kek_base64(kNewKek), "KESTRO_PREVIOUS_KEY_VERSION=1",
         "KESTRO_PREVIOUS_MASTER_KEY=" + kek_base64(kOldKek)});
  }

  // This is the scratch database URL, which is also handed to the child process.
  std::string url_;
  // This direct libpq connection seeds rows and reads them back, and it stays open while the child
  // runs.
  PgConn conn_;
};

TEST_F(RekeyMode, ReencryptsEverySecretAndASecondRunChangesNothing) {
  // The credentials include the soft-deleted rows 7, 107 and so on up to 1107.
  add_credentials(0, 1203, 1);  // three full batches and a short one
  add_messages(501);
  add_webhooks(3);
  add_mfa(2);

  const auto first = rekey();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The start line goes to standard output under the rekey_cli log target and names all three
  // versions.
  EXPECT_NE(first.out.find("INFO kestro_server::rekey_cli: rekey: iniciando job "
                           "active_key_version=2 previous_key_version=1 target_key_version=2\n"),
            std::string::npos)
      << first.out;
  // 1709 is 1203 credentials + 501 messages + 3 webhooks + 2 MFA rows, with the soft-deleted
  // credentials included.
  EXPECT_NE(first.out.find("rekey: job completado scanned=1709 reencrypted=1709 "
                           "already_current=0\n"),
            std::string::npos)
      << first.out;

  // Only the version 2 provider under kNewKek opens them, and each plaintext must match its own
  // id, so no envelope landed on another row.
  const infra::LocalKekSecretProvider active(2, kek(kNewKek));
  for (const auto& [id, envelope] : envelopes("provider_credentials", "secret_envelope")) {
    auto opened = active.open(SecretPurpose::ByokCredentials, envelope);
    ASSERT_TRUE(opened.has_value()) << id << ": " << opened.error().display();
    EXPECT_EQ(opened->view(), "sk-" + id);
  }
  for (const auto& [id, envelope] : envelopes("webhooks", "secret_envelope")) {
    auto opened = active.open(SecretPurpose::WebhookSecrets, envelope);
    ASSERT_TRUE(opened.has_value()) << id;
    EXPECT_EQ(opened->view(), "whsec-" + id);
  }
  PgResult messages =
      exec(conn_.get(), "SELECT id, content_envelope FROM kestro.conversation_messages");
  ASSERT_EQ(PQntuples(messages.get()), 501);
  // Messages are stored as text, so each one is base64url-decoded before it is opened.
  for (int i = 0; i < PQntuples(messages.get()); ++i) {
    const std::string id = PQgetvalue(messages.get(), i, 0);
    auto bytes = common::base64_decode(PQgetvalue(messages.get(), i, 1),
                                       common::Base64Variant::UrlSafeUnpadded);
    ASSERT_TRUE(bytes.has_value()) << id;
    auto opened = active.open(SecretPurpose::ConversationMessages, *bytes);
    ASSERT_TRUE(opened.has_value()) << id;
    EXPECT_EQ(opened->view(), "hola " + id);
  }
  // MFA rows are checked with the envelope cipher under kNewKek.
  const infra::LocalEnvelopeCipher active_mfa(kek(kNewKek));
  for (const auto& [id, envelope] : envelopes("user_mfa", "secret_envelope")) {
    auto opened = active_mfa.open(app::kMfaSecretsPurpose, envelope);
    ASSERT_TRUE(opened.has_value()) << id;
    EXPECT_EQ(opened->view(), "TOTP" + id);
  }

  const auto before = snapshot();
  // 503 is 501 messages + 2 MFA rows. The 1206 credentials and webhooks are already at version 2,
  // so the SQL version filter leaves them out.
  const auto second = rekey();
  ASSERT_EQ(second.status, 0) << second.err;
  // Only messages and MFA secrets are read again; the versioned columns select
  // nothing.
  EXPECT_NE(second.out.find("rekey: job completado scanned=503 reencrypted=0 "
                            "already_current=503\n"),
            std::string::npos)
      << second.out;
  // A row that is already current is not rewritten.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RekeyMode, StopsAtTheFirstRowItCannotOpenAndResumesAfterwards) {
  add_credentials(0, 2, 1);
  // cred_000002 is sealed with kOldKek but labelled version 3, so it opens under neither
  // configured version.
  add_credentials(2, 1, 3);  // neither previous nor active
  add_credentials(3, 2, 1);

  const auto failed = rekey();
  EXPECT_EQ(failed.status, 1);
  // The job stops at the first row in id order that fails, and the error names that row.
  EXPECT_EQ(failed.err, "Error: rekey job: error criptográfico en registro cred_000002\n");
  const auto stored = envelopes("provider_credentials", "secret_envelope");
  ASSERT_EQ(stored.size(), 5u);
  std::vector<std::uint8_t> versions;
  // Byte 4 of each envelope is read as its key version. {2, 2, 3, 1, 1} shows that the rows before
  // the failure were converted and kept, while the failing row and the rows after it were left
  // untouched.
  for (const auto& [id, env] : stored) versions.push_back(env[4]);
  EXPECT_EQ(versions, (std::vector<std::uint8_t>{2, 2, 3, 1, 1}));

  // The operator mends the row and runs again: the converted rows are not
  // counted twice.
  exec(conn_.get(), "UPDATE kestro.provider_credentials SET secret_envelope = " +
                        hex_literal(seal(1, kOldKek, SecretPurpose::ByokCredentials, "sk-x")) +
                        " WHERE id = 'cred_000002'");
  // Only rows still at version 1 are selected: the mended row, cred_000003 and cred_000004, hence
  // scanned=3. The two converted rows are skipped in SQL.
  const auto resumed = rekey();
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("scanned=3 reencrypted=3 already_current=0"), std::string::npos)
      << resumed.out;
}

// With active and previous both at version 1 under the same key, the versioned columns select
// nothing, so scanned=5 is the 4 messages plus 1 MFA row, all already current.
TEST_F(RekeyMode, EqualVersionsAndKeysUpdateNothing) {
  add_credentials(0, 3, 1);
  add_messages(4);
  add_webhooks(1);
  add_mfa(1);
  const auto before = snapshot();
  // KESTRO_KEY_VERSION unset: the target is version 1, the previous version.
  const auto same = testing_support::run_process(
      KESTRO_SERVER_BIN, {"rekey"},
      {"KESTRO_DATABASE_URL=" + url_, "KESTRO_MASTER_KEY=" + kek_base64(kOldKek),
       "KESTRO_PREVIOUS_KEY_VERSION=1", "KESTRO_PREVIOUS_MASTER_KEY=" + kek_base64(kOldKek)});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("target_key_version=1"), std::string::npos) << same.out;
  EXPECT_NE(same.out.find("scanned=5 reencrypted=0 already_current=5"), std::string::npos)
      << same.out;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RekeyMode, MessageThatIsNotBase64StopsTheJob) {
  add_messages(2);
  // A content_envelope that is not valid base64 produces the same cryptographic error message as a
  // row that cannot be opened, naming msg_000001.
  exec(conn_.get(),
       "UPDATE kestro.conversation_messages SET content_envelope "
       "= 'no=base64' WHERE id = "
       "'msg_000001'");
  const auto r = rekey();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: rekey job: error criptográfico en registro msg_000001\n");
}

// The version of a byte column is read in SQL, so an envelope too short to hold one fails the
// select itself.
TEST_F(RekeyMode, TooShortVersionedEnvelopeIsADatabaseError) {
  add_credentials(0, 1, 1);
  // Three bytes are too few to hold the version that the SQL reads.
  exec(conn_.get(),
       "UPDATE kestro.provider_credentials SET secret_envelope = "
       "'\\x010000'::bytea");
  const auto r = rekey({"rekey", "ignored"});  // a second word is ignored
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: rekey job: error de base de datos\n");
  // Standard error stays generic, and the table name appears only in the ERROR log line on
  // standard output.
  EXPECT_NE(r.out.find("ERROR kestro_server::rekey_cli: rekey: fallo de base de datos "
                       "table=provider_credentials"),
            std::string::npos)
      << r.out;
}

// A fresh scratch database that is never migrated has no kestro tables, so the first select fails.
// Every variable and key is valid, so the run gets that far.
TEST(RekeyModeDatabase, DatabaseWithoutTheSchemaIsADatabaseError) {
  const auto r = testing_support::run_process(
      KESTRO_SERVER_BIN, {"rekey"},
      {"KESTRO_DATABASE_URL=" + testing_support::create_scratch_database(), "KESTRO_KEY_VERSION=2",
       "KESTRO_MASTER_KEY=" + kek_base64(kNewKek), "KESTRO_PREVIOUS_KEY_VERSION=1",
       "KESTRO_PREVIOUS_MASTER_KEY=" + kek_base64(kOldKek)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: rekey job: error de base de datos\n");
}

}  // namespace
}  // namespace rekey_cli_pgtest
}  // namespace kestro::server
