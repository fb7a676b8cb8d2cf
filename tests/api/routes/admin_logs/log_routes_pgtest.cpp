// GET /v1/admin/request-logs, /v1/admin/audit-logs and /v1/admin/security-events through the
// whole router over PostgreSQL: the check order, the three paging contracts across page
// boundaries, the security-event filters, and the items' shapes.

#include <algorithm>
#include <string>
#include <vector>

#include "api/routes/admin_money/money_harness.hpp"

namespace kestro::api::money_test {
namespace log_routes_pgtest {
namespace {

// Drives the three admin log routes end to end over PostgreSQL through the shared money-route
// harness. LogRoutes seeds rows with raw SQL, and walk follows next_cursor page by page,
// collecting ids in served order. Tests compare those ids with the expected sort: request logs by
// id descending, audit logs and security events by time, then id, descending. The kChecks table,
// run by LogChecks, fixes which refusal answers when several parameters are bad, using the
// expected refusals declared here. A last test covers queries refused as plain text.
const Expect kCursor = invalid("cursor", "Cursor inválido.");
const Expect kFromDate = invalid("from", "Fecha inválida (esperado RFC3339).");
const Expect kToDate = invalid("to", "Fecha inválida (esperado RFC3339).");
const Expect kRange = invalid("from", "El rango `from`/`to` es inválido.");
const Expect kSeverity =
    invalid("severity", "Severity inválida. Esperado: info | low | medium | high | critical.");
const Expect kEventKind =
    invalid("event_kind", "event_kind debe tener 1..=128 caracteres no vacíos.");

// Concatenates unit n times, and n of zero or less gives an empty string. It builds the 128- and
// 129-character event kinds, raw or percent-encoded.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

class LogRoutes : public MoneyRouteTest {
 protected:
  // decision is pasted into the statement verbatim, so it must be an SQL expression: NULL or a
  // single-quoted JSON text. request_id is corr- followed by the row id, which walk relies on.
  static std::string request_log(const Seeded& o, const std::string& started_at,
                                 const std::string& decision = "NULL") {
    const std::string id = domain::RequestLogId::new_id().str();
    sql("INSERT INTO kestro.request_logs (id, request_id, organization_id, status, http_status, "
        "started_at, route_decision_json) VALUES ('" + id + "', 'corr-" + id + "', '" +
        o.org.str() + "', 'success', 200, '" + started_at + "', " + decision + ")");
    return id;
  }
  // previous and next are pasted as SQL expressions. NULL stores no value, while a quoted 'null'
  // stores the JSON null document.
  static std::string audit(const Seeded& o, const std::string& occurred_at,
                           const std::string& previous = "NULL",
                           const std::string& next = "NULL") {
    const std::string id = domain::AuditLogId::new_id().str();
    sql("INSERT INTO kestro.audit_logs (id, organization_id, actor_principal_id, actor_type, "
        "action, resource_type, previous_value, new_value, occurred_at) VALUES ('" + id + "', '" +
        o.org.str() + "', '" + o.user.str() + "', 'user', 'budget.changed', 'budget', " +
        previous + ", " + next + ", '" + occurred_at + "')");
    return id;
  }
  // No metadata column is given, so each row takes the column default. severity and kind are
  // quoted here, so callers pass plain text.
  static std::string event(const Seeded& o, const std::string& occurred_at,
                           const std::string& severity = "info",
                           const std::string& kind = "auth.login_failed") {
    const std::string id = domain::SecurityEventId::new_id().str();
    sql("INSERT INTO kestro.security_events (id, organization_id, event_kind, severity, decision, "
        "occurred_at) VALUES ('" + id + "', '" + o.org.str() + "', '" + kind + "', '" + severity +
        "', 'block', '" + occurred_at + "')");
    return id;
  }

  // Follows next_cursor from `first` (a target with a query) until has_more is false, checking
  // the envelope of every page; the ids in the order served.
  static std::vector<std::string> walk(const Seeded& o, const std::string& first) {
    std::vector<std::string> seen;
    std::string target = first;
    // Capped at 20 pages, so a cursor that never ends the walk fails the test instead of hanging
    // it.
    for (int page = 0; page < 20; ++page) {
      auto res = get(o, target);
      EXPECT_EQ(res.status, 200u) << res.body;
      if (res.status != 200) break;
      const auto body = json_of(res).as_object();
      std::vector<std::string> keys;
      for (const auto& kv : body) keys.emplace_back(kv.key());
      // The envelope keys must appear in exactly this order, not merely be present.
      EXPECT_EQ(keys, (std::vector<std::string>{"data", "next_cursor", "has_more"}));
      const auto& data = body.at("data").as_array();
      for (const auto& item : data) {
        // Request-log items show no id: their seeded request_id is "corr-" and the row id.
        if (item.as_object().contains("id")) {
          seen.emplace_back(item.at("id").as_string());
        } else {
          // substr(5) drops the five characters of corr-, leaving the row id so request logs
          // compare like the other routes.
          seen.push_back(std::string(item.at("request_id").as_string()).substr(5));
        }
      }
      if (!body.at("has_more").as_bool()) {
        EXPECT_TRUE(body.at("next_cursor").is_null());
        break;
      }
      EXPECT_FALSE(body.at("next_cursor").is_null());
      // The cursor is appended to first with &, so first must already carry a query such as
      // ?limit=2.
      target = first + "&cursor=" + std::string(body.at("next_cursor").as_string());
    }
    return seen;
  }
};

TEST_F(LogRoutes, RequestLogsPageByDescendingId) {
  const Seeded o = owner();
  std::vector<std::string> ids;
  // All five rows share one start time, so only the id decides order. With limit=2 the walk serves
  // pages of 2, 2 and 1.
  for (int i = 0; i < 5; ++i) ids.push_back(request_log(o, "2033-05-01 12:00:00+00"));
  std::ranges::sort(ids, std::greater<>());
  EXPECT_EQ(walk(o, "/v1/admin/request-logs?limit=2"), ids);
  // Exactly `limit` rows: no further page.
  auto exact = json_of(get(o, "/v1/admin/request-logs?limit=5")).as_object();
  EXPECT_FALSE(exact.at("has_more").as_bool());
  EXPECT_TRUE(exact.at("next_cursor").is_null());
  // The cursor of a page is the row id of its last item, not the item's request_id.
  auto first = json_of(get(o, "/v1/admin/request-logs?limit=4")).as_object();
  // With limit=4 the last item served is the fourth, which is ids[3].
  EXPECT_EQ(first.at("next_cursor").as_string(), ids[3]);
  // A limit of 0 is served as one item, not an empty page.
  EXPECT_EQ(json_of(get(o, "/v1/admin/request-logs?limit=0")).at("data").as_array().size(), 1u);
  // The window is inclusive at both ends.
  const std::string edge = request_log(o, "2033-05-02 00:00:00+00");
  // to is 21:00 at -03:00, which is the same instant as from at midnight UTC. The window is
  // therefore a single instant, and only the row stamped exactly then falls in it.
  auto window = json_of(get(
      o, "/v1/admin/request-logs?from=2033-05-02T00:00:00Z&to=2033-05-01T21:00:00-03:00"));
  ASSERT_EQ(window.at("data").as_array().size(), 1u);
  EXPECT_EQ(window.at("data").at(0).at("request_id").as_string(), "corr-" + edge);
}

TEST_F(LogRoutes, RequestLogItemsCarryTheRouteDecision) {
  const Seeded o = owner();
  // The decision is a single-quoted SQL literal. The expected body shows nested keys sorted (z,a
  // becomes a,z) and tier_used taken from tier. It also shows fallback_chain copying
  // fallback_candidates and the quarter second kept in created_at with a Z suffix.
  const std::string id = request_log(
      o, "2033-05-01 12:00:00.25+00",
      R"('{"tier":"fast","fallback_candidates":["mdl_a",{"z":1,"a":2}],"b":[true]}')");
  auto res = get(o, "/v1/admin/request-logs");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body,
            R"({"data":[{"request_id":"corr-)" + id +
                R"(","api_key_id":null,"status":"success","mode":null,"modality":"chat",)"
                R"("provider_id":null,"model_id":null,"end_user_id":null,"tier_used":"fast",)"
                R"("tokens_input":null,"tokens_output":null,"cost_usd":null,"latency_ms":null,)"
                R"("ttft_ms":null,"route_reason":{"b":[true],"fallback_candidates":["mdl_a",)"
                R"({"a":2,"z":1}],"tier":"fast"},"fallback_chain":["mdl_a",{"a":2,"z":1}],)"
                R"("knowledge_space_id":null,"conversation_id":null,"error_type":null,)"
                R"("created_at":"2033-05-01T12:00:00.25Z"}],"next_cursor":null,"has_more":false})");
}

TEST_F(LogRoutes, AuditLogsPageByTimeThenIdAcrossEqualInstants) {
  const Seeded o = owner();
  std::vector<std::pair<std::string, std::string>> rows;  // (occurred_at, id)
  // Three rows share an instant, so only the id can order them.
  for (const char* at : {"2033-05-01 12:00:00+00", "2033-05-01 12:00:00+00",
                         "2033-05-01 12:00:00+00", "2033-05-01 13:00:00+00",
                         "2033-05-01 11:00:00+00"}) {
    rows.emplace_back(at, audit(o, at));
  }
  // The pairs sort descending by time, then id. The timestamp texts share one format and offset,
  // so they compare as their instants do.
  std::ranges::sort(rows, std::greater<>());
  std::vector<std::string> expected;
  for (const auto& r : rows) expected.push_back(r.second);
  EXPECT_EQ(walk(o, "/v1/admin/audit-logs?limit=2"), expected);
  auto exact = json_of(get(o, "/v1/admin/audit-logs?limit=5")).as_object();
  EXPECT_FALSE(exact.at("has_more").as_bool());
  EXPECT_TRUE(exact.at("next_cursor").is_null());
}

TEST_F(LogRoutes, AuditItemsWriteStoredDocumentsSortedAndLeaveAbsentOnesOut) {
  const Seeded o = owner();
  const std::string id =
      audit(o, "2033-05-01 12:00:00+00", R"('{"b":1,"a":{"d":2,"c":3}}')", "'null'");
  auto res = get(o, "/v1/admin/audit-logs");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body, R"({"data":[{"id":")" + id + R"(","actor_id":")" + o.user.str() +
                          R"(","actor_type":"user","action":"budget.changed",)"
                          R"("resource_type":"budget","resource_id":null,)"
                          R"("previous_value":{"a":{"c":3,"d":2},"b":1},"new_value":null,)"
                          R"("request_id":null,"occurred_at":"2033-05-01T12:00:00Z"}],)"
                          R"("next_cursor":null,"has_more":false})");
  const Seeded bare = owner();
  audit(bare, "2033-05-01 12:00:00+00");
  const auto item = json_of(get(bare, "/v1/admin/audit-logs")).at("data").at(0).as_object();
  EXPECT_FALSE(item.contains("previous_value"));
  EXPECT_FALSE(item.contains("new_value"));
}

TEST_F(LogRoutes, SecurityEventsPageByTimeThenIdAndFilter) {
  const Seeded o = owner();
  // The other owner's matching event must not appear in any of o's walks.
  const Seeded other = owner();
  std::vector<std::pair<std::string, std::string>> high;
  for (const char* at : {"2033-05-01 12:00:00+00", "2033-05-01 12:00:00+00",
                         "2033-05-01 12:00:01+00", "2033-05-01 11:00:00+00"}) {
    high.emplace_back(at, event(o, at, "high", "guardrail.blocked"));
  }
  const std::string low = event(o, "2033-05-01 12:00:00+00", "low", "guardrail.blocked");
  const std::string other_kind = event(o, "2033-05-01 12:00:00+00", "high", "auth.login_failed");
  // 128 copies of a two-byte character: 256 bytes but 128 characters, the longest kind accepted.
  const std::string wide = event(o, "2033-05-01 12:00:00+00", "high", repeat("ñ", 128));
  event(other, "2033-05-01 12:00:00+00", "high", "guardrail.blocked");
  std::ranges::sort(high, std::greater<>());
  std::vector<std::string> expected;
  for (const auto& r : high) expected.push_back(r.second);

  // Both filters combine; the kind is matched after trimming.
  EXPECT_EQ(walk(o, "/v1/admin/security-events?limit=2&severity=high&event_kind="
                    "%20guardrail.blocked%09"),
            expected);
  auto lows = walk(o, "/v1/admin/security-events?severity=low&limit=50");
  EXPECT_EQ(lows, std::vector<std::string>{low});
  auto kinds = walk(o, "/v1/admin/security-events?event_kind=auth.login_failed&limit=50");
  EXPECT_EQ(kinds, std::vector<std::string>{other_kind});
  // 128 characters of two bytes each pass.
  auto wide_kind = walk(o, "/v1/admin/security-events?limit=50&event_kind=" + repeat("%C3%B1", 128));
  EXPECT_EQ(wide_kind, std::vector<std::string>{wide});
  // Stored metadata defaults to an empty object, which is shown.
  auto first = json_of(get(o, "/v1/admin/security-events?limit=1&severity=low"));
  EXPECT_EQ(first.at("data").at(0).at("metadata"), boost::json::object());
}

struct CheckCase {
  std::string name;
  std::string route;
  std::string query;
  Expect expect;
};

const std::string kSec = "/v1/admin/security-events";
// Each query breaks several checks and names the one expected to answer. That fixes the order:
// cursor, from, to, severity, event_kind, then the from/to range. Cursors are refused when empty,
// upper case, or carrying another kind's id prefix. AuditFromAfterTo encodes + as %2B; its from is
// 01:00 UTC, past to at 00:30. EqualBoundsPass expects an empty Expect, since equal bounds are
// allowed.
const std::vector<CheckCase> kChecks = {
    {"EmptyCursor", "/v1/admin/request-logs", "cursor=", kCursor},
    {"ApiKeyIdAsCursor", "/v1/admin/request-logs", "cursor=key_abcdefghijklmnopqrstuvwxyz",
     kCursor},
    {"UpperCaseCursor", "/v1/admin/request-logs", "cursor=req_ABCDEFGHIJKLMNOPQRSTUVWXYZ", kCursor},
    {"RequestLogCursorOnAudit", "/v1/admin/audit-logs", "cursor=req_abcdefghijklmnopqrstuvwxyz",
     kCursor},
    {"CursorBeforeFrom", "/v1/admin/audit-logs", "cursor=x&from=x", kCursor},
    {"EmptyFrom", "/v1/admin/request-logs", "from=", kFromDate},
    {"FromBeforeTo", "/v1/admin/audit-logs", "from=x&to=x", kFromDate},
    {"BadTo", "/v1/admin/request-logs", "to=2033-05-01", kToDate},
    {"FromAfterTo", "/v1/admin/request-logs", "from=2033-05-02T00:00:00Z&to=2033-05-01T00:00:00Z",
     kRange},
    {"AuditFromAfterTo", "/v1/admin/audit-logs",
     "from=2033-05-01T02:00:00%2B01:00&to=2033-05-01T00:30:00Z", kRange},
    {"EqualBoundsPass", "/v1/admin/audit-logs",
     "from=2033-05-01T00:00:00Z&to=2033-05-01T00:00:00Z", {}},
    {"CapitalisedSeverity", kSec, "severity=High", kSeverity},
    {"EmptySeverity", kSec, "severity=", kSeverity},
    {"PaddedSeverity", kSec, "severity=%20high", kSeverity},
    {"ToBeforeSeverity", kSec, "to=x&severity=x", kToDate},
    {"SeverityBeforeKind", kSec, "severity=x&event_kind=", kSeverity},
    {"BlankKind", kSec, "event_kind=%20%20", kEventKind},
    {"KindOf129Characters", kSec, "event_kind=" + repeat("%C3%B1", 129), kEventKind},
    {"KindBeforeRange", kSec,
     "event_kind=&from=2033-05-02T00:00:00Z&to=2033-05-01T00:00:00Z", kEventKind},
    {"EventsFromAfterTo", kSec, "from=2033-05-02T00:00:00Z&to=2033-05-01T00:00:00Z", kRange},
    {"EventsCursorOfAudit", kSec, "cursor=aud_abcdefghijklmnopqrstuvwxyz", kCursor},
};

class LogChecks : public MoneyRouteTableTest<CheckCase> {};

// Each case sends its query to its route as a freshly seeded owner.
TEST_P(LogChecks, AnswerTheFirstFailedCheck) {
  const CheckCase& c = GetParam();
  const Seeded o = owner();
  expect_answer(get(o, c.route + "?" + c.query), c.expect);
}

INSTANTIATE_TEST_SUITE_P(All, LogChecks, testing::ValuesIn(kChecks), case_name<CheckCase>);

TEST_F(LogRoutes, UnreadableQueriesAreRefusedInPlainText) {
  const Seeded o = owner();
  // These queries fail before the field checks and get a plain-text 400 on every route: a negative
  // or empty limit, a repeated limit, or a NUL byte in cursor or from.
  for (const std::string route :
       {"/v1/admin/request-logs", "/v1/admin/audit-logs", "/v1/admin/security-events"}) {
    // A text holding U+0000, which no statement can carry, is unreadable too.
    for (const char* query : {"?limit=-1", "?limit=", "?limit=1&limit=2", "?cursor=%00",
                              "?from=2033-05-01T00:00:00Z%00"}) {
      SCOPED_TRACE(route + query);
      auto res = get(o, route + query);
      EXPECT_EQ(res.status, 400u);
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Only the security-event route reads event_kind and severity, so a NUL in them is tried there
  // alone.
  for (const char* query : {"?event_kind=%00", "?event_kind=auth%00", "?severity=high%00"}) {
    SCOPED_TRACE(query);
    auto res = get(o, std::string("/v1/admin/security-events") + query);
    EXPECT_EQ(res.status, 400u) << res.body;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace log_routes_pgtest
}  // namespace kestro::api::money_test
