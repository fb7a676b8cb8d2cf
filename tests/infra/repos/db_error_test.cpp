// Every database or client failure maps to exactly one RepositoryError, with fixed texts.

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

struct Case {
  std::string name;  // becomes the test name
  DbFailure failure;
  RepositoryError expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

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
     RepositoryError::backend("db error sqlstate=23503")},
    {"CheckViolation", DbFailure::server("23514", "users_status_check", "check"),
     RepositoryError::backend("db error sqlstate=23514")},
    {"NotNull", DbFailure::server("23502", "", "null"),
     RepositoryError::backend("db error sqlstate=23502")},
    {"SerializationFailure", DbFailure::server("40001", "", "retry"),
     RepositoryError::backend("db error sqlstate=40001")},
    {"AdminShutdown", DbFailure::server("57P01", "", "terminating"),
     RepositoryError::backend("db error sqlstate=57P01")},
    {"SyntaxError", DbFailure::server("42601", "", "syntax"),
     RepositoryError::backend("db error sqlstate=42601")},
    {"ServerErrorWithoutCode", DbFailure::server("", "", "odd"),
     RepositoryError::backend("db error sqlstate=")},
    {"Configuration", DbFailure::client(Kind::Configuration, "bad sslmode"),
     RepositoryError::backend("configuration error")},
    {"Io", DbFailure::client(Kind::Io, "server closed the connection"),
     RepositoryError::backend("io error")},
    {"Tls", DbFailure::client(Kind::Tls, "handshake"), RepositoryError::backend("tls error")},
    {"Protocol", DbFailure::client(Kind::Protocol, "unexpected message"),
     RepositoryError::backend("protocol error")},
    {"Column", DbFailure::client(Kind::Column, "column \"x\" is missing"),
     RepositoryError::backend("column error")},
    {"Decode", DbFailure::client(Kind::Decode, "bad json"), RepositoryError::backend("decode error")},
    {"PoolTimeout", DbFailure::client(Kind::PoolTimeout, "30000 ms"),
     RepositoryError::backend("pool timeout")},
    {"PoolClosed", DbFailure::client(Kind::PoolClosed, "closed"),
     RepositoryError::backend("pool closed")},
    {"AnyOtherClientFailure", DbFailure::client(Kind::Other, "cancelled"),
     RepositoryError::backend("unclassified client error")},
};

class MapDatabaseError : public testing::TestWithParam<Case> {};

TEST_P(MapDatabaseError, MapsFailureToRepositoryError) {
  const Case& c = GetParam();
  EXPECT_EQ(map_database_error(c.failure), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, MapDatabaseError, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(MapDatabaseError, EveryConstraintRepositoriesTellApartIsCarried) {
  const std::vector<std::string> known = {
      "organizations_pkey", "organizations_slug_uidx", "users_pkey", "users_org_email_uidx",
      "organization_members_pkey", "organization_members_owner_uidx", "user_sessions_pkey",
      "user_sessions_access_token_hash_uidx", "user_sessions_refresh_token_hash_uidx",
      "user_mfa_pkey", "user_mfa_org_user_uidx", "user_capability_overrides_org_user_cap_uidx",
      "api_keys_pkey", "api_keys_prefix_uidx", "providers_pkey", "providers_org_name_uidx",
      "provider_credentials_pkey", "audit_logs_pkey", "security_events_pkey",
      "usage_records_pkey", "usage_records_request_uidx", "instance_financial_caps_pkey",
      "instance_financial_caps_one_active_uidx", "budgets_pkey", "budget_usage_pkey",
      "instance_financial_cap_usage_pkey", "budget_accounting_events_pkey",
      "conversations_pkey", "conversation_messages_pkey", "conversation_messages_seq_uidx",
      "knowledge_spaces_pkey", "knowledge_spaces_org_name_uidx", "documents_pkey",
      "documents_ks_sha_uidx", "document_chunks_pkey", "document_chunks_doc_index_uidx",
      "embedding_jobs_pkey", "security_policies_pkey", "security_rules_pkey",
      "security_rules_org_family_name_uidx", "oracle_events_pkey",
      "catalog_change_proposals_pkey", "catalog_snapshots_pkey", "catalog_snapshots_version_uidx"};
  ASSERT_EQ(known.size(), 44u);
  for (const auto& name : known) {
    SCOPED_TRACE(name);
    EXPECT_EQ(map_database_error(DbFailure::server("23505", name, "")),
              RepositoryError::unique_violation(name));
  }
  // Unique constraints of the schema that are reported as unknown.
  for (const char* name : {"roles_pkey", "roles_name_key", "api_key_usage_pkey",
                           "user_capability_overrides_pkey", "request_logs_pkey", "models_pkey",
                           "model_preferences_pkey", "webhooks_pkey", "webhook_deliveries_pkey",
                           "request_feedback_request_api_key_uidx", "system_config_pkey"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(map_database_error(DbFailure::server("23505", name, "")),
              RepositoryError::unique_violation("unknown_unique"));
  }
}

TEST(MapDatabaseError, ClientDetailsNeverReachTheCaller) {
  const auto mapped = map_database_error(
      DbFailure::client(Kind::Io, "connection to server at \"db.internal\" failed"));
  EXPECT_EQ(mapped.detail.find("db.internal"), std::string::npos);
  const auto server = map_database_error(
      DbFailure::server("23503", "fk", "Key (organization_id)=(org_secret) is not present"));
  EXPECT_EQ(server.detail.find("org_secret"), std::string::npos);
}

TEST(InconsistentRowError, IsBackendWithThePrefix) {
  EXPECT_EQ(inconsistent_row_error("OrgId con formato inválido"),
            RepositoryError::backend("dato inconsistente en DB: OrgId con formato inválido"));
  EXPECT_EQ(inconsistent_row_error("OrgId con formato inválido").display(),
            "fallo de persistencia: dato inconsistente en DB: OrgId con formato inválido");
}

}  // namespace
}  // namespace db_error_test
}  // namespace kestro::infra
