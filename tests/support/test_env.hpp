#pragma once

// Where the servers started by scripts/test listen. Tests that need one fail (not skip) when its
// variable is missing, so a misconfigured run cannot pass silently.

#include <string>

namespace kestro::testing_support {

// libpq connection URL of a database the tests may create objects in.
std::string test_database_url();
// redis://host:port of a Redis the tests may write to.
std::string test_redis_url();
// A fresh, empty database on the test server; dropped when the process exits.
std::string create_scratch_database();
// A fresh database holding the whole embedded schema; dropped when the process exits. Cloned from
// a template that the first caller of the test run builds, so each call costs a file copy rather
// than a migration run.
std::string create_migrated_database();

}  // namespace kestro::testing_support
