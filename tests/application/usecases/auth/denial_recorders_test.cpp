/*
 * Tests the two denial recorders. Each one turns a refused console request or a refused API key
 * into an audit log entry and a security event, both written to fake repositories. Each test runs
 * a recorder to completion with run_blocking. It then compares the appended audit rows and
 * recorded events field by field, including their exact JSON text. Parameterized suites cover how
 * an API key denial's reason picks the severity and whether an audit row is written. They also
 * cover how a failure in one sink is logged while the other sink still gets its record.
 */
#include "application/usecases/auth/denial_recorders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_security_event_repo.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace denial_recorders_test {
namespace {

using domain::SecurityDecision;
using domain::Severity;
using testing_support::FakeAuditLogRepo;
using testing_support::FakeSecurityEventRepo;
using testing_support::LogCapture;
using testing_support::run_blocking;

// Identifiers made once at static initialization and shared by every test. The case tables below
// read them, so these definitions must come before kApiKeyCases and kFailureCases.
const domain::OrgId kOrg = domain::OrgId::new_id();
const domain::UserId kUser = domain::UserId::new_id();
const domain::ApiKeyId kKey = domain::ApiKeyId::new_id();

// A fresh pair of fakes for each test, so row counts start at zero. The recorders take them as the
// audit repository and then the security event repository.
struct Sinks {
  FakeAuditLogRepo audit;
  FakeSecurityEventRepo security;
};

TEST(RecordConsoleAccessDenied, AuditsTheUserThenRecordsThePolicyDenial) {
  Sinks sinks;
  run_blocking(record_console_access_denied(sinks.audit, sinks.security, kOrg, kUser,
                                            "/v1/admin/users", "capability_missing", "req-91"));

  // The audit JSON puts reason before route, while the security metadata below puts route before
  // reason. The comparison is on exact strings, so key order matters.
  const NewAuditLogEntry expected_entry{
      .organization_id = kOrg,
      .actor_principal_id = kUser.str(),
      .actor_type = domain::AuditActorType::User,
      .action = "auth.access_denied",
      .resource_type = "http_route",
      .resource_id = "/v1/admin/users",
      .request_id = "req-91",
      .new_value = R"({"reason":"capability_missing","route":"/v1/admin/users"})",
  };
  // ASSERT stops the test before indexing [0] when no row, or more than one, was appended.
  ASSERT_EQ(sinks.audit.appended().size(), 1u);
  EXPECT_EQ(sinks.audit.appended()[0], expected_entry);

  // A console denial is recorded with Medium severity and a Block decision. It is keyed by the
  // user rather than by an API key.
  const NewSecurityEvent expected_event{
      .organization_id = kOrg,
      .request_id = "req-91",
      .user_id = kUser,
      .event_kind = "auth.policy_denied",
      .severity = Severity::Medium,
      .decision = SecurityDecision::Block,
      .metadata = R"({"route":"/v1/admin/users","reason":"capability_missing"})",
  };
  ASSERT_EQ(sinks.security.recorded().size(), 1u);
  EXPECT_EQ(sinks.security.recorded()[0], expected_event);
}

// An absent request id must stay nullopt in both records rather than turning into an empty string.
TEST(RecordConsoleAccessDenied, WithoutRequestIdLeavesItAbsentInBoth) {
  Sinks sinks;
  run_blocking(record_console_access_denied(sinks.audit, sinks.security, kOrg, kUser, "/v1/x",
                                            "mfa_required", std::nullopt));
  ASSERT_EQ(sinks.audit.appended().size(), 1u);
  ASSERT_EQ(sinks.security.recorded().size(), 1u);
  EXPECT_EQ(sinks.audit.appended()[0].request_id, std::nullopt);
  EXPECT_EQ(sinks.security.recorded()[0].request_id, std::nullopt);
}

// The org and key are optional because a denial can happen before a key is identified. audited
// says whether an audit row is expected, and severity is the event's expected level.
struct ApiKeyCase {
  std::string name;
  std::optional<domain::OrgId> org;
  std::optional<domain::ApiKeyId> key;
  std::string reason;
  bool audited;
  Severity severity;
};

// Severity is Medium only for the exact reasons scope_denied, secret_mismatch and unknown_prefix;
// any other spelling, including a change of case, gives Low. An audit row is expected only when
// both org and key are present.
const std::vector<ApiKeyCase> kApiKeyCases = {
    {"ScopeDeniedIsMedium", kOrg, kKey, "scope_denied", true, Severity::Medium},
    {"SecretMismatchIsMedium", kOrg, kKey, "secret_mismatch", true, Severity::Medium},
    {"UnknownPrefixHasNoAuditEntry", std::nullopt, std::nullopt, "unknown_prefix", false,
     Severity::Medium},
    {"OtherReasonIsLow", kOrg, kKey, "expired", true, Severity::Low},
    {"ReasonMatchIsCaseSensitive", kOrg, kKey, "Scope_Denied", true, Severity::Low},
    {"OrganizationWithoutKeyHasNoAuditEntry", kOrg, std::nullopt, "malformed_token", false,
     Severity::Low},
    {"KeyWithoutOrganizationHasNoAuditEntry", std::nullopt, kKey, "revoked", false,
     Severity::Low},
};

class RecordApiKeyAuthDenied : public testing::TestWithParam<ApiKeyCase> {};

TEST_P(RecordApiKeyAuthDenied, AuditsAnIdentifiedKeyAndAlwaysRecordsTheEvent) {
  const ApiKeyCase& c = GetParam();
  Sinks sinks;
  run_blocking(record_api_key_auth_denied(sinks.audit, sinks.security, c.org, c.key,
                                          "/v1/chat/completions", c.reason, "req-5"));

  // The reason is spliced into the JSON raw. This holds only because no reason in the table
  // contains a character that would need escaping.
  const std::string route_then_reason =
      R"({"route":"/v1/chat/completions","reason":")" + c.reason + R"("})";
  // The event is expected in every case, with org and key passed through even when absent.
  const NewSecurityEvent expected_event{
      .organization_id = c.org,
      .request_id = "req-5",
      .api_key_id = c.key,
      .event_kind = "api_key.auth_denied",
      .severity = c.severity,
      .decision = SecurityDecision::Block,
      .metadata = route_then_reason,
  };
  ASSERT_EQ(sinks.security.recorded().size(), 1u);
  EXPECT_EQ(sinks.security.recorded()[0], expected_event);

  // Without both ids there is no actor to audit, so the audit sink must stay empty.
  if (!c.audited) {
    EXPECT_TRUE(sinks.audit.appended().empty());
    return;
  }
  // Dereferencing org and key is sound here because audited is true only for rows that carry both.
  const NewAuditLogEntry expected_entry{
      .organization_id = *c.org,
      .actor_principal_id = c.key->str(),
      .actor_type = domain::AuditActorType::ApiKey,
      .action = "api_key.auth_denied",
      .resource_type = "http_route",
      .resource_id = "/v1/chat/completions",
      .request_id = "req-5",
      .new_value = R"({"reason":")" + c.reason + R"(","route":"/v1/chat/completions"})",
  };
  ASSERT_EQ(sinks.audit.appended().size(), 1u);
  EXPECT_EQ(sinks.audit.appended()[0], expected_entry);
}

// Each case name becomes the test name suffix, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reasons, RecordApiKeyAuthDenied, testing::ValuesIn(kApiKeyCases),
                         [](const auto& info) { return info.param.name; });

// The route is the raw request path: a quote, a backslash or a control byte must not break the
// stored JSON.
TEST(DenialRecorders, EscapeTheRouteAndReasonInTheirJson) {
  const std::string route = "/v1/admin/\"users\\\x01";
  const std::string reason = "say \"no\"";
  Sinks sinks;
  run_blocking(record_console_access_denied(sinks.audit, sinks.security, kOrg, kUser, route,
                                            reason, std::nullopt));
  run_blocking(record_api_key_auth_denied(sinks.audit, sinks.security, kOrg, kKey, route, reason,
                                          std::nullopt));

  const std::string audit_value =
      R"({"reason":"say \"no\"","route":"/v1/admin/\"users\\\u0001"})";
  const std::string event_metadata =
      R"({"route":"/v1/admin/\"users\\\u0001","reason":"say \"no\""})";
  ASSERT_EQ(sinks.audit.appended().size(), 2u);
  ASSERT_EQ(sinks.security.recorded().size(), 2u);
  // Index 0 is the console call and index 1 the API key call, in the order they ran.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "console" : "api key");
    EXPECT_EQ(sinks.audit.appended()[i].new_value, audit_value);
    // resource_id keeps the raw route; only the JSON fields are escaped.
    EXPECT_EQ(sinks.audit.appended()[i].resource_id, route);
    EXPECT_EQ(sinks.security.recorded()[i].metadata, event_metadata);
  }
}

// Which recorder runs, against sinks one of which fails.
using Recorder = std::function<Awaitable<void>(AuditLogRepo&, SecurityEventRepo&)>;

// label_field names the log field that identifies the record that failed: action for the audit
// sink, kind for the security sink.
struct FailureCase {
  std::string name;
  Recorder record;
  bool audit_fails;  // else the security sink fails
  std::string target;
  std::string message;
  std::string label_field;  // "action" or "kind"
  std::string label;
};

// Each recorder is paired with each failing sink. Target, message and label depend only on which
// sink failed and which recorder ran.
const std::vector<FailureCase> kFailureCases = {
    {"ConsoleAuditSink",
     [](AuditLogRepo& a, SecurityEventRepo& s) {
       return record_console_access_denied(a, s, kOrg, kUser, "/v1/admin/users", "mfa_required",
                                           "req-1");
     },
     true, "auth.audit", "audit log emission failed (fail-soft)", "action", "auth.access_denied"},
    {"ConsoleSecuritySink",
     [](AuditLogRepo& a, SecurityEventRepo& s) {
       return record_console_access_denied(a, s, kOrg, kUser, "/v1/admin/users", "mfa_required",
                                           "req-1");
     },
     false, "auth.security", "security event emission failed (fail-soft)", "kind",
     "auth.policy_denied"},
    {"ApiKeyAuditSink",
     [](AuditLogRepo& a, SecurityEventRepo& s) {
       return record_api_key_auth_denied(a, s, kOrg, kKey, "/v1/embeddings", "scope_denied",
                                         "req-2");
     },
     true, "auth.audit", "audit log emission failed (fail-soft)", "action", "api_key.auth_denied"},
    {"ApiKeySecuritySink",
     [](AuditLogRepo& a, SecurityEventRepo& s) {
       return record_api_key_auth_denied(a, s, kOrg, kKey, "/v1/embeddings", "scope_denied",
                                         "req-2");
     },
     false, "auth.security", "security event emission failed (fail-soft)", "kind",
     "api_key.auth_denied"},
};

class DenialRecorderSinkFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DenialRecorderSinkFailure, IsLoggedAndTheOtherRecordStillWritten) {
  const FailureCase& c = GetParam();
  Sinks sinks;
  // fail_next makes only the next write fail, so the other sink's write still goes through.
  const auto failure = RepositoryError::backend("pool timeout");
  if (c.audit_fails) {
    sinks.audit.fail_next(failure);
  } else {
    sinks.security.fail_next(failure);
  }
  // The capture starts before the recorder runs so it sees the single error event. Any other log
  // event would break the count of one.
  LogCapture log;
  run_blocking(c.record(sinks.audit, sinks.security));

  // The failing sink ends with no row and the other with exactly one. This shows the recorder does
  // not stop at the first failure.
  EXPECT_EQ(sinks.audit.appended().size(), c.audit_fails ? 0u : 1u);
  EXPECT_EQ(sinks.security.recorded().size(), c.audit_fails ? 1u : 0u);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].target, c.target);
  EXPECT_EQ(events[0].message, c.message);
  // The reason field carries the repository error's text, which ends with the backend message
  // passed to RepositoryError::backend.
  EXPECT_EQ(events[0].fields.at("reason"), "fallo de persistencia: pool timeout");
  EXPECT_EQ(events[0].fields.at(c.label_field), c.label);
}

INSTANTIATE_TEST_SUITE_P(Sinks, DenialRecorderSinkFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace denial_recorders_test
}  // namespace kestro::app
