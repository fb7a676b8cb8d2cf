/*
 * Checks the audit recorders of the admin use cases. Each module recorder builds an entry from the
 * actor, a fixed action, its resource type and id, and the optional previous and new values, then
 * appends it. On a failed append it logs one WARN event on its module's own target and returns
 * without raising. record_user_audit appends an entry the caller built, unchanged, and logs a
 * failure at ERROR. FakeAuditLogRepo supplies the appended entries and the queued failures, and
 * LogCapture collects the logged events.
 */
#include "application/usecases/admin/audit_recorders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace audit_recorders_test {
namespace {

using testing_support::FakeAuditLogRepo;
using testing_support::LogCapture;
using testing_support::run_blocking;

// One shared actor, so every case can compare the entry's organization, user and request id
// against it.
const AdminActorContext kActor =
    AdminActorContext::create(domain::UserId::new_id(), domain::OrgId::new_id(), "req-7f3a");

using Recorder = std::function<Awaitable<void>(AuditLogRepo&, std::optional<std::string>,
                                               std::optional<std::string>)>;

// A recorder under test, wrapped to a common signature, along with the entry and log values it
// must produce.
struct RecorderCase {
  std::string name;
  Recorder record;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string log_target;
  std::string failure_message;
};

// The recorders take the action as a static text, so the cases hold literals.
std::vector<RecorderCase> recorder_cases() {
  // The Document case joins the space and document ids with a slash, and the security rule
  // recorder files its entries under security_policy, not security_rule.
  return {
      {"ApiKey",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_api_key_audit(r, kActor, "api_key.created", "key_1", p, n);
       },
       "api_key.created", "api_key", "key_1", "kestro_application::usecases::admin::api_keys",
       "fallo al registrar audit log de API key (fail-soft)"},
      {"Credential",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_credential_audit(r, kActor, "provider_credential.revoked", "cred_1", p, n);
       },
       "provider_credential.revoked", "provider_credential", "cred_1",
       "kestro_application::usecases::admin::credentials",
       "fallo al registrar audit log de credencial BYOK (fail-soft)"},
      {"Document",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_document_audit(r, kActor, "document.deleted", "ks_1", "doc_1", p, n);
       },
       "document.deleted", "document", "ks_1/doc_1",
       "kestro_application::usecases::admin::knowledge_docs",
       "fallo al registrar audit log de document (fail-soft)"},
      {"KnowledgeSpace",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_knowledge_space_audit(r, kActor, "knowledge_space.updated", "ks_1", p, n);
       },
       "knowledge_space.updated", "knowledge_space", "ks_1",
       "kestro_application::usecases::admin::knowledge_spaces",
       "fallo al registrar audit log de knowledge_space (fail-soft)"},
      {"SecurityRuleUsesThePolicyResourceType",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_security_policy_audit(r, kActor, "security_rule.created", "srl_1", p, n);
       },
       "security_rule.created", "security_policy", "srl_1",
       "kestro_application::usecases::admin::security_policies",
       "fallo al registrar audit log de security_policy (fail-soft)"},
      {"Webhook",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_webhook_audit(r, kActor, "webhook.rotated", "whk_1", p, n);
       },
       "webhook.rotated", "webhook", "whk_1", "kestro_application::usecases::admin::webhooks",
       "fallo al registrar audit log de webhook (fail-soft)"},
      {"Provider",
       [](AuditLogRepo& r, auto p, auto n) {
         return record_provider_audit(r, kActor, "provider.deleted", "prov_1", p, n);
       },
       "provider.deleted", "provider", "prov_1", "kestro_application::usecases::admin::providers",
       "fallo al registrar audit log de provider (fail-soft)"},
  };
}

class ModuleRecorders : public testing::TestWithParam<RecorderCase> {};

TEST_P(ModuleRecorders, AppendTheEntryOfTheActor) {
  const RecorderCase& c = GetParam();
  FakeAuditLogRepo audit;
  // The previous value is set and the new value is absent, to check that both optional parts pass
  // through unchanged.
  run_blocking(c.record(audit, R"({"a":1})", std::nullopt));
  ASSERT_EQ(audit.appended().size(), 1u);
  const NewAuditLogEntry& e = audit.appended()[0];
  EXPECT_EQ(e.organization_id, kActor.organization_id);
  EXPECT_EQ(e.actor_principal_id, kActor.user_id.str());
  // Every case records a user actor.
  EXPECT_EQ(e.actor_type, domain::AuditActorType::User);
  EXPECT_EQ(e.action, c.action);
  EXPECT_EQ(e.resource_type, c.resource_type);
  EXPECT_EQ(e.resource_id, c.resource_id);
  EXPECT_EQ(e.request_id, "req-7f3a");
  EXPECT_EQ(e.previous_value, R"({"a":1})");
  EXPECT_EQ(e.new_value, std::nullopt);
  // These recorders take no source IP or user agent, so both stay empty.
  EXPECT_EQ(e.source_ip, std::nullopt);
  EXPECT_EQ(e.user_agent, std::nullopt);
}

TEST_P(ModuleRecorders, LogAFailedAppendAtWarnAndReturn) {
  const RecorderCase& c = GetParam();
  FakeAuditLogRepo audit;
  // A backend error whose display text becomes the event's reason field.
  audit.fail_next(RepositoryError::backend("db error sqlstate=42P01"));
  LogCapture log;
  run_blocking(c.record(audit, std::nullopt, R"({"b":2})"));
  // The failed append stored nothing, and the recorder still returned normally.
  EXPECT_TRUE(audit.appended().empty());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].target, c.log_target);
  EXPECT_EQ(events[0].message, c.failure_message);
  // The reason carries the repository error's display text, detail included.
  EXPECT_EQ(events[0].fields.at("reason"), "fallo de persistencia: db error sqlstate=42P01");
  EXPECT_EQ(events[0].fields.at("action"), c.action);
}

INSTANTIATE_TEST_SUITE_P(All, ModuleRecorders, testing::ValuesIn(recorder_cases()),
                         [](const auto& info) { return info.param.name; });

// Unlike with the module recorders, the caller builds this entry in full, including the source IP
// and user agent.
NewAuditLogEntry user_entry() {
  return NewAuditLogEntry{.organization_id = kActor.organization_id,
                          .actor_principal_id = kActor.user_id.str(),
                          .actor_type = domain::AuditActorType::User,
                          .action = "organization.ownership_transferred",
                          .resource_type = "organization",
                          .resource_id = kActor.organization_id.str(),
                          .request_id = "req-1",
                          .source_ip = "192.0.2.7",
                          .user_agent = "console"};
}

TEST(RecordUserAudit, AppendsTheEntryUnchanged) {
  FakeAuditLogRepo audit;
  run_blocking(record_user_audit(audit, user_entry()));
  ASSERT_EQ(audit.appended().size(), 1u);
  // The appended entry equals the given one field for field.
  EXPECT_EQ(audit.appended()[0], user_entry());
}

TEST(RecordUserAudit, LogsAFailureAtErrorOnItsTarget) {
  FakeAuditLogRepo audit;
  audit.fail_next(RepositoryError::backend("pool timeout"));
  LogCapture log;
  run_blocking(record_user_audit(audit, user_entry()));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "ERROR");
  // The user recorder logs at ERROR on a short target of its own, unlike the module recorders,
  // which log at WARN on module-path targets.
  EXPECT_EQ(events[0].target, "admin.users.audit");
  EXPECT_EQ(events[0].message, "audit log emission failed (fail-soft)");
  EXPECT_EQ(events[0].fields.at("reason"), "fallo de persistencia: pool timeout");
  EXPECT_EQ(events[0].fields.at("action"), "organization.ownership_transferred");
}

}  // namespace
}  // namespace audit_recorders_test
}  // namespace kestro::app
