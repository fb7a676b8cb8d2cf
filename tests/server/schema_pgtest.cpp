// The schema the embedded migrations build, against a real PostgreSQL: the constraints that
// repositories recognise conflicts by fire under their exact names, soft deletion frees unique
// values, deletes cascade or are refused as designed, and the triggers do their work.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/embedded_migrations.hpp"
#include "support/test_env.hpp"

namespace kestro::server {
namespace schema_pgtest {
namespace {

// Checks, against a live PostgreSQL server, that the migrated schema refuses, accepts, cascades
// and triggers as the case tables expect. The libpq helpers turn each PQexec call into an Outcome
// holding either the first value read or the server's SQLSTATE, constraint name and message, and
// exec_ok throws on any failure. Each parameterised case opens a SeededTransaction on the one
// shared migrated database, inserts the kSeed rows, runs its statements and rolls back when it
// ends, so no case sees another's rows. The catalog tests read pg_catalog on that same database.
// The upgrade tests instead build scratch databases and apply migrations step by step with
// apply_migrations and apply_one.
struct PqFinish {
  // Deleter for PgConn: a connection is finished on every exit path, including when connect throws
  // after a failed status check.
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PqClear {
  // Deleter for PgResult: each PQexec result is cleared when its wrapper leaves scope, even if the
  // code in between throws.
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PqFinish>;
using PgResult = std::unique_ptr<PGresult, PqClear>;

// What one statement did: its first value on success, or the server's error fields.
struct Outcome {
  // True for a command or tuples status; when false, value stays empty and the error fields below
  // are filled instead.
  bool ok = false;
  // Text of row 0, column 0. It is empty when there are no rows or columns, and also for SQL NULL,
  // because libpq returns an empty string for null. Queries that must tell these apart turn the
  // test into text, for example with IS NULL.
  std::string value;
  // Five-character code compared against Refusal::sqlstate, such as 23505 for a unique violation.
  std::string sqlstate;
  // Constraint the server names in the error. It is empty for errors that name none, such as an
  // exception raised by a trigger function.
  std::string constraint;
  // Primary human-readable text of the error, or libpq's connection message when the server sent
  // none.
  std::string message;
};

// Reads one diagnostic field of a failed result.
std::string error_field(const PGresult* r, int code) {
  // libpq returns null when the field is absent.
  const char* v = PQresultErrorField(r, code);
  // A null field maps to an empty string, so an expected "" compares equal to a missing field.
  return v == nullptr ? std::string() : std::string(v);
}

// PQexec accepts several semicolon-separated statements in one string and stops at the first
// error. The result describes the last statement run, or that error. This lets kSeed and the
// multi-statement setups each go through a single call.
Outcome run(PGconn* conn, const std::string& sql) {
  // The wrapper frees the result on both returns below.
  PgResult r(PQexec(conn, sql.c_str()));
  Outcome out;
  // A null result from PQexec reports PGRES_FATAL_ERROR here, so it takes the error path.
  const auto status = PQresultStatus(r.get());
  // Both success statuses count as ok: COMMAND_OK for statements that return no rows, TUPLES_OK
  // for queries.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    out.ok = true;
    // Only the first cell is kept. For example, "SELECT count(*) ..." yields the string "2".
    if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0) {
      out.value = PQgetvalue(r.get(), 0, 0);
    }
    return out;
  }
  // The three error fields are read independently; any of them may be empty.
  out.sqlstate = error_field(r.get(), PG_DIAG_SQLSTATE);
  out.constraint = error_field(r.get(), PG_DIAG_CONSTRAINT_NAME);
  out.message = error_field(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary message, such as on a broken connection, libpq keeps the text on the
  // connection, not on the result.
  if (out.message.empty()) out.message = PQerrorMessage(conn);
  return out;
}

// Used for steps that must succeed: BEGIN/COMMIT, setups, seeds and the queries whose values the
// tests compare.
std::string exec_ok(PGconn* conn, const std::string& sql) {
  Outcome out = run(conn, sql);
  // The message carries SQLSTATE, server text and the full SQL, so gtest's report of the uncaught
  // exception shows which statement broke.
  if (!out.ok) throw std::runtime_error(out.sqlstate + " " + out.message + "\nin: " + sql);
  // Returns the first cell, or "" when the statement returns nothing.
  return out.value;
}

// Every session starts with an empty search_path: a name the migrations or these tests leave
// unqualified fails here instead of resolving by luck.
PgConn connect(const std::string& url) {
  // url is whatever libpq connection string or URI the test support hands over.
  PgConn conn(PQconnectdb(url.c_str()));
  // Any status but CONNECTION_OK ends the call; conn still frees the failed handle as the
  // exception leaves.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
  }
  // is_local is false, so the empty path lasts for the whole session and not just one transaction.
  // It is set before any migration or case runs, which is why every statement in this file
  // qualifies tables with their schema and catalogs with pg_catalog.
  exec_ok(conn.get(), "SELECT pg_catalog.set_config('search_path', '', false)");
  // The connection is moved out; ownership passes to the caller.
  return conn;
}

// Applies the embedded migrations up to `last_version`, each in its own transaction and on a fresh
// connection, as separate upgrade runs would.
void apply_migrations(const std::string& url,
                      std::int64_t last_version = std::numeric_limits<std::int64_t>::max()) {
  // The break relies on embedded_migrations being in ascending version order: the first version
  // above the limit ends the loop and every later one is skipped. The default limit applies all of
  // them.
  for (const auto& m : embedded_migrations()) {
    if (m.version > last_version) break;
    // A fresh connection per migration; it closes at the end of each iteration.
    PgConn conn = connect(url);
    // The explicit transaction makes a migration whose SQL holds many statements all-or-nothing.
    exec_ok(conn.get(), "BEGIN");
    Outcome out = run(conn.get(), std::string(m.sql));
    // On failure the error names the version and description. The open transaction is abandoned
    // when conn closes, and the server rolls it back, so no part of that migration remains.
    if (!out.ok) {
      throw std::runtime_error("migration " + std::to_string(m.version) + " " +
                               std::string(m.description) + ": " + out.sqlstate + " " +
                               out.message);
    }
    // Reached only after the migration succeeded.
    exec_ok(conn.get(), "COMMIT");
  }
}

// Applies the single migration `version` and reports what the server said.
Outcome apply_one(const std::string& url, std::int64_t version) {
  // Looks for an exact version match; the first match is applied and returned.
  for (const auto& m : embedded_migrations()) {
    if (m.version != version) continue;
    // Like apply_migrations, each applied migration gets its own connection and transaction.
    PgConn conn = connect(url);
    exec_ok(conn.get(), "BEGIN");
    // Failure is returned, not thrown, so an upgrade test can expect a migration to fail.
    Outcome out = run(conn.get(), std::string(m.sql));
    // A failed migration is rolled back, which leaves the database at the version it had before
    // the call.
    exec_ok(conn.get(), out.ok ? "COMMIT" : "ROLLBACK");
    return out;
  }
  // Reached only when no embedded migration has that version, which stops a test that names a
  // version the list lacks.
  throw std::runtime_error("no embedded migration " + std::to_string(version));
}

// One database migrated once for the whole file; cases never commit, so they share it.
const std::string& migrated_database() {
  // A function-local static is initialised once, on the first call, and the language makes that
  // thread-safe. Later calls return the same URL, so the shared database is prepared at most once
  // per test process.
  static const std::string url = [] {
    // Whatever URL testing_support::create_migrated_database returns is kept for every later
    // caller.
    return testing_support::create_migrated_database();
  }();
  // The returned reference stays valid for the whole process because the string is static.
  return url;
}

// One live row in every table, for the cases to collide with, delete or update.
constexpr const char* kSeed = R"sql(
INSERT INTO kestro.organizations (id, slug, name) VALUES
    ('org_a', 'acme', 'Acme'), ('org_b', 'beta', 'Beta');
INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) VALUES
    ('usr_owner', 'org_a', 'owner@acme.test', 'Owner', 'h'),
    ('usr_dev', 'org_a', 'dev@acme.test', 'Dev', 'h');
INSERT INTO kestro.organization_members (organization_id, user_id, role) VALUES
    ('org_a', 'usr_owner', 'owner'), ('org_a', 'usr_dev', 'developer');
INSERT INTO kestro.user_sessions
    (id, user_id, refresh_token_hash, expires_at, access_token_hash, refresh_expires_at)
    VALUES ('ses_1', 'usr_owner', 'refresh-1', now(), 'access-1', now());
INSERT INTO kestro.user_mfa (id, organization_id, user_id, secret_envelope)
    VALUES ('mfa_1', 'org_a', 'usr_owner', '\x01');
INSERT INTO kestro.user_capability_overrides
    (id, organization_id, user_id, capability_key, effect, reason, granted_by)
    VALUES ('cap_1', 'org_a', 'usr_dev', 'manage_providers', 'grant', 'on call', 'usr_owner');
INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, secret_hash)
    VALUES ('key_1', 'org_a', 'usr_dev', 'ci', 'ak_one', 'h');
INSERT INTO kestro.api_key_usage (api_key_id, bucket) VALUES ('key_1', '2026-01-01T10:00:00Z');
INSERT INTO kestro.audit_logs (id, organization_id, actor_principal_id, actor_type, action,
                               resource_type)
    VALUES ('aud_1', 'org_a', 'usr_owner', 'user', 'organization.update', 'organization');
INSERT INTO kestro.security_events (id, organization_id, event_kind, decision)
    VALUES ('sec_1', 'org_a', 'pii_detected', 'redact');
INSERT INTO kestro.providers (id, organization_id, name, kind, base_url)
    VALUES ('prov_1', 'org_a', 'Local', 'openai_compatible', 'http://127.0.0.1:9');
INSERT INTO kestro.provider_credentials (id, organization_id, provider_id, label, secret_envelope)
    VALUES ('cred_1', 'org_a', 'prov_1', 'main', '\x01');
INSERT INTO kestro.models (id, organization_id, provider_id, external_name, display_name)
    VALUES ('mdl_1', 'org_a', 'prov_1', 'small-chat', 'Small chat');
INSERT INTO kestro.model_preferences (organization_id) VALUES ('org_a');
INSERT INTO kestro.request_logs (id, request_id, organization_id, api_key_id, status, http_status,
                                 started_at)
    VALUES ('req_1', 'corr-1', 'org_a', 'key_1', 'success', 200, now());
INSERT INTO kestro.request_feedback (id, organization_id, request_id, api_key_id, score)
    VALUES ('fbk_1', 'org_a', 'corr-1', 'key_1', 'thumbs_up');
INSERT INTO kestro.usage_records (id, organization_id, request_id, occurred_at)
    VALUES ('usg_1', 'org_a', 'req_1', now());
INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, created_by,
                                            updated_by)
    VALUES ('fcp_1', 'org_a', 100, 'month', 'usr_owner', 'usr_owner');
INSERT INTO kestro.instance_financial_cap_usage (financial_cap_id, period_start, period_end)
    VALUES ('fcp_1', '2026-01-01', '2026-02-01');
INSERT INTO kestro.budgets (id, organization_id, name, usd_limit, period, created_by, updated_by)
    VALUES ('bgt_1', 'org_a', 'team', 10, 'day', 'usr_owner', 'usr_owner');
INSERT INTO kestro.budget_usage (budget_id, period_start, period_end)
    VALUES ('bgt_1', '2026-01-01', '2026-01-02');
INSERT INTO kestro.budget_accounting_events (request_id, organization_id, cost_usd)
    VALUES ('req_1', 'org_a', 0.5);
INSERT INTO kestro.conversations (id, organization_id, created_by_principal, title)
    VALUES ('conv_1', 'org_a', 'key_1', 'hello');
INSERT INTO kestro.conversation_messages (id, conversation_id, organization_id, sequence, role,
                                          content_envelope, created_by_principal)
    VALUES ('msg_1', 'conv_1', 'org_a', 0, 'user', 'AAEC', 'key_1');
INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) VALUES
    ('ks_1', 'org_a', 'Docs', 'kb_acme_docs'), ('ks_2', 'org_a', 'Wiki', 'kb_acme_wiki');
INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, storage_uri,
                              mime_type, size_bytes, content_sha256)
    VALUES ('doc_1', 'org_a', 'ks_1', 'Manual', 'file:///docs/1', 'text/plain', 10, 'aa11');
INSERT INTO kestro.document_chunks (id, organization_id, document_id, knowledge_space_id,
                                    chunk_index, content, token_count)
    VALUES ('chk_1', 'org_a', 'doc_1', 'ks_1', 0, 'text', 1);
INSERT INTO kestro.embedding_jobs (id, organization_id, document_id)
    VALUES ('job_1', 'org_a', 'doc_1');
INSERT INTO kestro.security_policies (organization_id) VALUES ('org_a');
INSERT INTO kestro.security_rules (id, organization_id, family, name)
    VALUES ('srl_1', 'org_a', 'pii', 'Cards');
INSERT INTO kestro.onboarding_state (organization_id) VALUES ('org_a');
INSERT INTO kestro.oracle_events (id, source, kind, payload)
    VALUES ('orc_1', 'catalog', 'model_added', '{}');
INSERT INTO kestro.catalog_change_proposals (id, organization_id, oracle_event_id, summary, diff)
    VALUES ('prp_1', 'org_a', 'orc_1', 'add model', '{}');
INSERT INTO kestro.catalog_snapshots (id, version, source_url, signature, payload_hash)
    VALUES ('snp_1', '2026.05', 'https://catalog.test/2026.05', 'sig', 'hash');
INSERT INTO kestro.webhooks (id, organization_id, name, target_url, secret_envelope)
    VALUES ('whk_1', 'org_a', 'ops', 'https://hooks.test/ops', '\x01');
INSERT INTO kestro.webhook_deliveries (id, webhook_id, event_type)
    VALUES ('wdv_1', 'whk_1', 'budget.alert');
)sql";

// A connection inside a transaction holding the seed rows; rolled back when it goes away, so every
// case starts from the same rows and literal ids repeat freely between cases.
class SeededTransaction {
 public:
  // Calling migrated_database here means the first case to run triggers the one-time setup. If the
  // seed fails, exec_ok throws; conn_ is already a fully built member, so its deleter still closes
  // the connection and the server discards the open transaction.
  SeededTransaction() : conn_(connect(migrated_database())) {
    // Everything after this, seed and case alike, lives inside one uncommitted transaction.
    exec_ok(conn_.get(), "BEGIN");
    // kSeed goes in as one PQexec. A single failing insert aborts the whole seed and throws.
    exec_ok(conn_.get(), kSeed);
  }
  // ROLLBACK undoes the seed and whatever the case did, even after a failed statement left the
  // transaction aborted. The temporary PgResult frees the reply, and errors are ignored because a
  // destructor must not throw. conn_ then closes the connection.
  ~SeededTransaction() { PgResult(PQexec(conn_.get(), "ROLLBACK")); }
  // Borrowed pointer: conn_ owns it, and it is valid only while this object lives.
  PGconn* get() const { return conn_.get(); }

 private:
  // Sole owner of the session; neither copying nor moving it is declared, so its unique_ptr makes
  // the object non-copyable.
  PgConn conn_;
};

// ---------------------------------------------------------------------------------------------
// Statements the schema refuses, with the SQLSTATE and constraint name the server reports.

struct Refusal {
  // Also the gtest case name, so it must be unique within kRefusals and use only letters, digits
  // and underscores.
  std::string name;
  // An empty setup is skipped. Otherwise it runs through exec_ok, so a failing setup throws
  // instead of passing as the expected refusal.
  std::string setup;      // run after the seed; must succeed
  std::string statement;  // must fail
  // Compared exactly with the SQLSTATE the server reports.
  std::string sqlstate;
  // Compared even when empty, so a case expecting no constraint fails if the server names one.
  std::string constraint;    // as reported; empty where the server names none
  // Defaults to empty, which means the message is not checked; only the audit cases set it.
  std::string message = "";  // the primary message, where it matters
};

// SQLSTATE for a check violation.
constexpr const char* kCheck = "23514";
// SQLSTATE for a unique violation.
constexpr const char* kUnique = "23505";
// SQLSTATE for a foreign-key violation.
constexpr const char* kForeignKey = "23503";

// slug_expr is pasted in as a SQL expression, not a value. Callers quote literals themselves, as
// in "'a'", or pass calls such as repeat('a', 65). The id is always org_c, so one transaction can
// use it once.
std::string insert_org_with_slug(const std::string& slug_expr) {
  return "INSERT INTO kestro.organizations (id, slug, name) VALUES ('org_c', " + slug_expr +
         ", 'C')";
}

// Entries are aggregate-initialised in field order: name, setup, statement, sqlstate, constraint,
// then the optional message. Each one runs against fresh seed rows, so their order does not
// matter. Some setups steer which reference fires: DeleteProviderWithModels clears credentials so
// models reports, DeleteKnowledgeSpaceWithDocuments clears chunks so documents reports, and
// DeleteKnowledgeSpaceWithChunks moves the chunk to the document-free ks_2.
// RefreshTokenHashOfRevokedSession revokes ses_1 first, so revoked sessions still hold their hash.
// The P0001 trigger refusals expect no constraint name.
const std::vector<Refusal> kRefusals = {
    // Append-only audit trail.
    {"AuditLogUpdate", "", "UPDATE kestro.audit_logs SET action = 'x' WHERE id = 'aud_1'", "P0001",
     "", "audit_logs is append-only"},
    {"AuditLogDelete", "", "DELETE FROM kestro.audit_logs WHERE id = 'aud_1'", "P0001", "",
     "audit_logs is append-only"},

    // Instance settings: one row, positive retentions.
    {"SystemConfigSecondRow", "", "INSERT INTO kestro.system_config (id) VALUES (2)", kCheck,
     "system_config_singleton"},
    {"LogRetentionZero", "", "INSERT INTO kestro.system_config (log_retention_days) VALUES (0)",
     kCheck, "system_config_log_retention_positive"},
    {"AuditRetentionZero", "",
     "INSERT INTO kestro.system_config (audit_log_retention_days) VALUES (0)", kCheck,
     "system_config_audit_retention_positive"},
    {"SecurityEventRetentionZero", "",
     "INSERT INTO kestro.system_config (security_event_retention_days) VALUES (0)", kCheck,
     "system_config_security_event_retention_positive"},
    {"ConversationRetentionZero", "",
     "INSERT INTO kestro.system_config (conversation_retention_days) VALUES (0)", kCheck,
     "system_config_conversation_retention_positive"},

    // Organizations and their members.
    {"SecondOwner", "",
     "UPDATE kestro.organization_members SET role = 'owner' WHERE user_id = 'usr_dev'", kUnique,
     "organization_members_owner_uidx"},
    {"SlugOfOneCharacter", "", insert_org_with_slug("'a'"), kCheck, "organizations_slug_format"},
    {"SlugStartingWithHyphen", "", insert_org_with_slug("'-acme'"), kCheck,
     "organizations_slug_format"},
    {"SlugEndingWithHyphen", "", insert_org_with_slug("'acme-'"), kCheck,
     "organizations_slug_format"},
    {"SlugWithUpperCase", "", insert_org_with_slug("'Acme'"), kCheck, "organizations_slug_format"},
    {"SlugOf65Characters", "", insert_org_with_slug("repeat('a', 65)"), kCheck,
     "organizations_slug_format"},
    {"LiveSlugAgain", "", insert_org_with_slug("'acme'"), kUnique, "organizations_slug_uidx"},
    // The underscore of the prefix is literal, not LIKE's any-character.
    {"OrganizationIdWithoutUnderscore", "",
     "INSERT INTO kestro.organizations (id, slug, name) VALUES ('orgx1', 'c1', 'C')", kCheck,
     "organizations_id_prefix"},
    {"OrganizationIdOfAnotherKind", "",
     "INSERT INTO kestro.organizations (id, slug, name) VALUES ('usr_1', 'c1', 'C')", kCheck,
     "organizations_id_prefix"},

    // Users.
    {"UserStatusUnknown", "", "UPDATE kestro.users SET status = 'banned' WHERE id = 'usr_dev'",
     kCheck, "users_status_check"},
    {"LiveEmailInOtherCase", "",
     "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
     "VALUES ('usr_x', 'org_a', 'OWNER@Acme.test', 'X', 'h')",
     kUnique, "users_org_email_uidx"},
    {"DeleteUserOwningApiKeys", "", "DELETE FROM kestro.users WHERE id = 'usr_dev'", kForeignKey,
     "api_keys_owner_user_id_fkey"},
    {"RoleNameAgain", "",
     "INSERT INTO kestro.roles (id, name, description) VALUES ('rol_x', 'owner', 'x')", kUnique,
     "roles_name_key"},

    // Sessions: both hashes unique, revoked sessions included.
    {"AccessTokenHashAgain", "",
     "INSERT INTO kestro.user_sessions (id, user_id, refresh_token_hash, expires_at, "
     "access_token_hash, refresh_expires_at) "
     "VALUES ('ses_2', 'usr_dev', 'refresh-2', now(), 'access-1', now())",
     kUnique, "user_sessions_access_token_hash_uidx"},
    {"RefreshTokenHashOfRevokedSession",
     "UPDATE kestro.user_sessions SET revoked_at = now() WHERE id = 'ses_1'",
     "INSERT INTO kestro.user_sessions (id, user_id, refresh_token_hash, expires_at, "
     "access_token_hash, refresh_expires_at) "
     "VALUES ('ses_2', 'usr_dev', 'refresh-1', now(), 'access-2', now())",
     kUnique, "user_sessions_refresh_token_hash_uidx"},

    // MFA and capability overrides.
    {"SecondMfaEnrolment", "",
     "INSERT INTO kestro.user_mfa (id, organization_id, user_id, secret_envelope) "
     "VALUES ('mfa_2', 'org_a', 'usr_owner', '\\x02')",
     kUnique, "user_mfa_org_user_uidx"},
    {"MfaPurposeOther", "",
     "UPDATE kestro.user_mfa SET secret_purpose = 'byok_credentials' WHERE id = 'mfa_1'", kCheck,
     "user_mfa_secret_purpose_check"},
    {"CapabilityKeyUpperCase", "",
     "UPDATE kestro.user_capability_overrides SET capability_key = 'Manage' WHERE id = 'cap_1'",
     kCheck, "user_capability_overrides_key_format"},
    {"CapabilityKeyOneCharacter", "",
     "UPDATE kestro.user_capability_overrides SET capability_key = 'a' WHERE id = 'cap_1'", kCheck,
     "user_capability_overrides_key_format"},
    {"CapabilityKeyWithColon", "",
     "UPDATE kestro.user_capability_overrides SET capability_key = 'chat:write' WHERE id = 'cap_1'",
     kCheck, "user_capability_overrides_key_format"},
    {"SecondOverrideEvenExpired", "",
     "INSERT INTO kestro.user_capability_overrides (id, organization_id, user_id, capability_key, "
     "effect, reason, granted_by, expires_at) VALUES ('cap_2', 'org_a', 'usr_dev', "
     "'manage_providers', 'deny', 'old', 'usr_owner', now() - interval '1 day')",
     kUnique, "user_capability_overrides_org_user_cap_uidx"},

    // API keys.
    {"ApiKeyModeOutsideSet", "",
     "UPDATE kestro.api_keys SET allowed_modes = '{local,turbo}' WHERE id = 'key_1'", kCheck,
     "api_keys_modes_valid"},
    {"LiveApiKeyPrefixAgain", "",
     "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
     "secret_hash) VALUES ('key_2', 'org_a', 'usr_dev', 'other', 'ak_one', 'h')",
     kUnique, "api_keys_prefix_uidx"},

    // Security policies and rules.
    {"PiiModeUnknown", "",
     "UPDATE kestro.security_policies SET pii_mode = 'mask' WHERE organization_id = 'org_a'",
     kCheck, "security_policies_pii_mode_check"},
    {"PromptInjectionModeUnknown", "",
     "UPDATE kestro.security_policies SET prompt_injection_mode = 'on'", kCheck,
     "security_policies_prompt_injection_mode_check"},
    {"ContentSafetyModeUnknown", "",
     "UPDATE kestro.security_policies SET content_safety_mode = 'on'", kCheck,
     "security_policies_content_safety_mode_check"},
    {"RagExfiltrationModeUnknown", "",
     "UPDATE kestro.security_policies SET rag_exfiltration_mode = 'on'", kCheck,
     "security_policies_rag_exfiltration_mode_check"},
    {"OutputPolicyModeUnknown", "", "UPDATE kestro.security_policies SET output_policy_mode = 'on'",
     kCheck, "security_policies_output_policy_mode_check"},
    {"PolicySettingsNotObject", "", "UPDATE kestro.security_policies SET settings = '[]'", kCheck,
     "security_policies_settings_object"},
    {"RuleFamilyUnknown", "", "UPDATE kestro.security_rules SET family = 'malware'", kCheck,
     "security_rules_family_check"},
    {"RuleNameEmpty", "", "UPDATE kestro.security_rules SET name = ''", kCheck,
     "security_rules_name_length"},
    {"RuleNameOf201Characters", "", "UPDATE kestro.security_rules SET name = repeat('é', 201)",
     kCheck, "security_rules_name_length"},
    {"RuleConfigNotObject", "", "UPDATE kestro.security_rules SET config = '\"x\"'", kCheck,
     "security_rules_config_object"},
    {"RuleSeverityUnknown", "", "UPDATE kestro.security_rules SET severity = 'urgent'", kCheck,
     "security_rules_severity_check"},
    {"RuleNameInOtherCaseSameFamily", "",
     "INSERT INTO kestro.security_rules (id, organization_id, family, name) "
     "VALUES ('srl_2', 'org_a', 'pii', 'CARDS')",
     kUnique, "security_rules_org_family_name_uidx"},

    // Providers, credentials and models.
    {"LiveProviderNameInOtherCase", "",
     "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
     "VALUES ('prov_2', 'org_a', 'LOCAL', 'openai_compatible', 'http://127.0.0.1:8')",
     kUnique, "providers_org_name_uidx"},
    {"CredentialPurposeOther", "",
     "UPDATE kestro.provider_credentials SET crypto_purpose = 'webhook_secrets'", kCheck,
     "provider_credentials_crypto_purpose_check"},
    {"LiveModelExternalNameInOtherCase", "",
     "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, display_name) "
     "VALUES ('mdl_2', 'org_a', 'prov_1', 'SMALL-CHAT', 'Other')",
     kUnique, "models_provider_external_uidx"},
    {"DeleteProviderWithModels", "DELETE FROM kestro.provider_credentials",
     "DELETE FROM kestro.providers WHERE id = 'prov_1'", kForeignKey, "models_provider_id_fkey"},
    {"SnapshotVersionAgain", "",
     "INSERT INTO kestro.catalog_snapshots (id, version, source_url, signature, payload_hash) "
     "VALUES ('snp_2', '2026.05', 'https://catalog.test/again', 'sig', 'hash')",
     kUnique, "catalog_snapshots_version_uidx"},

    // Request logs, feedback, usage and money.
    {"HttpStatusAbove599", "", "UPDATE kestro.request_logs SET http_status = 600", kCheck,
     "request_logs_http_status_check"},
    {"FeedbackScoreUnknown", "", "UPDATE kestro.request_feedback SET score = 'rating_6'", kCheck,
     "request_feedback_score_check"},
    {"SecondFeedbackForRequestAndKey", "",
     "INSERT INTO kestro.request_feedback (id, organization_id, request_id, api_key_id, score) "
     "VALUES ('fbk_2', 'org_a', 'corr-1', 'key_1', 'rating_5')",
     kUnique, "request_feedback_request_api_key_uidx"},
    {"SecondUsageRecordForRequest", "",
     "INSERT INTO kestro.usage_records (id, organization_id, request_id, occurred_at) "
     "VALUES ('usg_2', 'org_a', 'req_1', now())",
     kUnique, "usage_records_request_uidx"},
    {"SecondAccountingEventForRequest", "",
     "INSERT INTO kestro.budget_accounting_events (request_id, organization_id, cost_usd) "
     "VALUES ('req_1', 'org_a', 1)",
     kUnique, "budget_accounting_events_pkey"},
    {"SecondActiveCap", "",
     "INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, "
     "created_by, updated_by) VALUES ('fcp_2', 'org_a', 5, 'day', 'usr_owner', 'usr_owner')",
     kUnique, "instance_financial_caps_one_active_uidx"},
    {"CapThresholdsNotArray", "",
     "UPDATE kestro.instance_financial_caps SET alert_thresholds = '{}'", kCheck,
     "instance_financial_caps_thresholds_array"},
    {"CapChannelsNotArray", "", "UPDATE kestro.instance_financial_caps SET alert_channels = '1'",
     kCheck, "instance_financial_caps_channels_array"},
    {"CapUsageEmptyPeriod", "",
     "UPDATE kestro.instance_financial_cap_usage SET period_end = period_start", kCheck,
     "instance_financial_cap_usage_period"},
    {"CapUsageThresholdsFiredNotArray", "",
     "UPDATE kestro.instance_financial_cap_usage SET thresholds_fired = '{}'", kCheck,
     "instance_financial_cap_usage_thresholds_array"},
    {"BudgetThresholdsNotArray", "", "UPDATE kestro.budgets SET alert_thresholds = '{}'", kCheck,
     "budgets_thresholds_array"},
    {"BudgetChannelsNotArray", "", "UPDATE kestro.budgets SET alert_channels = 'null'", kCheck,
     "budgets_channels_array"},
    {"BudgetUsageEmptyPeriod", "", "UPDATE kestro.budget_usage SET period_end = period_start",
     kCheck, "budget_usage_period"},
    {"BudgetUsageThresholdsFiredNotArray", "",
     "UPDATE kestro.budget_usage SET thresholds_fired = '{}'", kCheck,
     "budget_usage_thresholds_array"},
    {"BudgetForUnknownKnowledgeSpace", "",
     "UPDATE kestro.budgets SET scope_kn_space_id = 'ks_missing'", kForeignKey,
     "budgets_scope_kn_space_fk"},

    // Conversations.
    {"MessageSequenceAgain", "",
     "INSERT INTO kestro.conversation_messages (id, conversation_id, organization_id, sequence, "
     "role, content_envelope, created_by_principal) "
     "VALUES ('msg_2', 'conv_1', 'org_a', 0, 'assistant', 'AAEC', 'key_1')",
     kUnique, "conversation_messages_seq_uidx"},
    {"MessagePurposeOther", "",
     "UPDATE kestro.conversation_messages SET crypto_purpose = 'webhook_secrets'", kCheck,
     "conversation_messages_crypto_purpose_check"},

    // Knowledge spaces, documents, chunks, jobs.
    {"LiveKnowledgeSpaceNameInOtherCase", "",
     "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
     "VALUES ('ks_3', 'org_a', 'DOCS', 'kb_acme_docs_2')",
     kUnique, "knowledge_spaces_org_name_uidx"},
    {"LiveCollectionOfAnotherOrganization", "",
     "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
     "VALUES ('ks_3', 'org_b', 'Docs', 'kb_acme_docs')",
     kUnique, "knowledge_spaces_collection_uidx"},
    {"ChunkStrategyNotObject", "", "UPDATE kestro.knowledge_spaces SET chunk_strategy = '[]'",
     kCheck, "knowledge_spaces_chunk_strategy_object"},
    {"KnowledgeSpaceStatusUnknown", "", "UPDATE kestro.knowledge_spaces SET status = 'archived'",
     kCheck, "knowledge_spaces_status_check"},
    {"DocumentContentAgainInSpace", "",
     "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, storage_uri, "
     "mime_type, size_bytes, content_sha256) "
     "VALUES ('doc_2', 'org_a', 'ks_1', 'Copy', 'file:///docs/2', 'text/plain', 10, 'aa11')",
     kUnique, "documents_ks_sha_uidx"},
    {"DocumentStatusUnknown", "", "UPDATE kestro.documents SET status = 'done'", kCheck,
     "documents_status_check"},
    {"DocumentMetadataNotObject", "", "UPDATE kestro.documents SET metadata = '[]'", kCheck,
     "documents_metadata_object"},
    {"ChunkPositionAgain", "",
     "INSERT INTO kestro.document_chunks (id, organization_id, document_id, knowledge_space_id, "
     "chunk_index, content, token_count) VALUES ('chk_2', 'org_a', 'doc_1', 'ks_1', 0, 'again', 1)",
     kUnique, "document_chunks_doc_index_uidx"},
    {"ChunkMetadataNotObject", "", "UPDATE kestro.document_chunks SET metadata = '1'", kCheck,
     "document_chunks_metadata_object"},
    {"EmbeddingJobStatusUnknown", "", "UPDATE kestro.embedding_jobs SET status = 'queued'", kCheck,
     "embedding_jobs_status_check"},
    {"DeleteKnowledgeSpaceWithDocuments", "DELETE FROM kestro.document_chunks",
     "DELETE FROM kestro.knowledge_spaces WHERE id = 'ks_1'", kForeignKey,
     "documents_knowledge_space_id_fkey"},
    {"DeleteKnowledgeSpaceWithChunks",
     "UPDATE kestro.document_chunks SET knowledge_space_id = 'ks_2'",
     "DELETE FROM kestro.knowledge_spaces WHERE id = 'ks_2'", kForeignKey,
     "document_chunks_knowledge_space_id_fkey"},

    // Webhooks.
    {"WebhookPurposeOther", "", "UPDATE kestro.webhooks SET crypto_purpose = 'mfa_secrets'", kCheck,
     "webhooks_crypto_purpose_check"},
    {"DeliveryStatusUnknown", "", "UPDATE kestro.webhook_deliveries SET status = 'sent'", kCheck,
     "webhook_deliveries_status_check"},
};

// Found by argument-dependent lookup in this namespace. gtest uses it to print a parameter, so
// failures show the case name instead of the struct's raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// An empty fixture whose only job is to bind Refusal as the parameter type.
class SchemaRefuses : public testing::TestWithParam<Refusal> {};

// Seed, run the optional setup, run the statement, then compare the server's error fields with the
// case.
TEST_P(SchemaRefuses, WithTheNamedConstraint) {
  const Refusal& c = GetParam();
  // Built before the setup, so the rollback runs at scope end even when an ASSERT returns early.
  SeededTransaction tx;
  // A failing setup throws, and gtest records the exception as a failure of this case.
  if (!c.setup.empty()) exec_ok(tx.get(), c.setup);
  // run is used here, not exec_ok, because failure is the expected result. After it fails the
  // transaction is aborted, and only the destructor's rollback may follow on this connection.
  const Outcome out = run(tx.get(), c.statement);
  // Stops here if the statement was accepted, since the error fields would then all be empty and
  // compare without meaning.
  ASSERT_FALSE(out.ok) << "accepted: " << c.statement;
  EXPECT_EQ(out.sqlstate, c.sqlstate) << out.message;
  // Checked even when the expected name is empty, as for the trigger refusals.
  EXPECT_EQ(out.constraint, c.constraint) << out.message;
  if (!c.message.empty()) {
    // Exact equality of the primary message; no prefix or pattern matching.
    EXPECT_EQ(out.message, c.message);
  }
}

// The lambda turns each param.name into the case suffix, as in
// Cases/SchemaRefuses.WithTheNamedConstraint/SecondOwner. gtest rejects duplicate or invalid names
// when it registers the cases.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaRefuses, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Statements the schema accepts, and what the rows read afterwards.

struct Acceptance {
  // Also the gtest case name, under the same uniqueness and character rules as Refusal::name.
  std::string name;
  // Several statements may be joined with semicolons and run in one PQexec. An empty string runs
  // nothing, which lets a case read the seed's defaults directly.
  std::string statements;  // must succeed
  // Only the first cell of the first row is read and compared.
  std::string query;       // one value
  // The text exactly as libpq returns it. A boolean column prints as t or f, so expected strings
  // follow each query's own text conversion.
  std::string expected;
};

// A boolean passed to concat_ws or selected as a column prints as t or f, while bool joined with
// || casts through text and gives true or false. That is why "1,f,90,..." sits next to
// "custom,true". SlugsOfTwoAnd64Characters builds 'd' plus 62 hyphens plus 'd', which is 64
// characters with interior hyphens, and with 'c9' ordered by id reads "2,64". Under UTF-8, 200 'é'
// take 400 bytes and pass, while the 201 in kRefusals fail, so the limit counts characters.
// CostRoundsToSixDecimals stores 0.0000005, which rounds to 0.000001.
const std::vector<Acceptance> kAcceptances = {
    // Soft deletion frees unique values; other scopes never collided.
    {"EmailOfSoftDeletedUserIsFree",
     "UPDATE kestro.users SET deleted_at = now() WHERE id = 'usr_owner'; "
     "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
     "VALUES ('usr_new', 'org_a', 'Owner@Acme.test', 'New', 'h')",
     "SELECT count(*) FROM kestro.users WHERE lower(email) = 'owner@acme.test'", "2"},
    {"SameEmailInAnotherOrganization",
     "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
     "VALUES ('usr_b', 'org_b', 'owner@acme.test', 'B', 'h')",
     "SELECT count(*) FROM kestro.users WHERE email = 'owner@acme.test'", "2"},
    {"SlugOfSoftDeletedOrganizationIsFree",
     "UPDATE kestro.organizations SET deleted_at = now() WHERE id = 'org_b'; " +
         insert_org_with_slug("'beta'"),
     "SELECT count(*) FROM kestro.organizations WHERE slug = 'beta'", "2"},
    {"SlugsOfTwoAnd64Characters",
     insert_org_with_slug("'c9'") + "; " +
         "INSERT INTO kestro.organizations (id, slug, name) "
         "VALUES ('org_d', 'd' || repeat('-', 62) || 'd', 'D')",
     "SELECT string_agg(length(slug)::text, ',' ORDER BY id) FROM kestro.organizations "
     "WHERE id IN ('org_c', 'org_d')",
     "2,64"},
    {"NameOfSoftDeletedProviderIsFree",
     "UPDATE kestro.providers SET deleted_at = now() WHERE id = 'prov_1'; "
     "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
     "VALUES ('prov_2', 'org_a', 'local', 'openai_compatible', 'http://127.0.0.1:8')",
     "SELECT count(*) FROM kestro.providers WHERE lower(name) = 'local'", "2"},
    {"PrefixOfSoftDeletedApiKeyIsFree",
     "UPDATE kestro.api_keys SET deleted_at = now() WHERE id = 'key_1'; "
     "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
     "secret_hash) VALUES ('key_2', 'org_a', 'usr_dev', 'new', 'ak_one', 'h')",
     "SELECT count(*) FROM kestro.api_keys WHERE prefix = 'ak_one'", "2"},
    {"ContentOfSoftDeletedDocumentIsFree",
     "UPDATE kestro.documents SET deleted_at = now() WHERE id = 'doc_1'; "
     "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, storage_uri, "
     "mime_type, size_bytes, content_sha256) "
     "VALUES ('doc_2', 'org_a', 'ks_1', 'Again', 'file:///docs/2', 'text/plain', 10, 'aa11')",
     "SELECT count(*) FROM kestro.documents WHERE content_sha256 = 'aa11'", "2"},
    {"SameContentInAnotherSpace",
     "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, storage_uri, "
     "mime_type, size_bytes, content_sha256) "
     "VALUES ('doc_2', 'org_a', 'ks_2', 'Copy', 'file:///docs/2', 'text/plain', 10, 'aa11')",
     "SELECT count(*) FROM kestro.documents WHERE content_sha256 = 'aa11'", "2"},
    {"CollectionOfSoftDeletedSpaceIsFree",
     "UPDATE kestro.knowledge_spaces SET deleted_at = now() WHERE id = 'ks_2'; "
     "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
     "VALUES ('ks_3', 'org_a', 'wiki', 'kb_acme_wiki')",
     "SELECT count(*) FROM kestro.knowledge_spaces WHERE vector_collection = 'kb_acme_wiki'", "2"},
    {"SameRuleNameInAnotherFamily",
     "INSERT INTO kestro.security_rules (id, organization_id, family, name) "
     "VALUES ('srl_2', 'org_a', 'output_policy', 'Cards')",
     "SELECT count(*) FROM kestro.security_rules WHERE name = 'Cards'", "2"},
    // Lengths count characters, not bytes.
    {"RuleNameOf200TwoByteCharacters", "UPDATE kestro.security_rules SET name = repeat('é', 200)",
     "SELECT char_length(name) || ',' || octet_length(name) FROM kestro.security_rules", "200,400"},
    {"InactiveSecondCap",
     "INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, "
     "is_active, created_by, updated_by) "
     "VALUES ('fcp_2', 'org_a', 5, 'day', false, 'usr_owner', 'usr_owner')",
     "SELECT count(*) FROM kestro.instance_financial_caps WHERE organization_id = 'org_a'", "2"},

    // Values the later migrations admit.
    {"InvitedUser", "UPDATE kestro.users SET status = 'invited' WHERE id = 'usr_dev'",
     "SELECT status FROM kestro.users WHERE id = 'usr_dev'", "invited"},
    {"SecurityEventWithoutOrganization",
     "INSERT INTO kestro.security_events (id, event_kind, decision) "
     "VALUES ('sec_2', 'login_failed', 'block')",
     "SELECT organization_id IS NULL FROM kestro.security_events WHERE id = 'sec_2'", "t"},

    // Defaults.
    {"ProviderSourceDefaultsToCustom", "",
     "SELECT source || ',' || (curated_version IS NULL) FROM kestro.providers", "custom,true"},
    {"ModelCatalogColumnsDefault", "",
     "SELECT source || ',' || available_if_credentialed FROM kestro.models", "custom,false"},
    {"ChunkStrategyDefault", "",
     "SELECT chunk_strategy = '{\"type\": \"recursive\", \"chunk_size\": 1000, \"overlap\": 150}'"
     "::jsonb FROM kestro.knowledge_spaces WHERE id = 'ks_1'",
     "t"},
    {"WebhookHintsDefaultEmpty", "",
     "SELECT '[' || secret_prefix || '|' || secret_suffix || ']' FROM kestro.webhooks", "[|]"},
    {"ApiKeyModesDefaultAuto", "", "SELECT allowed_modes::text FROM kestro.api_keys", "{auto}"},
    {"SystemConfigDefaults", "INSERT INTO kestro.system_config DEFAULT VALUES",
     "SELECT concat_ws(',', id, otlp_enabled, log_retention_days, audit_log_retention_days, "
     "security_event_retention_days, conversation_retention_days, default_locale, "
     "default_timezone) FROM kestro.system_config",
     "1,f,90,365,180,30,es,UTC"},
    {"CostRoundsToSixDecimals", "UPDATE kestro.usage_records SET cost_usd = 0.0000005",
     "SELECT cost_usd::text FROM kestro.usage_records", "0.000001"},

    // Deletes that cascade or detach.
    {"DeletingRequestLogDeletesUsageAndAccounting",
     "DELETE FROM kestro.request_logs WHERE id = 'req_1'",
     "SELECT (SELECT count(*) FROM kestro.usage_records) + "
     "(SELECT count(*) FROM kestro.budget_accounting_events)",
     "0"},
    {"DeletingUserDeletesItsMembershipSessionMfaAndOverrides",
     "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
     "VALUES ('usr_gone', 'org_a', 'gone@acme.test', 'Gone', 'h'); "
     "INSERT INTO kestro.organization_members VALUES ('org_a', 'usr_gone', 'viewer'); "
     "INSERT INTO kestro.user_sessions (id, user_id, refresh_token_hash, expires_at, "
     "access_token_hash, refresh_expires_at) "
     "VALUES ('ses_g', 'usr_gone', 'refresh-g', now(), 'access-g', now()); "
     "INSERT INTO kestro.user_mfa (id, organization_id, user_id, secret_envelope) "
     "VALUES ('mfa_g', 'org_a', 'usr_gone', '\\x01'); "
     "INSERT INTO kestro.user_capability_overrides (id, organization_id, user_id, "
     "capability_key, effect, reason, granted_by) "
     "VALUES ('cap_g', 'org_a', 'usr_gone', 'view_usage', 'deny', 'r', 'usr_owner'); "
     "DELETE FROM kestro.users WHERE id = 'usr_gone'",
     "SELECT (SELECT count(*) FROM kestro.organization_members WHERE user_id = 'usr_gone') + "
     "(SELECT count(*) FROM kestro.user_sessions WHERE user_id = 'usr_gone') + "
     "(SELECT count(*) FROM kestro.user_mfa WHERE user_id = 'usr_gone') + "
     "(SELECT count(*) FROM kestro.user_capability_overrides WHERE user_id = 'usr_gone')",
     "0"},
    {"DeletingOracleEventKeepsItsProposals", "DELETE FROM kestro.oracle_events",
     "SELECT count(*) || ',' || bool_and(oracle_event_id IS NULL) "
     "FROM kestro.catalog_change_proposals",
     "1,true"},
    {"DeletingWebhookDeletesDeliveries", "DELETE FROM kestro.webhooks",
     "SELECT count(*) FROM kestro.webhook_deliveries", "0"},
    {"SoftDeletingWebhookKeepsDeliveries", "UPDATE kestro.webhooks SET deleted_at = now()",
     "SELECT count(*) FROM kestro.webhook_deliveries", "1"},
    {"DeletingDocumentDeletesChunksAndJobs",
     "UPDATE kestro.security_events SET document_id = 'doc_1'; "
     "DELETE FROM kestro.documents WHERE id = 'doc_1'",
     "SELECT (SELECT count(*) FROM kestro.document_chunks) + "
     "(SELECT count(*) FROM kestro.embedding_jobs) || ',' || "
     "(SELECT bool_and(document_id IS NULL) FROM kestro.security_events)",
     "0,true"},
    {"DeletingKnowledgeSpaceDeletesItsBudgets",
     "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
     "VALUES ('ks_3', 'org_a', 'Empty', 'kb_acme_empty'); "
     "UPDATE kestro.budgets SET scope_kn_space_id = 'ks_3'; "
     "DELETE FROM kestro.knowledge_spaces WHERE id = 'ks_3'",
     "SELECT count(*) FROM kestro.budgets", "0"},
};

// Same ADL printer as for Refusal, so parameters print by name.
void PrintTo(const Acceptance& c, std::ostream* os) { *os << c.name; }

// An empty fixture binding Acceptance as the parameter type.
class SchemaAccepts : public testing::TestWithParam<Acceptance> {};

// Every step must succeed; the value the query reads is then compared as a string.
// DeletingUserDeletes... inserts a fresh user without API keys, so the delete is not refused the
// way DeleteUserOwningApiKeys is.
TEST_P(SchemaAccepts, AndRowsReadAsExpected) {
  const Acceptance& c = GetParam();
  // Seed rows are present, and the rollback at scope end discards the statements' effects.
  SeededTransaction tx;
  // A failure throws; gtest reports the exception and the destructor still rolls back.
  if (!c.statements.empty()) exec_ok(tx.get(), c.statements);
  // "" would mean no row was returned, or that the cell was NULL.
  EXPECT_EQ(exec_ok(tx.get(), c.query), c.expected);
}

// Names each case after param.name, as for the refusals.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaAccepts, testing::ValuesIn(kAcceptances),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct IdPrefix {
  // Table name without its schema; the code adds the schema in the SQL and derives the constraint
  // name from it.
  std::string table;
  // Prefix letters without the underscore; the test appends or withholds the underscore itself.
  std::string prefix;
};

// Every entity table checks its id prefix, with the underscore escaped.
TEST(Schema, EveryEntityTableChecksItsIdPrefix) {
  // Tables expected to carry a <table>_id_prefix check. The count below ties this list to the
  // catalog, so a prefix check missing from the list, or a listed one absent from the schema,
  // fails.
  const std::vector<IdPrefix> prefixes = {
      {"organizations", "org"},
      {"users", "usr"},
      {"user_sessions", "ses"},
      {"user_mfa", "mfa"},
      {"user_capability_overrides", "cap"},
      {"api_keys", "key"},
      {"audit_logs", "aud"},
      {"security_events", "sec"},
      {"security_rules", "srl"},
      {"providers", "prov"},
      {"provider_credentials", "cred"},
      {"models", "mdl"},
      {"oracle_events", "orc"},
      {"catalog_change_proposals", "prp"},
      {"catalog_snapshots", "snp"},
      {"request_logs", "req"},
      {"request_feedback", "fbk"},
      {"usage_records", "usg"},
      {"instance_financial_caps", "fcp"},
      {"budgets", "bgt"},
      {"conversations", "conv"},
      {"conversation_messages", "msg"},
      {"knowledge_spaces", "ks"},
      {"documents", "doc"},
      {"document_chunks", "chk"},
      {"embedding_jobs", "job"},
      {"webhooks", "whk"},
      {"webhook_deliveries", "wdv"},
  };
  // A plain connection outside any transaction, used only to read catalogs.
  PgConn conn = connect(migrated_database());
  // The C++ text '\\_' reaches the server as \_. With LIKE's default backslash escape that is a
  // literal underscore, so only constraint names ending in exactly _id_prefix are counted.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT count(*) FROM pg_catalog.pg_constraint "
                    "WHERE connamespace = 'kestro'::regnamespace "
                    "AND conname LIKE '%\\_id\\_prefix'"),
            std::to_string(prefixes.size()));
  // For each table, the subquery pulls the first single-quoted literal out of the constraint's
  // definition text and uses it as a LIKE pattern. That makes the test depend on what the check
  // actually holds, not on its name.
  for (const auto& p : prefixes) {
    // Each failure is tagged with the table being checked.
    SCOPED_TRACE(p.table);
    // The check itself decides: the right prefix passes; the same letters without the literal
    // underscore, or another kind's prefix, do not.
    const std::string sql =
        "SELECT concat_ws(',', '" + p.prefix + "_x' LIKE pattern ESCAPE '\\', '" + p.prefix +
        "xx' LIKE pattern ESCAPE '\\', 'zz_" + p.prefix + "' LIKE pattern ESCAPE '\\') "
        "FROM (SELECT substring(pg_catalog.pg_get_constraintdef(oid) FROM '''([^'']*)''') "
        "      AS pattern FROM pg_catalog.pg_constraint "
        "      WHERE conname = '" + p.table + "_id_prefix' "
        "        AND conrelid = 'kestro." + p.table + "'::regclass) AS d";
    // With prefix org and a pattern such as org\_%: 'org_x' matches; 'orgxx' fails because \_
    // needs a real underscore; 'zz_org' fails because the pattern is anchored at the start. That
    // gives "t,f,f". A missing constraint yields no row, so the value is "" and the check fails.
    EXPECT_EQ(exec_ok(conn.get(), sql), "t,f,f");
  }
}

// Every table with updated_at refreshes it on any UPDATE, even one that sets it explicitly.
TEST(Schema, EveryUpdatedAtColumnIsRefreshedByItsTrigger) {
  // Seeded, so that every listed table except system_config already holds a row. The rollback also
  // undoes the timestamp updates below.
  SeededTransaction tx;
  // system_config is not in the seed, and the count(*) > 0 check below needs at least one row
  // there.
  exec_ok(tx.get(), "INSERT INTO kestro.system_config DEFAULT VALUES");
  // Must stay in relname order, because string_agg below orders by relname and the two sides are
  // compared as one joined string.
  const std::vector<std::string> tables = {"api_keys",
                                           "budget_usage",
                                           "budgets",
                                           "catalog_change_proposals",
                                           "conversations",
                                           "documents",
                                           "embedding_jobs",
                                           "instance_financial_cap_usage",
                                           "instance_financial_caps",
                                           "knowledge_spaces",
                                           "model_preferences",
                                           "models",
                                           "onboarding_state",
                                           "organization_members",
                                           "organizations",
                                           "provider_credentials",
                                           "providers",
                                           "request_feedback",
                                           "security_policies",
                                           "security_rules",
                                           "system_config",
                                           "user_capability_overrides",
                                           "user_mfa",
                                           "users",
                                           "webhooks"};
  // Built as the comma-joined form of tables, e.g. "api_keys,budget_usage,...".
  std::string listed;
  // A comma goes before every name except the first, so there is no leading or trailing comma.
  for (const auto& t : tables) listed += (listed.empty() ? "" : ",") + t;
  // Equality in both directions: a table with updated_at missing from the list fails, and so does
  // a listed table without the column. Only ordinary tables (relkind 'r') with undropped columns
  // count.
  EXPECT_EQ(
      exec_ok(tx.get(),
              "SELECT string_agg(c.relname, ',' ORDER BY c.relname) "
              "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
              "WHERE c.relnamespace = 'kestro'::regnamespace AND c.relkind = 'r' "
              "AND a.attname = 'updated_at' AND NOT a.attisdropped"),
      listed);
  // Each listed table is updated and then read back inside the same transaction.
  for (const auto& t : tables) {
    // Tags each failure with the table name.
    SCOPED_TRACE(t);
    // Sets an old timestamp on every row explicitly, which the trigger has to override.
    exec_ok(tx.get(), "UPDATE kestro." + t + " SET updated_at = '2000-01-01T00:00:00Z'");
    // now() is the transaction's start time and does not change within it, so a trigger writing
    // now() gives exact equality. A row keeping the old value makes bool_and false, and an empty
    // table fails through count(*) > 0.
    EXPECT_EQ(
        exec_ok(tx.get(), "SELECT count(*) > 0 AND bool_and(updated_at = now()) FROM kestro." + t),
        "t");
    // NOT tgisinternal leaves out the internal triggers behind foreign keys. Only the first
    // returned name is read, and it must be <table>_set_updated_at.
    EXPECT_EQ(
        exec_ok(tx.get(), "SELECT tgname FROM pg_catalog.pg_trigger WHERE tgrelid = 'kestro." + t +
                              "'::regclass AND NOT tgisinternal"),
        t + "_set_updated_at");
  }
}

// Reads state that only the migrations wrote, since every seeded case rolls back.
TEST(Schema, SeedsRolesAndMarkerAndLeavesSystemConfigEmpty) {
  // Autocommit connection; the three checks below only read.
  PgConn conn = connect(migrated_database());
  // System roles joined as id=name in id order, so an added, renamed or missing role changes the
  // string.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT string_agg(id || '=' || name, ',' ORDER BY id) "
                    "FROM kestro.roles WHERE is_system"),
            "rol_admin=admin,rol_developer=developer,rol_operator=operator,rol_owner=owner,"
            "rol_viewer=viewer");
  // Exact text, accents included, that the migrations seed for the owner role.
  EXPECT_EQ(exec_ok(conn.get(), "SELECT description FROM kestro.roles WHERE id = 'rol_owner'"),
            "Dueño de la organización. Único, no eliminable.");
  // The bootstrap marker: exactly one row, whose id is 1.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT count(*) || ',' || min(id) || ',' || min(notes) "
                    "FROM kestro._kestro_bootstrap"),
            "1,1,Fase 0 bootstrap");
  // The migrations insert no settings row. The cases that insert one roll back, so this holds
  // whatever order tests run in.
  EXPECT_EQ(exec_ok(conn.get(), "SELECT count(*) FROM kestro.system_config"), "0");
}

// The migrations name every object with its schema, so nothing lands in public but pgcrypto.
TEST(Schema, PutsNothingInPublicButPgcrypto) {
  PgConn conn = connect(migrated_database());
  // pgcrypto is the single object expected in public; its extension must live there.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT n.nspname FROM pg_catalog.pg_extension e "
                    "JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
                    "WHERE e.extname = 'pgcrypto'"),
            "public");
  // pg_class covers tables, indexes, sequences and views alike, so no relation of any kind may be
  // in public.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT count(*) FROM pg_catalog.pg_class "
                    "WHERE relnamespace = 'public'::regnamespace"),
            "0");
  // Functions in public are allowed only when pg_depend marks them as members of an extension
  // (deptype 'e'), which is how pgcrypto's functions appear.
  EXPECT_EQ(exec_ok(conn.get(),
                    "SELECT count(*) FROM pg_catalog.pg_proc p "
                    "WHERE p.pronamespace = 'public'::regnamespace AND NOT EXISTS ("
                    "  SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = "
                    "  'pg_catalog.pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e')"),
            "0");
}

// Sessions gain required token columns with no default: a database that already holds sessions
// cannot fill them, so the upgrade stops there instead of inventing values.
TEST(SchemaUpgrade, SessionTokenMigrationFailsOnExistingSessions) {
  // A separate database, so committed rows and a half-applied upgrade never touch the shared
  // migrated one.
  const std::string url = testing_support::create_scratch_database();
  // Stops at the version that still has the old session shape.
  apply_migrations(url, 20260506135500);
  {
    // The block closes this connection before apply_one opens its own.
    PgConn conn = connect(url);
    // Without BEGIN, PQexec runs these statements as one implicit transaction and commits it at
    // the end. The session row fills only the columns that exist at this version.
    exec_ok(conn.get(),
            "INSERT INTO kestro.organizations (id, slug, name) VALUES ('org_a', 'acme', 'A'); "
            "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
            "VALUES ('usr_a', 'org_a', 'a@acme.test', 'A', 'h'); "
            "INSERT INTO kestro.user_sessions (id, user_id, "
            "refresh_token_hash, expires_at) VALUES ('ses_a', 'usr_a', 'r', now())");
  }
  // apply_one rolls back on failure, and the outcome carries the server's error.
  const Outcome out = apply_one(url, 20260510175800);
  // The upgrade has to stop, not complete.
  EXPECT_FALSE(out.ok);
  // 23502 is a not-null violation: the existing session has no value for a new required column.
  EXPECT_EQ(out.sqlstate, "23502") << out.message;
}

// "invited" arrives with a later migration that replaces the status check under the same name.
TEST(SchemaUpgrade, InvitedStatusIsAdmittedOnlyFromItsMigration) {
  // A fresh scratch database, so this upgrade sequence does not depend on any other test.
  const std::string url = testing_support::create_scratch_database();
  // Migrated to just before the migration under test.
  apply_migrations(url, 20260511181018);
  // status is set explicitly, so the status check has to judge 'invited'.
  const std::string insert =
      "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash, status) "
      "VALUES ('usr_i', 'org_a', 'i@acme.test', 'I', 'h', 'invited')";
  {
    // Separate connection; closed at the end of the block, before the migration runs.
    PgConn conn = connect(url);
    // Autocommitted, so the organization survives the failed insert and is visible from later
    // connections.
    exec_ok(conn.get(),
            "INSERT INTO kestro.organizations (id, slug, name) VALUES ('org_a', 'acme', 'A')");
    // run, not exec_ok, because the refusal is expected here. Under autocommit only this insert is
    // undone.
    const Outcome before = run(conn.get(), insert);
    // Before the migration, 'invited' must be refused.
    EXPECT_FALSE(before.ok);
    // The refusal must come from the status check by that exact name.
    EXPECT_EQ(before.constraint, "users_status_check");
  }
  // Applies the single migration that should admit 'invited'; its outcome is returned, not thrown.
  const Outcome migrated = apply_one(url, 20260511190000);
  // Stops here if the migration itself failed, since the last check would then mean nothing.
  ASSERT_TRUE(migrated.ok) << migrated.message;
  // A new session after the upgrade; org_a committed earlier is still there.
  PgConn conn = connect(url);
  // The same insert text as before, so the migration is the only thing that changed.
  const Outcome after = run(conn.get(), insert);
  // The same statement now passes, so the replaced check admits 'invited'.
  EXPECT_TRUE(after.ok) << after.message;
}

}  // namespace
}  // namespace schema_pgtest
}  // namespace kestro::server
