/*
 * Checks the log filter. Filter::parse turns a comma-separated list of directives, each a bare
 * level or target=level, into a filter or into an empty optional. allows decides whether an event
 * at a level for a target passes. max_level reports the most verbose level any directive permits.
 * The table pins how directives combine: a target directive also covers targets beneath it, the
 * longest match wins, a later directive for the same target replaces an earlier one, and an event
 * that matches no directive is dropped.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace kestro::logging {
namespace filter_test {
namespace {

struct Case {
  std::string name;
  std::string filter;
  Level level;
  std::string target;
  bool allowed;
};

// Each row gives a filter text, an event's level and target, and the expected verdict; the row's
// name becomes the test's suffix through the lambda given to the instantiation.
const std::vector<Case> kCases = {
    {"InfoPassesInfo", "info", Level::Info, "kestro_server", true},
    {"InfoDropsDebug", "info", Level::Debug, "chat.idempotency", false},
    {"InfoPassesError", "info", Level::Error, "x", true},
    {"TargetDebugLetsStartupDebugThrough", "kestro_server=debug,info", Level::Debug,
     "kestro_server", true},
    {"TargetDirectiveCoversChildren", "kestro_server=debug,info", Level::Debug,
     "kestro_server::migrate", true},
    {"OtherTargetsStayAtDefault", "kestro_server=debug,info", Level::Debug, "chat.routing", false},
    {"OrderOfDirectivesDoesNotMatter", "info,kestro_server=debug", Level::Debug,
     "kestro_server::migrate", true},
    {"MostSpecificWins", "chat=debug,chat.routing=warn", Level::Info, "chat.routing", false},
    {"LessSpecificStillAppliesToSiblings", "chat=debug,chat.routing=warn", Level::Debug,
     "chat.idempotency", true},
    {"TargetOffSilencesIt", "info,noisy=off", Level::Error, "noisy.lib", false},
    {"OffSilencesEverything", "off", Level::Error, "kestro_server", false},
    {"NoMatchingDirectiveDrops", "chat=trace", Level::Error, "kestro_server", false},
    {"LevelWordsAnyCase", "WARN", Level::Warn, "a", true},
    {"LaterDirectiveForSameTargetWins", "debug,warn", Level::Info, "a", false},
    {"TraceAllowsEverything", "trace", Level::Trace, "a", true},
};

class FilterAllows : public testing::TestWithParam<Case> {};
TEST_P(FilterAllows, Event) {
  const Case& c = GetParam();
  auto filter = Filter::parse(c.filter);
  // ASSERT rather than EXPECT, so a table row that fails to parse stops the test here instead of
  // reaching filter-> on an empty optional.
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->allows(c.level, c.target), c.allowed);
}
INSTANTIATE_TEST_SUITE_P(All, FilterAllows, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(FilterParse, RejectsWhatIsNotDirectiveSyntax) {
  // Each string breaks the syntax in a different way: an unknown level word, an empty level, an
  // empty target, an unknown level after a target, a space inside a target, and two '=' signs.
  for (const char* text : {"verbose", "a=", "=info", "a=loud", "a b=info", "a=info=debug"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

// The result is the loosest bound across all directives: "warn,kestro_server=trace" gives Trace
// even though every other target stays at Warn.
TEST(FilterParse, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("info")->max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,kestro_server=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::Off);
}

}  // namespace
}  // namespace filter_test
}  // namespace kestro::logging
