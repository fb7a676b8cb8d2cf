// GET and PATCH /v1/admin/onboarding through the whole router over PostgreSQL.

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "api/routes/admin_policy/admin_policy_harness.hpp"

namespace kestro::api::admin_policy_test {
namespace onboarding_routes_pgtest {
namespace {

const std::string kOnboarding = "/v1/admin/onboarding";
// pending_steps is expected to follow this canonical order.
const std::vector<std::string> kAllSteps = {"bootstrap_owner",  "mfa_enrollment", "first_provider",
                                            "first_credential", "first_model",    "locale_timezone",
                                            "smoke_call"};

// Turns a JSON array of strings into a vector; as_string throws if any element is not a string.
std::vector<std::string> texts(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// Removes the done steps but keeps the canonical order: done = {smoke_call} leaves the first six
// steps, ending with locale_timezone.
std::vector<std::string> without(std::vector<std::string> steps,
                                 const std::vector<std::string>& done) {
  std::erase_if(steps,
                [&](const std::string& s) { return std::ranges::find(done, s) != done.end(); });
  return steps;
}

// Reads the repository directly, bypassing the routes, to see whether a GET or a refused PATCH
// stored a row. A failed lookup throws so it is not mistaken for "no row".
bool has_row(PolicyEnv& env, const World& w) {
  infra::PgOnboardingRepo repo(env.backend.pool());
  auto found = run_blocking(repo.find(w.org));
  if (!found) throw std::runtime_error("find failed");
  return found->has_value();
}

class OnboardingRoutes : public PolicyRouteTest<int> {};

TEST_F(OnboardingRoutes, ReadingWithoutProgressAnswersEveryStepPendingAndWritesNothing) {
  const World w = env_->seed();
  // A viewer token is enough to read onboarding progress.
  const auto res = call(*env_, "GET", kOnboarding, w.viewer.token);
  expect_answer(res, {});
  const auto body = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"organization_id", "completed_steps", "pending_steps",
                                            "is_complete", "completed_at", "updated_at"}));
  EXPECT_EQ(body.at("organization_id").as_string(), w.org.str());
  EXPECT_TRUE(body.at("completed_steps").as_array().empty());
  EXPECT_EQ(texts(body.at("pending_steps")), kAllSteps);
  EXPECT_EQ(body.at("is_complete"), false);
  EXPECT_TRUE(body.at("completed_at").is_null());
  // A GET with no progress answers every step as pending without storing a row.
  EXPECT_FALSE(has_row(*env_, w));
}

TEST_F(OnboardingRoutes, StepsKeepTheirRecordedOrderAndCompletionIsStampedOnce) {
  const World w = env_->seed();
  std::vector<std::string> done;
  // Recorded out of canonical order, with a repeat in the middle.
  const std::vector<std::string> order = {"smoke_call",      "bootstrap_owner",  "smoke_call",
                                          "first_model",     "mfa_enrollment",   "first_provider",
                                          "locale_timezone", "first_credential", "first_model"};
  std::optional<boost::json::value> completed_at;
  for (const auto& step : order) {
    SCOPED_TRACE(step);
    const auto res =
        call(*env_, "PATCH", kOnboarding, w.developer.token, R"({"step":")" + step + "\"}");
    expect_answer(res, {});
    // done mirrors the expected completed_steps: a new step is appended in arrival order, and a
    // repeat is ignored.
    if (std::ranges::find(done, step) == done.end()) done.push_back(step);
    const auto body = json_of(res).as_object();
    EXPECT_EQ(texts(body.at("completed_steps")), done);
    EXPECT_EQ(texts(body.at("pending_steps")), without(kAllSteps, done));
    // The seven distinct steps are all in by the eighth request. The ninth, a repeat of
    // first_model, must keep the completed_at stamped then.
    const bool complete = done.size() == kAllSteps.size();
    EXPECT_EQ(body.at("is_complete").as_bool(), complete);
    EXPECT_EQ(body.at("completed_at").is_null(), !complete);
    // The first completed_at seen is kept, and each later answer must match it exactly.
    if (complete && !completed_at) completed_at = body.at("completed_at");
    if (completed_at) {
      EXPECT_EQ(body.at("completed_at"), *completed_at);
    }
  }
  const auto read = json_of(call(*env_, "GET", kOnboarding, w.owner.token)).as_object();
  EXPECT_EQ(texts(read.at("completed_steps")), done);
  EXPECT_EQ(read.at("completed_at"), *completed_at);
  // Onboarding PATCHes add no audit entries.
  EXPECT_TRUE(audit_of(*env_, w).empty());
}

struct StepCase {
  std::string name;
  std::string body;
  Expect expect;
};

const std::vector<StepCase> kRefusedSteps = {
    {"OtherCapitals",
     R"({"step":"First_Model"})",
     {400, "INVALID_FIELD", "step 'First_Model' desconocido.", "step"}},
    {"Empty", R"({"step":""})", {400, "INVALID_FIELD", "step '' desconocido.", "step"}},
    {"TrailingBlank",
     R"({"step":"smoke_call "})",
     {400, "INVALID_FIELD", "step 'smoke_call ' desconocido.", "step"}},
    {"QuotesTheTextAsSent",
     R"({"step":"o'k \u00e9"})",
     {400, "INVALID_FIELD", "step 'o'k \xc3\xa9' desconocido.", "step"}},
    {"MissingStep", R"({"other":"smoke_call"})", kInvalidJson},
    {"StepNumber", R"({"step":3})", kInvalidJson},
    {"StepTwice", R"({"step":"smoke_call","step":"first_model"})", kInvalidJson},
};

class RefusedStep : public PolicyRouteTest<StepCase> {};

TEST_P(RefusedStep, AnswersAndRecordsNothing) {
  const StepCase& c = GetParam();
  const World w = env_->seed();
  // A viewer token is used for these PATCHes, and each answer is the field or JSON error, not a
  // capability refusal.
  expect_answer(call(*env_, "PATCH", kOnboarding, w.viewer.token, c.body), c.expect);
  // No row may exist after any refused step.
  EXPECT_FALSE(has_row(*env_, w));
}

INSTANTIATE_TEST_SUITE_P(Onboarding, RefusedStep, testing::ValuesIn(kRefusedSteps),
                         case_name<StepCase>);

}  // namespace
}  // namespace onboarding_routes_pgtest
}  // namespace kestro::api::admin_policy_test
