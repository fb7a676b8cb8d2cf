#include "support/test_env.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace kestro::testing_support {
namespace {

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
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
  ~ScratchDatabases() {
    for (const auto& n : names) {
      try {
        exec_admin("DROP DATABASE IF EXISTS " + n + " WITH (FORCE)");
      } catch (...) {
      }
    }
  }
};

ScratchDatabases& scratch() {
  static ScratchDatabases s;
  return s;
}

}  // namespace

std::string test_database_url() { return required_env("KESTRO_TEST_DATABASE_URL"); }
std::string test_redis_url() { return required_env("KESTRO_TEST_REDIS_URL"); }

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
