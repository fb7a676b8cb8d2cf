/*
 * Gives tests the addresses of the test Postgres and Redis servers from environment variables, and
 * hands out throwaway databases on that server. Each new database gets a random scratch_ name and
 * is created through a short admin connection to the test URL. It is then recorded in a
 * process-wide list whose static destructor drops them all at exit. Migrated databases are cloned
 * from a template named after a hash of the embedded migrations. ensure_template builds that
 * template under an advisory lock, so parallel test processes build it only once.
 */
#include "support/test_env.hpp"

#include <libpq-fe.h>

#include <functional>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "server/embedded_migrations.hpp"

namespace kestro::testing_support {
namespace {

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a variable that is exported but blank also throws.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set; run the tests through scripts/test");
  }
  return value;
}

void exec_admin(const std::string& sql) {
  PGconn* conn = PQconnectdb(test_database_url().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: " + err);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  // Only PGRES_COMMAND_OK counts as success, so a statement that returns rows would be reported as
  // a failure here.
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("test database: " + err);
}

// Replaces the database name of a libpq URL (postgresql://user@host:port/name?params).
std::string with_database(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const auto query = url.find('?');
  std::string out = url.substr(0, slash == std::string::npos ? url.size() : slash);
  out += "/" + name;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

struct ScratchDatabases {
  std::mutex mu;
  std::vector<std::string> names;
  // Runs at process exit through the static in scratch(). FORCE ends sessions that are still
  // connected. Errors are swallowed so that one failed drop does not stop the rest and the
  // destructor never throws.
  ~ScratchDatabases() {
    for (const auto& n : names) {
      try {
        exec_admin("DROP DATABASE IF EXISTS " + n + " WITH (FORCE)");
      } catch (...) {
      }
    }
  }
};

// A function-local static, so the list is built on first use and destroyed at exit.
ScratchDatabases& scratch() {
  static ScratchDatabases s;
  return s;
}

}  // namespace

std::string test_database_url() { return required_env("KESTRO_TEST_DATABASE_URL"); }
std::string test_redis_url() { return required_env("KESTRO_TEST_REDIS_URL"); }

namespace {

// Runs `sql` on `conn`; throws with the server's message when it fails.
void exec_on(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  // Both statuses pass so that SELECT statements, such as the advisory lock calls, can also run
  // through here.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database: " + err);
  }
}

PGconn* connect_or_throw(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: " + err);
  }
  return conn;
}

// The template's name changes with the migrations, so an edited schema never reuses a stale one.
std::string template_name() {
  std::size_t h = 0;
  for (const auto& m : server::embedded_migrations()) {
    // Folds each migration's text hash and version into h with a multiply-by-31 step. Changing,
    // adding or reordering migrations therefore gives a different template name.
    h = h * 31 + std::hash<std::string_view>{}(m.sql) + static_cast<std::size_t>(m.version);
  }
  return "tmpl_" + std::to_string(h);
}

// Builds the template once per server: test processes run in parallel, so an advisory lock on
// the admin database decides who builds it and makes the others wait until it is complete.
void ensure_template(const std::string& name) {
  PGconn* admin = connect_or_throw(test_database_url());
  try {
    // Blocks until no other session holds this key. Every process uses the same number, so only
    // one of them checks and builds at a time.
    exec_on(admin, "SELECT pg_advisory_lock(7315001)");
    // The name goes in as a query parameter rather than being spliced into the SQL text.
    PGresult* res = PQexecParams(admin, "SELECT 1 FROM pg_database WHERE datname = $1", 1,
                                 nullptr, std::array<const char*, 1>{name.c_str()}.data(),
                                 nullptr, nullptr, 0);
    const bool exists = PQntuples(res) > 0;
    PQclear(res);
    if (!exists) {
      const std::string building = name + "_building";
      // A _building database left behind by a process that died mid-build is dropped before
      // starting again.
      exec_on(admin, "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
      exec_on(admin, "CREATE DATABASE " + building);
      PGconn* conn = connect_or_throw(with_database(test_database_url(), building));
      try {
        for (const auto& m : server::embedded_migrations()) {
          // Each migration runs in its own transaction. If one fails, the error propagates before
          // the rename, so the half-built database never takes the template's name.
          exec_on(conn, "BEGIN");
          exec_on(conn, std::string(m.sql));
          exec_on(conn, "COMMIT");
        }
      } catch (...) {
        PQfinish(conn);
        throw;
      }
      PQfinish(conn);
      // Renamed only when complete, so a crash half-way never leaves a broken template.
      exec_on(admin, "ALTER DATABASE " + building + " RENAME TO " + name);
    }
    exec_on(admin, "SELECT pg_advisory_unlock(7315001)");
  } catch (...) {
    PQfinish(admin);
    throw;
  }
  PQfinish(admin);
}

}  // namespace

std::string create_migrated_database() {
  const std::string tmpl = template_name();
  ensure_template(tmpl);
  // The name comes from a random 64-bit number, so concurrent processes and repeated calls get
  // distinct names without coordinating.
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  const std::string name = "scratch_" + std::to_string(dist(rd));
  // FILE_COPY: a small template copies faster as files than through the WAL.
  exec_admin("CREATE DATABASE " + name + " TEMPLATE " + tmpl + " STRATEGY FILE_COPY");
  {
    // The mutex guards the shared list, because tests may create databases from several threads.
    std::lock_guard lock(scratch().mu);
    scratch().names.push_back(name);
  }
  // Returns the test URL with only its database name swapped; user, host and query parameters are
  // kept.
  return with_database(test_database_url(), name);
}

std::string create_scratch_database() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  const std::string name = "scratch_" + std::to_string(dist(rd));
  exec_admin("CREATE DATABASE " + name);
  {
    std::lock_guard lock(scratch().mu);
    scratch().names.push_back(name);
  }
  return with_database(test_database_url(), name);
}

}  // namespace kestro::testing_support
