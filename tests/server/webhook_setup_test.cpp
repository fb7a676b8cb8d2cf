// The webhook start-up setting: loopback receivers only outside production.

#include "server/webhook_setup.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::server {
namespace webhook_setup_test {
namespace {

// Each case feeds one value of KESTRO_WEBHOOK_ALLOW_LOOPBACK under one environment and flattens
// the result into a single string, so the success and error cases share one comparison.
TEST(WebhookSetup, LoopbackReceiversAreForTestsOnly) {
  struct Case {
    std::optional<std::string> value;
    AppEnvironment env;
    std::string outcome;  // "on", "off" or the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, AppEnvironment::Production, "off"},
      {"false", AppEnvironment::Production, "off"},
      {"true", AppEnvironment::Test, "on"},
      {" YES ", AppEnvironment::Development, "on"},
      {"true", AppEnvironment::Production,
       "KESTRO_WEBHOOK_ALLOW_LOOPBACK=true no está permitido con KESTRO_ENV=production"},
      {"maybe", AppEnvironment::Test,
       "KESTRO_WEBHOOK_ALLOW_LOOPBACK inválido: maybe; valores permitidos: true|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Only this variable is answered, and every other name reads as unset, so the loader sees
    // nothing else.
    const EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTRO_WEBHOOK_ALLOW_LOOPBACK") return c.value;
      return std::nullopt;
    };
    // The " YES " case expects surrounding spaces and upper case to be accepted as true, while
    // "maybe" must come back with the exact error text.
    auto settings = load_webhook_settings(env, c.env);
    const std::string got =
        settings ? (settings->allow_loopback ? "on" : "off") : settings.error();
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace webhook_setup_test
}  // namespace kestro::server
