#pragma once

// A PostgreSQL server of the test's own, on a free loopback port, for tests that stop it under a
// running gateway (the shared one of scripts/test must stay up). Started with the same shell
// functions as scripts/test (scripts/lib/services.sh), so it runs as the postgres user when the
// tests run as root. Durability is off: its data is thrown away.

#include <cstdint>
#include <string>

namespace kestro::testing_support {

class PrivatePostgres {
 public:
  // initdb and start; throws if the server does not come up.
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // Starts again on the same port and data; returns once it accepts connections.
  void start();
  // Fast shutdown: open sessions are ended, new connections refused.
  void stop();

  std::uint16_t port() const { return port_; }
  // The default "postgres" database.
  std::string url() const;

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace kestro::testing_support
