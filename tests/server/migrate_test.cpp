// The fixed values of the migration step.

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "server/migrate.hpp"

namespace kestro::server {
namespace migrate_test {
namespace {

TEST(MigrationLock, KeyIsKestroAIReadBigEndian) {
  std::int64_t key = 0;
  // Each character shifts the earlier ones up one byte, so after "Ke" the key is 'K' << 8 | 'e';
  // the eight characters fill all 64 bits, with 'K' in the top byte.
  for (unsigned char c : std::string_view("KestroAI")) key = (key << 8) | c;
  EXPECT_EQ(kMigrationLockKey, key);
}

TEST(MigrationOutcome, IsLoggedByItsVariantName) {
  EXPECT_EQ(migration_outcome_name(MigrationOutcome::Applied), "Applied");
  EXPECT_EQ(migration_outcome_name(MigrationOutcome::Skipped), "Skipped");
}

TEST(MigrationChecksum, IsTheSha384OfTheSql) {
  // SHA-384("abc"), FIPS 180-2 appendix D.1.
  const auto digest = migration_checksum("abc");
  // A SHA-384 digest is 48 bytes, so indexes 0 and 47 are its first and last byte.
  EXPECT_EQ(digest[0], 0xcb);
  EXPECT_EQ(digest[1], 0x00);
  EXPECT_EQ(digest[47], 0xa7);
  // One trailing space changes the digest, so the SQL is hashed exactly as given, with no
  // trimming.
  EXPECT_NE(migration_checksum("abc"), migration_checksum("abc "));
}

}  // namespace
}  // namespace migrate_test
}  // namespace kestro::server
