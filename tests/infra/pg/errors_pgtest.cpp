// Server errors carry their SQLSTATE and constraint name out of the client, and
// map_database_error turns them into the repositories' error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pg/pg_fixture.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/db_error.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::pg {
namespace errors_pgtest {
namespace {

namespace asio = boost::asio;
using testing::make_pool;
using testing::options_for;
using testing_support::run_blocking;

// Tables named like the schema's, so the constraint names are real ones.
constexpr Statement kSchema{.sql = R"sql(
  CREATE TABLE organizations (
    id text CONSTRAINT organizations_pkey PRIMARY KEY,
    slug text NOT NULL,
    name text NOT NULL CONSTRAINT organizations_name_check CHECK (name <> ''));
  CREATE UNIQUE INDEX organizations_slug_uidx ON organizations (slug);
  CREATE TABLE models (
    id text PRIMARY KEY,
    organization_id text CONSTRAINT models_org_fk REFERENCES organizations (id),
    external_id text);
  CREATE UNIQUE INDEX models_provider_external_uidx ON models (external_id);
  INSERT INTO organizations VALUES ('org_1', 'acme', 'Acme');
  INSERT INTO models VALUES ('mdl_1', 'org_1', 'gpt');
)sql"};

// A statement that must fail, the SQLSTATE and constraint name the client must report for it, and
// what map_database_error must turn that failure into.
struct Case {
  std::string name;
  std::string sql;
  std::string sqlstate;
  std::string constraint;
  app::RepositoryError mapped;
};

// Every case runs on one lease, so each failed statement must leave the connection usable for the
// next one.
asio::awaitable<void> server_errors(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  auto lease = co_await pool.acquire();
  KESTRO_CO_ASSERT(lease.has_value());
  // The script seeds org_1/acme and mdl_1/gpt, which the duplicate inserts below collide with.
  auto schema = co_await lease->run_script(std::string(kSchema.sql));
  KESTRO_CO_ASSERT(schema.has_value()) << schema.error().describe();

  using E = app::RepositoryError;
  // Unique violations keep their constraint name only for organizations_pkey and
  // organizations_slug_uidx. Any other unique violation becomes "unknown_unique", and every other
  // failure becomes server(sqlstate). The repeated mdl_1 uses NULLs to avoid the foreign key and
  // the models index, so only PostgreSQL's default-named models_pkey fires. The NOT NULL, syntax,
  // missing-table and division cases report no constraint, hence "".
  const std::vector<Case> cases = {
      {"known primary key", "INSERT INTO organizations VALUES ('org_1', 'x', 'X')", "23505",
       "organizations_pkey", E::unique_violation("organizations_pkey")},
      {"known unique index", "INSERT INTO organizations VALUES ('org_2', 'acme', 'X')", "23505",
       "organizations_slug_uidx", E::unique_violation("organizations_slug_uidx")},
      {"unique index outside the known set",
       "INSERT INTO models VALUES ('mdl_2', 'org_1', 'gpt')", "23505",
       "models_provider_external_uidx", E::unique_violation("unknown_unique")},
      {"primary key outside the known set", "INSERT INTO models VALUES ('mdl_1', NULL, NULL)",
       "23505", "models_pkey", E::unique_violation("unknown_unique")},
      {"foreign key", "INSERT INTO models VALUES ('mdl_3', 'org_9', NULL)", "23503",
       "models_org_fk", E::server("23503")},
      {"check", "INSERT INTO organizations VALUES ('org_3', 's', '')", "23514",
       "organizations_name_check", E::server("23514")},
      {"not null", "INSERT INTO organizations VALUES ('org_4', NULL, 'n')", "23502", "",
       E::server("23502")},
      {"syntax", "SELEC 1", "42601", "", E::server("42601")},
      {"missing table", "SELECT * FROM nowhere", "42P01", "",
       E::server("42P01")},
      {"division by zero", "SELECT 1 / 0", "22012", "", E::server("22012")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = co_await lease->query(Statement{.sql = c.sql});
    // An unexpected success is recorded and skipped, so the remaining cases still run.
    if (result) {
      ADD_FAILURE() << "statement succeeded";
      continue;
    }
    EXPECT_EQ(result.error().kind, DbFailure::Kind::Server);
    EXPECT_EQ(result.error().sqlstate, c.sqlstate);
    EXPECT_EQ(result.error().constraint, c.constraint);
    EXPECT_EQ(map_database_error(result.error()), c.mapped);
  }
  auto none = co_await lease->query_one(Statement{.sql = "SELECT id FROM models WHERE false"});
  KESTRO_CO_ASSERT(!none.has_value());
  // A query_one that finds no row fails in a way that maps to not_found, not to a server error.
  EXPECT_EQ(map_database_error(none.error()), app::RepositoryError::not_found());
}

TEST(PgErrors, ServerErrorsCarrySqlstateAndConstraintIntoTheMapping) {
  run_blocking(server_errors(testing_support::create_scratch_database()));
}

// Every failed column read maps to this one client-origin error, whatever the column or the cause.
const app::RepositoryError kColumnError =
    app::RepositoryError::client(app::RepositoryError::Origin::Client, "column error");

asio::awaitable<void> column_errors(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  // The escaped backslash reaches SQL as '\x0102', the bytea hex form of the bytes 1 and 2.
  auto row = co_await pool.query_one(Statement{
      .sql = "SELECT '\\x0102'::bytea AS secret_envelope, ARRAY['10.0.0.0/8'] AS ip_allowlist_text, "
             "NULL::text[] AS none"});
  KESTRO_CO_ASSERT(row.has_value());
  auto envelope = get_secret_envelope(*row);
  EXPECT_EQ(envelope.value_or(Bytes{}), (Bytes{1, 2}));
  auto allow = get_ip_allowlist_text(*row);
  // The outer expected reports that the read worked, and the inner optional is set because the
  // array is not NULL.
  KESTRO_CO_ASSERT(allow.has_value() && allow->has_value());
  EXPECT_EQ(**allow, (std::vector<std::string>{"10.0.0.0/8"}));

  auto wrong = co_await pool.query_one(Statement{
      .sql = "SELECT 'text'::text AS secret_envelope, NULL::text[] AS ip_allowlist_text"});
  KESTRO_CO_ASSERT(wrong.has_value());
  // A text column where bytea is expected is a column error, not an empty value.
  EXPECT_EQ(get_secret_envelope(*wrong).error(), kColumnError);
  auto absent = get_ip_allowlist_text(*wrong);
  // A NULL array reads successfully as an empty optional.
  EXPECT_TRUE(absent.has_value() && !absent->has_value());
  auto missing = co_await pool.query_one(Statement{.sql = "SELECT 1 AS other"});
  // A missing column fails the same way as a wrong type.
  EXPECT_EQ(get_ip_allowlist_text(*missing).error(), kColumnError);
  EXPECT_EQ(get_column<std::int64_t>(*missing, "other").value_or(0), 1);
  // The int8 column reads as std::int64_t but not as bool.
  EXPECT_EQ(get_column<bool>(*missing, "other").error(), kColumnError);
}

TEST(PgErrors, SharedColumnReadsFailAsColumnError) {
  // This test creates nothing, so the shared test database is enough.
  run_blocking(column_errors(testing_support::test_database_url()));
}

}  // namespace
}  // namespace errors_pgtest
}  // namespace kestro::infra::pg
