/*
 * Runs a disposable PostgreSQL server through shell functions called with std::system, keeping a
 * temporary directory, a claimed free port and a running flag, so repeated start or stop calls do
 * nothing. The destructor stops the server and removes the directory.
 */
#include "support/private_postgres.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/private_redis.hpp"

namespace kestro::testing_support {
namespace {

// Runs one function of scripts/lib/services.sh; the arguments are our own paths and numbers.
bool services(const std::string& call) {
  const std::string command = "bash -c 'source \"" KESTRO_SOURCE_DIR
                              "/scripts/lib/services.sh\" && " +
                              call + "' >/dev/null 2>&1";
  // Output is discarded; only the shell's exit status tells success.
  return std::system(command.c_str()) == 0;
}

}  // namespace

PrivatePostgres::PrivatePostgres() {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/kestro-private-pg.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("PrivatePostgres: mkdtemp failed");
  dir_ = tmpl;
  // The postgres user must reach the data directory inside.
  ::chmod(dir_.c_str(), 0755);
  port_ = free_port();
  start();
}

PrivatePostgres::~PrivatePostgres() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivatePostgres::start() {
  if (running_) return;
  // fsync and synchronous commit are off for speed, since the data is discarded; the cluster lives
  // in "pg" under the temporary directory.
  const std::string call = "PG_EXTRA_OPTS=\"-c fsync=off -c synchronous_commit=off\" "
                           "start_postgres " + dir_ + "/pg " + std::to_string(port_);
  if (!services(call)) throw std::runtime_error("PrivatePostgres: the server did not start");
  running_ = true;
}

void PrivatePostgres::stop() {
  if (!running_) return;
  // The stop result is ignored, and the flag is cleared whatever it was.
  services("stop_postgres " + dir_ + "/pg");
  running_ = false;
}

std::string PrivatePostgres::url() const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

}  // namespace kestro::testing_support
