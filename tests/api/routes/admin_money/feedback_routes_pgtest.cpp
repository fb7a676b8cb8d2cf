// GET /v1/admin/feedback through the whole router over PostgreSQL.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/routes/admin_money/money_harness.hpp"

namespace kestro::api::money_test {
namespace feedback_routes_pgtest {
namespace {

// feedback writes rows straight into kestro.request_feedback so created_at can be set to exact
// instants the API cannot produce.
class FeedbackRoutes : public MoneyRouteTest {
 protected:
  // A feedback row of `org` stored at `created_at` (SQL timestamptz text); returns its id.
  static std::string feedback(const Seeded& o, const std::string& key, const std::string& created_at,
                              const std::string& extra_columns = "",
                              const std::string& extra_values = "") {
    // The id is made on the client; request_id is "corr-" plus that id, so tests can predict it,
    // and score is always thumbs_up.
    const std::string id = domain::FeedbackId::new_id().str();
    // extra_columns and extra_values are pasted into the statement as given, so each must start
    // with its own comma and they must list the same number of items.
    sql("INSERT INTO kestro.request_feedback (id, organization_id, request_id, api_key_id, score, "
        "created_at" + extra_columns + ") VALUES ('" + id + "', '" + o.org.str() + "', 'corr-" +
        id + "', '" + key + "', 'thumbs_up', '" + created_at + "'" + extra_values + ")");
    return id;
  }
  static std::vector<std::string> ids_of(const TestResponse& res) {
    std::vector<std::string> ids;
    const boost::json::value body = json_of(res);
    for (const auto& row : body.at("data").as_array()) {
      ids.emplace_back(row.at("id").as_string());
    }
    return ids;
  }
};

// Seven rows share the second 12:00:00 and two share an exact instant, so paging must not rely on
// a time truncated to the second.
TEST_F(FeedbackRoutes, PagesWithAfterIdSkipAndRepeatNothingWithinOneSecond) {
  const Seeded o = owner();
  const Seeded other = owner();
  const std::string key = seed_refs(*env_, o, 1).api_keys.front();
  const std::string other_key = seed_refs(*env_, other, 1).api_keys.front();
  std::set<std::string> stored;
  // Seven rows in one second (two at the very same instant), two in earlier seconds.
  for (const char* at : {"2033-05-01 12:00:00.1+00", "2033-05-01 12:00:00.9+00",
                         "2033-05-01 12:00:00.5+00", "2033-05-01 12:00:00.5+00",
                         "2033-05-01 12:00:00.3+00", "2033-05-01 12:00:00.7+00",
                         "2033-05-01 12:00:00.2+00", "2033-05-01 11:59:59+00",
                         "2033-04-30 08:00:00+00"}) {
    stored.insert(feedback(o, key, at));
  }
  const std::string foreign = feedback(other, other_key, "2033-05-01 12:00:00.6+00");

  auto whole = get(o, "/v1/admin/feedback");
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const std::vector<std::string> all = ids_of(whole);
  // Equal sets and equal sizes together show the default list returns every row of o exactly once
  // and nothing of the other organization.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), stored);
  EXPECT_EQ(all.size(), stored.size());

  std::vector<std::string> walked;
  std::string target = "/v1/admin/feedback?limit=2";
  // Each page resumes after its last id; the pages joined must equal the single full list, with no
  // row skipped or repeated between rows of the same second.
  for (int page = 0; page < 10; ++page) {
    auto res = get(o, target);
    ASSERT_EQ(res.status, 200u) << res.body;
    const auto ids = ids_of(res);
    if (ids.empty()) break;
    walked.insert(walked.end(), ids.begin(), ids.end());
    target = "/v1/admin/feedback?limit=2&after_id=" + ids.back();
  }
  EXPECT_EQ(walked, all);

  // An id of another organization, or no id at all, pages nothing: the list starts over.
  EXPECT_EQ(ids_of(get(o, "/v1/admin/feedback?after_id=" + foreign)), all);
  EXPECT_EQ(ids_of(get(o, "/v1/admin/feedback?after_id=zzz")), all);
  // limit=0 still answers one row, and 5000 answers all nine.
  EXPECT_EQ(ids_of(get(o, "/v1/admin/feedback?limit=0")).size(), 1u);
  EXPECT_EQ(ids_of(get(o, "/v1/admin/feedback?limit=5000")).size(), stored.size());
}

TEST_F(FeedbackRoutes, RowsShowTheirMembersToTheSecond) {
  const Seeded o = owner();
  const std::string key = seed_refs(*env_, o, 1).api_keys.front();
  // created_at ending in .987654 is answered as 12:00:00Z, so fractions are cut rather than
  // rounded.
  const std::string bare = feedback(o, key, "2033-05-01 12:00:00.987654+00");
  // 13:00 at +02 is 11:00 UTC; this row lists after bare, so rows come newest first by instant.
  const std::string full = feedback(o, key, "2033-05-01 13:00:00+02", ", end_user_id, comment_redacted",
                                    ", 'cliente-7', 'muy útil'");
  auto res = get(o, "/v1/admin/feedback");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(json_of(res),
            boost::json::parse(
                R"({"data":[{"id":")" + bare + R"(","request_id":"corr-)" + bare +
                R"(","api_key_id":")" + key +
                R"(","end_user_id":null,"score":"thumbs_up","comment_redacted":null,)"
                R"("created_at":"2033-05-01T12:00:00Z"},{"id":")" +
                full + R"(","request_id":"corr-)" + full + R"(","api_key_id":")" + key +
                R"(","end_user_id":"cliente-7","score":"thumbs_up","comment_redacted":"muy útil",)"
                R"("created_at":"2033-05-01T11:00:00Z"}]})"));

  const Seeded empty = owner();
  auto none = get(empty, "/v1/admin/feedback");
  ASSERT_EQ(none.status, 200u);
  // An organization with no feedback gets exactly {"data":[]}, with no other member.
  EXPECT_EQ(none.body, R"({"data":[]})");
}

// Each bad query answers 400 as text/plain, not as the JSON error body, including a repeated
// limit.
TEST_F(FeedbackRoutes, UnreadableQueriesAreRefusedInPlainText) {
  const Seeded o = owner();
  // A text holding U+0000, which no statement can carry, is unreadable too.
  for (const char* query :
       {"?limit=-1", "?limit=abc", "?limit=1&limit=2", "?after_id=%00", "?after_id=fb%00x"}) {
    SCOPED_TRACE(query);
    auto res = get(o, std::string("/v1/admin/feedback") + query);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace feedback_routes_pgtest
}  // namespace kestro::api::money_test
