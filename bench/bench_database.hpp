/*
 * A randomly named database is created through an admin `Connection` on the base URL, and its URL
 * is derived with `with_database`. Each embedded migration then runs in order on a second
 * connection, and the caller's seed runs last. Every statement goes through `exec`, which throws
 * on failure, so a half-built database aborts the constructor. The destructor reconnects as admin
 * to drop it.
 */
#pragma once

// A scratch database for benchmarks that need PostgreSQL: created on the server named by
// KESTRO_BENCH_DATABASE_URL (or else KESTRO_TEST_DATABASE_URL), migrated with the embedded
// schema, seeded by the caller, and dropped when the object dies.

#include <libpq-fe.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "server/embedded_migrations.hpp"

namespace kestro::bench {

inline std::string base_url() {
  // The first variable that is set and non-empty wins; an empty value counts as unset.
  for (const char* name : {"KESTRO_BENCH_DATABASE_URL", "KESTRO_TEST_DATABASE_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error("set KESTRO_BENCH_DATABASE_URL to a PostgreSQL server URL");
}

// postgresql://user@host:port/name?params with another database name.
inline std::string with_database(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const auto query = url.find('?');
  std::string out = url.substr(0, slash == std::string::npos ? url.size() : slash) + "/" + name;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

inline void exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  // The message is copied before `PQclear`, because it points into the result that the call frees.
  const std::string err = PQresultErrorMessage(res);
  PQclear(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("bench database: " + err);
  }
}

struct Connection {
  explicit Connection(const std::string& url) : conn(PQconnectdb(url.c_str())) {
    if (PQstatus(conn) != CONNECTION_OK) {
      const std::string err = PQerrorMessage(conn);
      // The constructor throws, so the destructor never runs; the handle must be finished here.
      PQfinish(conn);
      throw std::runtime_error("bench database: " + err);
    }
  }
  ~Connection() { PQfinish(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* conn;
};

class BenchDatabase {
 public:
  // `seed` runs once on a connection to the migrated database.
  explicit BenchDatabase(const std::function<void(PGconn*)>& seed) : admin_url_(base_url()) {
    std::random_device rd;
    // The random 64-bit suffix keeps concurrent runs apart. Digits and an underscore keep the name
    // a valid identifier without quoting.
    name_ = "bench_" + std::to_string(std::uniform_int_distribution<unsigned long long>()(rd));
    Connection admin(admin_url_);
    exec(admin.conn, "CREATE DATABASE " + name_);
    url_ = with_database(admin_url_, name_);
    Connection db(url_);
    for (const auto& m : kestro::server::embedded_migrations()) {
      // Each migration commits on its own. A failing statement throws before COMMIT, and that
      // connection is then closed.
      exec(db.conn, "BEGIN");
      exec(db.conn, std::string(m.sql));
      exec(db.conn, "COMMIT");
    }
    seed(db.conn);
  }

  ~BenchDatabase() {
    // Errors are swallowed, since a throw out of a destructor would terminate. WITH (FORCE) ends
    // sessions still open on the database.
    try {
      Connection admin(admin_url_);
      exec(admin.conn, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const std::string& url() const { return url_; }

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

}  // namespace kestro::bench
