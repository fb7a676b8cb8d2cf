// The two production checks of start-up.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/production_checks.hpp"

namespace kestro::api {
namespace production_checks_test {
namespace {

// The /https check's fatal text is compared whole and byte for byte, so any change to the wording
// in production_checks breaks this test along with it.
constexpr std::string_view kHttpFatal =
    "FATAL: KESTRO_APP_URL usa esquema http:// en modo produccion (production). Configure TLS "
    "en el reverse proxy y use https:// en KESTRO_APP_URL.";
// The CORS fatal text is checked only by its start and end, so whatever the check puts between
// these two pieces is not fixed by this test.
constexpr std::string_view kCorsFatalStart =
    "FATAL: KESTRO_CORS_ALLOWED_ORIGINS vacía, ausente o sin orígenes válidos en modo produccion "
    "(production). Defina la lista de orígenes web permitidos; ";
constexpr std::string_view kCorsFatalEnd = " está prohibido en producción.";

// is_production matches "production" and "prod" without regard to case, but only as the whole
// string, which is why "productions" fails.
TEST(IsProduction, KnowsBothNamesInAnyCase) {
  EXPECT_TRUE(is_production("production"));
  EXPECT_TRUE(is_production("PROD"));
  EXPECT_TRUE(is_production("Production"));
  EXPECT_FALSE(is_production("development"));
  EXPECT_FALSE(is_production("test"));
  EXPECT_FALSE(is_production("productions"));
}

TEST(EnforceHttpsAppUrl, RefusesOnlyPlainHttpInProduction) {
  struct Case {
    std::string url;
    std::string env;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"http://gw.example", "production", true},
      {"https://gw.example", "production", false},
      {"HTTP://gw.example", "production", false},  // only the lower-case scheme is matched
      {"http://", "production", true},
      {"http:/", "production", false},
      {"http://gw.example", "development", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.env);
    const auto got = enforce_https_app_url_in_production(c.url, c.env);
    EXPECT_EQ(got.has_value(), c.fatal);
    if (got) {
      EXPECT_EQ(*got, kHttpFatal);
    }
  }
}

TEST(EnforceCorsOrigins, NeedsAnOriginInProduction) {
  struct Case {
    std::optional<std::string> value;
    std::string env;
    bool fatal;
  };
  // Unset, empty and a list of nothing but commas and spaces are all fatal in production. The " ,
  // ," case shows that entries are trimmed and blanks dropped before counting, so zero origins
  // remain. Outside production, even an unset value passes.
  const std::vector<Case> cases = {
      {std::nullopt, "production", true},
      {std::string(""), "production", true},
      {std::string(" , ,"), "production", true},
      {std::string("https://a.example"), "production", false},
      {std::nullopt, "development", false},
      {std::nullopt, "test", false},
  };
  for (const auto& c : cases) {
    // value_or labels the unset cases "<unset>" in failure output, because a nullopt value has no
    // text to print.
    SCOPED_TRACE(c.value.value_or("<unset>") + " " + c.env);
    const auto got = enforce_cors_origins_in_production(c.value, c.env);
    EXPECT_EQ(got.has_value(), c.fatal);
    if (got) {
      EXPECT_TRUE(got->starts_with(kCorsFatalStart)) << *got;
      EXPECT_TRUE(got->ends_with(kCorsFatalEnd)) << *got;
    }
  }
}

}  // namespace
}  // namespace production_checks_test
}  // namespace kestro::api
