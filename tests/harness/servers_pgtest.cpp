// The harness of scripts/test: its PostgreSQL answers and scratch databases are isolated.

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace kestro::testing_support {
namespace servers_pgtest {
namespace {

// Opens a new connection on each call and returns the first column of the first row, or an empty
// string when there are no rows. A failed connection or query is recorded as a non-fatal test
// failure, so the caller still gets a value to compare.
std::string query_one(const std::string& url, const char* sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, sql);
  EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  std::string value = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  PQfinish(conn);
  return value;
}

TEST(Harness, PostgresAnswersWithVersion15AndPgcrypto) {
  const std::string url = test_database_url();
  // Integer division of server_version_num by 10000 leaves the major version; for example 150004 /
  // 10000 = 15.
  EXPECT_EQ(query_one(url, "SELECT current_setting('server_version_num')::int / 10000"), "15");
  EXPECT_EQ(query_one(url, "SELECT count(*) FROM pg_available_extensions WHERE name = 'pgcrypto'"),
            "1");
}

TEST(Harness, ScratchDatabasesAreSeparate) {
  const std::string a = create_scratch_database();
  const std::string b = create_scratch_database();
  // Each call returns its own URL, and comparing current_database() shows the two URLs reach
  // different databases, not just different strings.
  EXPECT_NE(query_one(a, "SELECT current_database()"), query_one(b, "SELECT current_database()"));
}

}  // namespace
}  // namespace servers_pgtest
}  // namespace kestro::testing_support
