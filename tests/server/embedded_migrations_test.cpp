// The migration list compiled into the server: the versions a deployed database may have recorded,
// so they and their order must never drift.

#include "server/embedded_migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::server {
namespace embedded_migrations_test {
namespace {

struct Expected {
  std::int64_t version;
  std::string_view description;
};

const std::vector<Expected> kExpected = {
    {20260506110305, "bootstrap"},
    {20260506135500, "auth core"},
    {20260510175800, "mfa and session tokens"},
    {20260511103000, "security events org nullable"},
    {20260511181018, "user capability overrides"},
    {20260511190000, "users status invited"},
    {20260519120000, "providers"},
    {20260521152000, "request logs"},
    {20260522083000, "model catalog velmora"},
    {20260522110000, "feedback observability"},
    {20260522113000, "usage records"},
    {20260522120000, "financial caps budgets"},
    {20260522120100, "conversations"},
    {20260524120000, "rag knowledge spaces"},
    {20260525120000, "security policies"},
    {20260528130000, "onboarding state"},
    {20260528140000, "system config"},
    {20260529100000, "oracle events proposals snapshots"},
    {20260529110000, "models providers curated columns"},
    {20260529120000, "webhooks"},
    {20260529160000, "retention config and purge indexes"},
    {20260601100000, "knowledge cleanup marks"},
};

TEST(EmbeddedMigrations, ListsEveryVersionInAscendingOrderWithItsDescription) {
  const auto migrations = embedded_migrations();
  ASSERT_EQ(migrations.size(), kExpected.size());
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    SCOPED_TRACE(kExpected[i].description);
    EXPECT_EQ(migrations[i].version, kExpected[i].version);
    EXPECT_EQ(migrations[i].description, kExpected[i].description);
    if (i > 0) {
      EXPECT_LT(migrations[i - 1].version, migrations[i].version);
    }
  }
}

TEST(EmbeddedMigrations, CarriesEachFileWholeAndSchemaQualified) {
  for (const auto& m : embedded_migrations()) {
    SCOPED_TRACE(m.description);
    // The generator adds nothing around the file: the text ends with the file's last newline.
    ASSERT_FALSE(m.sql.empty());
    EXPECT_EQ(m.sql.back(), '\n');
    EXPECT_EQ(m.sql.find('\0'), std::string_view::npos);
    // Sessions differ in search_path (pooled connections, upgrades in several runs): no migration
    // may change it, since every name is qualified with its schema instead.
    std::string lower(m.sql);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("set search_path"), std::string::npos);
    EXPECT_EQ(lower.find("set_config"), std::string::npos);
  }
}

}  // namespace
}  // namespace embedded_migrations_test
}  // namespace kestro::server
