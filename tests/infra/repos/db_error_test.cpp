// Every database or client failure maps to exactly one RepositoryError, with fixed texts, and
// only the failures a repeat may get past count as transient.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/db_error.hpp"

namespace kestro::infra {
namespace db_error_test {
namespace {

using app::RepositoryError;
using pg::DbFailure;
using Kind = DbFailure::Kind;
using Origin = RepositoryError::Origin;

// One row: a failure and the exact RepositoryError it must become. The comparison uses
// RepositoryError's operator== on the whole value.
struct Case {
  std::string name;  // becomes the test name
  DbFailure failure;
  RepositoryError expected;
};

// gtest calls this to print a parameter, so a failing row is shown by its name only.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Unique violations keep the constraint name only when it is in the known set. The match is exact
// and case-sensitive, so "Users_pkey" and a trailing space both fall to "unknown_unique". Every
// other server failure becomes server(sqlstate), whatever the constraint or message. Client kinds
// map to an origin and a fixed text. Configuration, Column, Decode and Other share Origin::Client
// but differ in text.
const std::vector<Case> kCases = {
    {"NoRowIsNotFound", DbFailure::no_rows(), RepositoryError::not_found()},
    {"UniqueOnKnownConstraint", DbFailure::server("23505", "users_pkey", "dup"),
     RepositoryError::unique_violation("users_pkey")},
    {"UniqueOnKnownIndex", DbFailure::server("23505", "document_chunks_doc_index_uidx", "dup"),
     RepositoryError::unique_violation("document_chunks_doc_index_uidx")},
    {"UniqueOnUnknownIndex", DbFailure::server("23505", "models_provider_external_uidx", "dup"),
     RepositoryError::unique_violation("unknown_unique")},
    {"UniqueOnCollectionIndex",
     DbFailure::server("23505", "knowledge_spaces_collection_uidx", "dup"),
     RepositoryError::unique_violation("unknown_unique")},
    {"UniqueWithoutName", DbFailure::server("23505", "", "dup"),
     RepositoryError::unique_violation("unknown_unique")},
    {"UniqueNameIsCaseSensitive", DbFailure::server("23505", "Users_pkey", "dup"),
     RepositoryError::unique_violation("unknown_unique")},
    {"UniqueNameIsWhole", DbFailure::server("23505", "users_pkey ", "dup"),
     RepositoryError::unique_violation("unknown_unique")},
    {"ForeignKey", DbFailure::server("23503", "members_org_fk", "fk"),
     RepositoryError::server("23503")},
    {"CheckViolation", DbFailure::server("23514", "users_status_check", "check"),
     RepositoryError::server("23514")},
    {"NotNull", DbFailure::server("23502", "", "null"), RepositoryError::server("23502")},
    {"SerializationFailure", DbFailure::server("40001", "", "retry"),
     RepositoryError::server("40001")},
    {"AdminShutdown", DbFailure::server("57P01", "", "terminating"),
     RepositoryError::server("57P01")},
    {"SyntaxError", DbFailure::server("42601", "", "syntax"), RepositoryError::server("42601")},
    {"ServerErrorWithoutCode", DbFailure::server("", "", "odd"), RepositoryError::server("")},
    {"Configuration", DbFailure::client(Kind::Configuration, "bad sslmode"),
     RepositoryError::client(Origin::Client, "configuration error")},
    {"Io", DbFailure::client(Kind::Io, "server closed the connection"),
     RepositoryError::client(Origin::Io, "io error")},
    {"Tls", DbFailure::client(Kind::Tls, "handshake"),
     RepositoryError::client(Origin::Tls, "tls error")},
    {"Protocol", DbFailure::client(Kind::Protocol, "unexpected message"),
     RepositoryError::client(Origin::Protocol, "protocol error")},
    {"Column", DbFailure::client(Kind::Column, "column \"x\" is missing"),
     RepositoryError::client(Origin::Client, "column error")},
    {"Decode", DbFailure::client(Kind::Decode, "bad json"),
     RepositoryError::client(Origin::Client, "decode error")},
    {"PoolTimeout", DbFailure::client(Kind::PoolTimeout, "30000 ms"),
     RepositoryError::client(Origin::PoolTimeout, "pool timeout")},
    {"PoolClosed", DbFailure::client(Kind::PoolClosed, "closed"),
     RepositoryError::client(Origin::PoolClosed, "pool closed")},
    {"Deadline", DbFailure::client(Kind::Deadline, "cut off"),
     RepositoryError::client(Origin::Deadline, "deadline passed")},
    {"AnyOtherClientFailure", DbFailure::client(Kind::Other, "cancelled"),
     RepositoryError::client(Origin::Client, "unclassified client error")},
};

class MapDatabaseError : public testing::TestWithParam<Case> {};

// Exercises the whole mapping, detail text included, through equality.
TEST_P(MapDatabaseError, MapsFailureToRepositoryError) {
  const Case& c = GetParam();
  EXPECT_EQ(map_database_error(c.failure), c.expected);
}

// Uses each row's name as the test name.
INSTANTIATE_TEST_SUITE_P(All, MapDatabaseError, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The first list must be carried by name. The second list holds unique constraints that still map
// to "unknown_unique".
TEST(MapDatabaseError, EveryConstraintRepositoriesTellApartIsCarried) {
  const std::vector<std::string> known = {"organizations_pkey",
                                          "organizations_slug_uidx",
                                          "users_pkey",
                                          "users_org_email_uidx",
                                          "organization_members_pkey",
                                          "organization_members_owner_uidx",
                                          "user_sessions_pkey",
                                          "user_sessions_access_token_hash_uidx",
                                          "user_sessions_refresh_token_hash_uidx",
                                          "user_mfa_pkey",
                                          "user_mfa_org_user_uidx",
                                          "user_capability_overrides_org_user_cap_uidx",
                                          "api_keys_pkey",
                                          "api_keys_prefix_uidx",
                                          "providers_pkey",
                                          "providers_org_name_uidx",
                                          "provider_credentials_pkey",
                                          "audit_logs_pkey",
                                          "security_events_pkey",
                                          "usage_records_pkey",
                                          "usage_records_request_uidx",
                                          "instance_financial_caps_pkey",
                                          "instance_financial_caps_one_active_uidx",
                                          "budgets_pkey",
                                          "budget_usage_pkey",
                                          "instance_financial_cap_usage_pkey",
                                          "budget_accounting_events_pkey",
                                          "conversations_pkey",
                                          "conversation_messages_pkey",
                                          "conversation_messages_seq_uidx",
                                          "knowledge_spaces_pkey",
                                          "knowledge_spaces_org_name_uidx",
                                          "documents_pkey",
                                          "documents_ks_sha_uidx",
                                          "document_chunks_pkey",
                                          "document_chunks_doc_index_uidx",
                                          "embedding_jobs_pkey",
                                          "security_policies_pkey",
                                          "security_rules_pkey",
                                          "security_rules_org_family_name_uidx",
                                          "oracle_events_pkey",
                                          "catalog_change_proposals_pkey",
                                          "catalog_snapshots_pkey",
                                          "catalog_snapshots_version_uidx"};
  // Pins the list length, so adding or dropping a name here also means updating the count.
  ASSERT_EQ(known.size(), 44u);
  for (const auto& name : known) {
    // Tags any failure inside the loop with the constraint being checked.
    SCOPED_TRACE(name);
    EXPECT_EQ(map_database_error(DbFailure::server("23505", name, "")),
              RepositoryError::unique_violation(name));
  }
  // Unique constraints of the schema that are reported as unknown.
  for (const char* name :
       {"roles_pkey", "roles_name_key", "api_key_usage_pkey", "user_capability_overrides_pkey",
        "request_logs_pkey", "models_pkey", "model_preferences_pkey", "webhooks_pkey",
        "webhook_deliveries_pkey", "request_feedback_request_api_key_uidx", "system_config_pkey"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(map_database_error(DbFailure::server("23505", name, "")),
              RepositoryError::unique_violation("unknown_unique"));
  }
}

// Neither the client's text nor the server's message reaches detail, so host names and key values
// from the database stay out of what callers see.
TEST(MapDatabaseError, ClientDetailsNeverReachTheCaller) {
  const auto mapped = map_database_error(
      DbFailure::client(Kind::Io, "connection to server at \"db.internal\" failed"));
  // npos means the substring is absent from detail.
  EXPECT_EQ(mapped.detail.find("db.internal"), std::string::npos);
  const auto server = map_database_error(
      DbFailure::server("23503", "fk", "Key (organization_id)=(org_secret) is not present"));
  EXPECT_EQ(server.detail.find("org_secret"), std::string::npos);
}

// A failure after the commit went out says so, with the session that may still finish the work;
// the caller checks before it reports the work as not done.
TEST(MapDatabaseError, CarriesACommitWhoseOutcomeIsUnknown) {
  // Io, Protocol and Deadline are each marked as failing after the commit went out. The flag and
  // the backend pid are set by hand on the failure.
  for (const Kind kind : {Kind::Io, Kind::Protocol, Kind::Deadline}) {
    DbFailure failure = DbFailure::client(kind, "lost");
    failure.commit_unknown = true;
    // Any nonzero value works here; the check is that it comes back unchanged as session.
    failure.backend_pid = 4711;
    const RepositoryError mapped = map_database_error(failure);
    EXPECT_TRUE(mapped.outcome_unknown) << pg::failure_kind_name(kind);
    EXPECT_EQ(mapped.session, 4711);
    // The unknown outcome does not stop these kinds from being transient.
    EXPECT_TRUE(mapped.is_transient());
  }
  // Without the flag, the same Io failure gives outcome_unknown false and session 0.
  const RepositoryError plain = map_database_error(DbFailure::client(Kind::Io, "lost"));
  EXPECT_FALSE(plain.outcome_unknown);
  EXPECT_EQ(plain.session, 0);
}

// From the failure as the adapter sees it to the caller's decision: repeat or
// give up.
struct TransienceCase {
  // Becomes the test name.
  std::string name;
  DbFailure failure;
  // The expected is_transient() result after mapping.
  bool transient;
};

// Prints only the name, as for Case.
void PrintTo(const TransienceCase& c, std::ostream* os) { *os << c.name; }

// Only the code varies. The constraint is empty and the message fixed, so neither can sway the
// result.
DbFailure sqlstate(const char* code) { return DbFailure::server(code, "", "message"); }

// Class 08 is transient for any subclass. Elsewhere only the listed codes are, and their
// neighbours (53100, 53400, 40002, 57000, 57P04, 25P02) are not, so outside class 08 the whole
// code decides. "08" alone and lowercase "40p01" are not transient, so matching needs the full
// code in its exact case. Among client kinds, PoolClosed is not repeated, while Io, Tls, Protocol,
// PoolTimeout and Deadline are.
const std::vector<TransienceCase> kTransience = {
    // Class 08, any subclass: the connection failed or was refused.
    {"ConnectionException", sqlstate("08000"), true},
    {"ConnectionFailure", sqlstate("08006"), true},
    {"UnableToConnect", sqlstate("08001"), true},
    {"ProtocolViolationIsClass08", sqlstate("08P01"), true},
    {"SerializationFailure", sqlstate("40001"), true},
    {"Deadlock", sqlstate("40P01"), true},
    {"LockNotAvailable", sqlstate("55P03"), true},
    {"StatementCancelled", sqlstate("57014"), true},
    {"AdminShutdown", sqlstate("57P01"), true},
    {"CrashShutdown", sqlstate("57P02"), true},
    {"CannotConnectNow", sqlstate("57P03"), true},
    {"IdleSessionTimeout", sqlstate("57P05"), true},
    {"ReadOnlyAfterFailover", sqlstate("25006"), true},
    {"InsufficientResources", sqlstate("53000"), true},
    {"OutOfMemory", sqlstate("53200"), true},
    {"TooManyConnections", sqlstate("53300"), true},
    // Lasting until someone acts, or caused by the work itself.
    {"DiskFull", sqlstate("53100"), false},
    {"ConfigurationLimit", sqlstate("53400"), false},
    {"OtherTransactionRollback", sqlstate("40002"), false},
    {"OtherOperatorIntervention", sqlstate("57000"), false},
    {"DatabaseDropped", sqlstate("57P04"), false},
    {"OtherInvalidTransactionState", sqlstate("25P02"), false},
    {"ForeignKey", sqlstate("23503"), false},
    {"CheckViolation", sqlstate("23514"), false},
    {"UniqueViolation", sqlstate("23505"), false},
    {"InvalidText", sqlstate("22P02"), false},
    {"UndefinedTable", sqlstate("42P01"), false},
    {"InternalError", sqlstate("XX000"), false},
    {"NoCode", sqlstate(""), false},
    {"ShortCode", sqlstate("08"), false},
    {"LowercaseIsNotTheCode", sqlstate("40p01"), false},
    // Client failures: the wire broke, or no connection was free in time.
    {"Io", DbFailure::client(Kind::Io, "server closed the connection"), true},
    {"Tls", DbFailure::client(Kind::Tls, "handshake"), true},
    {"Protocol", DbFailure::client(Kind::Protocol, "unexpected message"), true},
    {"PoolTimeout", DbFailure::client(Kind::PoolTimeout, "30000 ms"), true},
    {"PoolClosed", DbFailure::client(Kind::PoolClosed, "closed"), false},
    {"Deadline", DbFailure::client(Kind::Deadline, "cut off"), true},
    {"Configuration", DbFailure::client(Kind::Configuration, "bad sslmode"), false},
    {"Column", DbFailure::client(Kind::Column, "missing"), false},
    {"Decode", DbFailure::client(Kind::Decode, "bad json"), false},
    {"OtherClientFailure", DbFailure::client(Kind::Other, "cancelled"), false},
    {"NoRows", DbFailure::no_rows(), false},
};

// Empty fixture; it exists only to carry the TransienceCase parameter.
class RepositoryErrorTransience : public testing::TestWithParam<TransienceCase> {};

TEST_P(RepositoryErrorTransience, OnlyPassingFailuresAreRepeated) {
  const TransienceCase& c = GetParam();
  // Transience is read from the mapped error, not from the raw failure.
  EXPECT_EQ(map_database_error(c.failure).is_transient(), c.transient);
}

// Uses each row's name as the test name.
INSTANTIATE_TEST_SUITE_P(All, RepositoryErrorTransience, testing::ValuesIn(kTransience),
                         [](const auto& info) { return info.param.name; });

// backend() built from text is never transient, even when the text contains a transient sqlstate.
// server("40001") is transient because it carries the code itself.
TEST(RepositoryErrorTransience, TextAloneDecidesNothing) {
  // An error made from text (by a use case, or a fake) names no origin: not
  // repeated, whatever it says; the kinds other than Backend never are.
  EXPECT_FALSE(RepositoryError::backend("db error sqlstate=40001").is_transient());
  EXPECT_FALSE(RepositoryError::backend("io error").is_transient());
  EXPECT_TRUE(RepositoryError::server("40001").is_transient());
  EXPECT_FALSE(RepositoryError::unique_violation("users_pkey").is_transient());
  EXPECT_FALSE(RepositoryError::precondition_failed("x").is_transient());
  EXPECT_FALSE(RepositoryError::not_found().is_transient());
}

// Checks the texts callers and logs read: the sqlstate field, display(), and debug() in its fixed
// Backend { message: ... } form.
TEST(MapDatabaseError, KeepsTheTextsLogsAndCallersRead) {
  const auto server = map_database_error(sqlstate("57P01"));
  EXPECT_EQ(server.sqlstate, "57P01");
  // display() is a fixed prefix followed by the message. The server message is "db error
  // sqlstate=" plus the code.
  EXPECT_EQ(server.display(), "fallo de persistencia: db error sqlstate=57P01");
  EXPECT_EQ(server.debug(), "Backend { message: \"db error sqlstate=57P01\" }");
  EXPECT_EQ(map_database_error(DbFailure::client(Kind::Io, "x")).display(),
            "fallo de persistencia: io error");
}

// Builds a backend error whose message adds a fixed prefix to the given text. display() then adds
// the same persistence prefix as any other failure.
TEST(InconsistentRowError, IsBackendWithThePrefix) {
  EXPECT_EQ(inconsistent_row_error("OrgId con formato inválido"),
            RepositoryError::backend("dato inconsistente en DB: OrgId con formato inválido"));
  EXPECT_EQ(inconsistent_row_error("OrgId con formato inválido").display(),
            "fallo de persistencia: dato inconsistente en DB: OrgId con "
            "formato inválido");
}

}  // namespace
}  // namespace db_error_test
}  // namespace kestro::infra
