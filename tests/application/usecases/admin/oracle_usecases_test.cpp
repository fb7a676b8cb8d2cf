// The catalog sync and the proposal decision over in-memory ports: what each writes and in which
// case it stops, the three source failures the built-in catalog never produces, every store
// failure, and the bookkeeping that fails soft.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/oracle/catalog_sync.hpp"
#include "application/usecases/admin/oracle/proposal_decision.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_oracle_repos.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace oracle_usecases_test {
namespace {

using testing_support::CapturedEvent;
using testing_support::FakeAuditLogRepo;
using testing_support::FakeCatalogProposalRepo;
using testing_support::FakeCatalogSnapshotRepo;
using testing_support::FakeCuratedCatalogSource;
using testing_support::FakeOracleEventRepo;
using testing_support::LogCapture;
using testing_support::run_blocking;

// Target of the oracle use cases' warnings. warnings() filters on it so other log lines do not
// change the counts.
constexpr std::string_view kOracleTarget = "kestro_application::usecases::admin::oracle";

// The version is copied out of catalog before catalog is moved. Designated initializers run in
// order, so swapping these members would read a moved-from value.
CuratedSnapshot snapshot_of(domain::CuratedCatalog catalog) {
  return CuratedSnapshot{.version = catalog.version,
                         .source_url = "offline://fixture",
                         .signature = "sig",
                         .payload_hash = "hash",
                         .catalog = std::move(catalog)};
}

// One provider and two models, one of them without a context window. A sync of it yields the
// summary counts 1 and 2.
domain::CuratedCatalog small_catalog() {
  return domain::CuratedCatalog{
      .version = "2026.05.1",
      .providers = {{"openai", "OpenAI", "api_key", "https://api.example/v1"}},
      .models = {{"openai", "gpt-x", "GPT X", "active", "fast", 128000},
                 {"openai", "gpt-y", "GPT Y", "active", "deep", std::nullopt}}};
}

// Each call builds an equal backend error. Tests compare the expected error or log against
// broken().display().
RepositoryError broken() { return RepositoryError::backend("fallo de persistencia: boom"); }

// Keeps only WARN events under the oracle target, copying them out of the capture.
std::vector<CapturedEvent> warnings(const LogCapture& capture) {
  std::vector<CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.level == "WARN" && e.target == kOracleTarget) out.push_back(e);
  }
  return out;
}

// Holds the ports behind shared pointers so a test can inspect the repositories after the sync.
// The source is seeded with the given catalog wrapped by snapshot_of.
struct SyncWorld {
  explicit SyncWorld(domain::CuratedCatalog catalog = small_catalog())
      : source(std::make_shared<FakeCuratedCatalogSource>(snapshot_of(std::move(catalog)))) {}

  std::shared_ptr<FakeCuratedCatalogSource> source;
  std::shared_ptr<FakeCatalogSnapshotRepo> snapshots = std::make_shared<FakeCatalogSnapshotRepo>();
  std::shared_ptr<FakeCatalogProposalRepo> proposals = std::make_shared<FakeCatalogProposalRepo>();
  std::shared_ptr<FakeOracleEventRepo> events = std::make_shared<FakeOracleEventRepo>();
  std::shared_ptr<FakeAuditLogRepo> audit = std::make_shared<FakeAuditLogRepo>();
  // Reassigned in one test to sync the same version from another organization.
  AdminActorContext actor = AdminActorContext::create(domain::UserId::new_id(),
                                                      domain::OrgId::new_id(), "req-1");

  std::expected<CatalogSyncOutcome, OracleAdminError> sync() {
    // run_blocking drives the use case coroutine to completion. The ports go in the order source,
    // snapshots, proposals, events, audit.
    return run_blocking(run_catalog_sync({source, snapshots, proposals, events, audit}, actor));
  }
};

// A skip's outcome: zero proposals, the second member false, and the reason text.
CatalogSyncOutcome skipped(std::string reason) { return {0, false, std::move(reason)}; }

TEST(RunCatalogSync, FirstSyncStoresOneProposalMarksTheVersionAndAudits) {
  SyncWorld w;
  // One proposal, the second member true, and no reason.
  EXPECT_EQ(w.sync(), (CatalogSyncOutcome{1, true, std::nullopt}));

  ASSERT_EQ(w.snapshots->stored().size(), 1U);
  const auto snapshot = w.snapshots->stored().front();
  EXPECT_EQ(snapshot.version, "2026.05.1");
  EXPECT_EQ(snapshot.signature, "sig");
  EXPECT_EQ(snapshot.payload_hash, "hash");
  // The signature and hash come from the snapshot metadata, and applied is set once the run
  // finishes.
  EXPECT_TRUE(snapshot.applied);

  ASSERT_EQ(w.proposals->stored().size(), 1U);
  const auto proposal = w.proposals->stored().front();
  EXPECT_EQ(proposal.organization_id, w.actor.organization_id);
  // A catalog sync proposal is not linked to any oracle event.
  EXPECT_EQ(proposal.oracle_event_id, std::nullopt);
  EXPECT_EQ(proposal.status, domain::ProposalStatus::Pending);
  EXPECT_EQ(proposal.summary, "Catalogo curado actualizado: 1 proveedores, 2 modelos");
  // The diff is the oracle audit value of the same catalog, so it lists providers and models in
  // catalog order.
  EXPECT_EQ(proposal.diff, oracle_audit_value(small_catalog()));

  ASSERT_EQ(w.audit->appended().size(), 1U);
  // The audit entry names no resource id. Its new value holds the version and the number of
  // proposals created.
  EXPECT_EQ(w.audit->appended().front(),
            (NewAuditLogEntry{.organization_id = w.actor.organization_id,
                              .actor_principal_id = w.actor.user_id.str(),
                              .actor_type = domain::AuditActorType::User,
                              .action = "oracle_catalog.sync",
                              .resource_type = "catalog_snapshot",
                              .resource_id = std::nullopt,
                              .request_id = "req-1",
                              .new_value = R"({"version":"2026.05.1","proposals_created":1})"}));
  // A successful sync writes no oracle event.
  EXPECT_TRUE(w.events->stored().empty());
}

// The applied mark is per version, not per organization. A second organization syncing the same
// version is skipped, and no snapshot, proposal or audit entry is added.
TEST(RunCatalogSync, AnAppliedVersionIsSkippedForEveryOrganization) {
  SyncWorld w;
  ASSERT_TRUE(w.sync().has_value());
  w.actor = AdminActorContext::create(domain::UserId::new_id(), domain::OrgId::new_id(), "req-2");
  EXPECT_EQ(w.sync(), skipped("snapshot ya procesado"));
  EXPECT_EQ(w.proposals->stored().size(), 1U);
  EXPECT_EQ(w.audit->appended().size(), 1U);
  EXPECT_EQ(w.snapshots->stored().size(), 1U);
}

// A proposal is stored only when the catalog has providers or models. With neither, the sync still
// marks the version applied and audits proposals_created 0.
TEST(RunCatalogSync, ProposesWhenTheCatalogHasProvidersOrModels) {
  struct Case {
    std::string name;
    bool providers;
    bool models;
    std::uint64_t proposals;
  };
  for (const Case& c : {Case{"Neither", false, false, 0}, Case{"ModelsOnly", false, true, 1},
                       Case{"ProvidersOnly", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    auto catalog = small_catalog();
    if (!c.providers) catalog.providers.clear();
    if (!c.models) catalog.models.clear();
    SyncWorld w(catalog);
    EXPECT_EQ(w.sync(), (CatalogSyncOutcome{c.proposals, true, std::nullopt}));
    EXPECT_EQ(w.proposals->stored().size(), c.proposals);
    EXPECT_TRUE(w.snapshots->stored().at(0).applied);
    ASSERT_EQ(w.audit->appended().size(), 1U);
    EXPECT_EQ(w.audit->appended().front().new_value,
              R"({"version":"2026.05.1","proposals_created":)" + std::to_string(c.proposals) +
                  "}");
  }
}

// Each source error becomes a skip with its own reason text, and nothing is stored or audited.
// Only invalid_signature records an oracle event, with source catalog_sync and high severity.
TEST(RunCatalogSync, SourceFailuresAreSkipsThatWriteNothingButTheSignatureEvent) {
  struct Case {
    std::string name;
    CuratedCatalogError error;
    std::string reason;
    bool event;
  };
  const std::vector<Case> cases = {
      {"Unavailable", CuratedCatalogError::unavailable(), "fuente del catalogo no disponible",
       false},
      {"InvalidSignature", CuratedCatalogError::invalid_signature(),
       "firma invalida: payload descartado", true},
      {"InvalidPayload", CuratedCatalogError::invalid_payload("campo 'version' ausente"),
       "payload invalido: campo 'version' ausente", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld w;
    // The source is set to fail with this case's error instead of returning the snapshot.
    w.source->fail_next(c.error);
    EXPECT_EQ(w.sync(), skipped(c.reason));
    EXPECT_TRUE(w.snapshots->stored().empty());
    EXPECT_TRUE(w.proposals->stored().empty());
    EXPECT_TRUE(w.audit->appended().empty());
    const auto events = w.events->stored();
    // One event only for the signature case, none for the other two.
    ASSERT_EQ(events.size(), c.event ? 1U : 0U);
    if (c.event) {
      const auto& event = events.front();
      EXPECT_EQ(event.source, "catalog_sync");
      EXPECT_EQ(event.kind, "invalid_signature");
      EXPECT_EQ(event.payload,
                R"({"description":"firma del snapshot curado invalida: payload descartado"})");
      EXPECT_EQ(event.severity, domain::Severity::High);
    }
  }
}

// Storing the signature event fails too. The sync still returns the same skip, and the failure
// only shows up as one warning carrying the reason and the event kind.
TEST(RunCatalogSync, AFailedSignatureEventOnlyLogs) {
  SyncWorld w;
  w.source->fail_next(CuratedCatalogError::invalid_signature());
  w.events->fail_next(broken());
  LogCapture capture;
  EXPECT_EQ(w.sync(), skipped("firma invalida: payload descartado"));
  auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].message, "fallo al registrar security event de oracle sync (fail-soft)");
  EXPECT_EQ(logged[0].fields["reason"], broken().display());
  EXPECT_EQ(logged[0].fields["kind"], "invalid_signature");
}

// Each store failure becomes a backend error carrying the repository error's text. A snapshot
// failure stops before any proposal. A proposal failure leaves the snapshot stored but not
// applied.
TEST(RunCatalogSync, StoreFailuresFailTheSyncAndKeepWhatWasWritten) {
  {
    SCOPED_TRACE("snapshot store");
    SyncWorld w;
    w.snapshots->fail_next(broken());
    EXPECT_EQ(w.sync(), std::unexpected(OracleAdminError::backend(broken().display())));
    EXPECT_TRUE(w.proposals->stored().empty());
    EXPECT_TRUE(w.audit->appended().empty());
  }
  {
    SCOPED_TRACE("proposal store");
    SyncWorld w;
    w.proposals->fail_next(broken());
    EXPECT_EQ(w.sync(), std::unexpected(OracleAdminError::backend(broken().display())));
    // at(0) shows the snapshot was stored before the proposal failed. It stays unapplied, so a
    // later sync of the version is not skipped.
    EXPECT_FALSE(w.snapshots->stored().at(0).applied);
    EXPECT_TRUE(w.audit->appended().empty());
  }
}

// mark_applied fails after the proposal was stored: the proposal stays, and the next sync of the
// version, still unapplied, stores another.
class FailingMarkSnapshots final : public CatalogSnapshotRepo {
 public:
  // Forwards every call to the wrapped repository except mark_applied, which fails while fail_mark
  // is set.
  explicit FailingMarkSnapshots(std::shared_ptr<FakeCatalogSnapshotRepo> inner)
      : inner_(std::move(inner)) {}
  // Public so a test can let the mark through on a second run.
  bool fail_mark = true;
  Awaitable<FindResult> latest() override { return inner_->latest(); }
  Awaitable<FindResult> find_by_id(domain::CatalogSnapshotId id) override {
    return inner_->find_by_id(std::move(id));
  }
  Awaitable<GetResult> insert_or_get(std::string v, std::string s, std::string g,
                                     std::string h) override {
    return inner_->insert_or_get(std::move(v), std::move(s), std::move(g), std::move(h));
  }
  Awaitable<DoneResult> mark_applied(domain::CatalogSnapshotId id) override {
    if (fail_mark) return failed();
    return inner_->mark_applied(std::move(id));
  }

 private:
  // A coroutine that completes at once with the backend error.
  static Awaitable<DoneResult> failed() { co_return std::unexpected(broken()); }
  std::shared_ptr<FakeCatalogSnapshotRepo> inner_;
};

// First run: the snapshot and one pending proposal are stored, then the mark fails, giving a
// backend error and no audit entry. Second run: the version is still unapplied, so it is processed
// again and stores a second proposal, two in total.
TEST(RunCatalogSync, AFailedMarkLeavesTheProposalAndTheVersionOpen) {
  SyncWorld w;
  auto marking = std::make_shared<FailingMarkSnapshots>(w.snapshots);
  // The same ports as SyncWorld, except snapshots go through the failing wrapper.
  auto sync = [&] {
    return run_blocking(run_catalog_sync({w.source, marking, w.proposals, w.events, w.audit},
                                         w.actor));
  };
  EXPECT_EQ(sync(), std::unexpected(OracleAdminError::backend(broken().display())));
  ASSERT_EQ(w.proposals->stored().size(), 1U);
  EXPECT_EQ(w.proposals->stored()[0].status, domain::ProposalStatus::Pending);
  EXPECT_TRUE(w.audit->appended().empty());

  marking->fail_mark = false;
  EXPECT_EQ(sync(), (CatalogSyncOutcome{1, true, std::nullopt}));
  EXPECT_EQ(w.proposals->stored().size(), 2U);
}

// The audit append fails, but the outcome is unchanged and a single warning carries the reason.
TEST(RunCatalogSync, AFailedAuditEntryOnlyLogs) {
  SyncWorld w;
  w.audit->fail_next(broken());
  LogCapture capture;
  EXPECT_EQ(w.sync(), (CatalogSyncOutcome{1, true, std::nullopt}));
  auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].message, "fallo al registrar audit log de catalog sync (fail-soft)");
  EXPECT_EQ(logged[0].fields["reason"], broken().display());
}

// ---- Decision ----

struct DecisionWorld {
  // Proposals are added directly to the repository, so each test sets the status and organization
  // it needs.
  std::shared_ptr<FakeCatalogProposalRepo> proposals = std::make_shared<FakeCatalogProposalRepo>();
  std::shared_ptr<FakeAuditLogRepo> audit = std::make_shared<FakeAuditLogRepo>();
  AdminActorContext actor = AdminActorContext::create(domain::UserId::new_id(),
                                                      domain::OrgId::new_id(), "req-9");
  // A fixed time passed to the decision, so decided_at can be compared exactly.
  const domain::Timestamp now{std::chrono::seconds(2'000'000'000)};

  // Adds a proposal with the given status in the actor's organization unless another one is given,
  // and returns its id.
  domain::CatalogProposalId add(domain::ProposalStatus status = domain::ProposalStatus::Pending,
                                std::optional<domain::OrgId> org = std::nullopt) {
    auto id = domain::CatalogProposalId::new_id();
    proposals->add(CatalogProposal{.id = id,
                                   .organization_id = org.value_or(actor.organization_id),
                                   .summary = "s",
                                   .diff = "{}",
                                   .status = status});
    return id;
  }
  std::expected<CatalogProposal, OracleAdminError> decide(const domain::CatalogProposalId& id,
                                                          ProposalDecision decision,
                                                          std::string comment) {
    // Runs the decision to completion with this world's ports, actor and fixed time.
    return run_blocking(
        decide_catalog_proposal({proposals, audit}, actor, id, decision, std::move(comment), now));
  }
};

// The decision sets the status, the decider and the time. The audited comment is exactly what was
// sent, without trimming, with its quotes and newline escaped in the JSON.
TEST(DecideCatalogProposal, RecordsTheDecisionAndAuditsTheCommentAsSent) {
  struct Case {
    std::string name;
    ProposalDecision decision;
    domain::ProposalStatus status;
    std::string action;
  };
  for (const Case& c : {Case{"Approve", ProposalDecision::Approve, domain::ProposalStatus::Approved,
                            "oracle_proposal.approved"},
                       Case{"Reject", ProposalDecision::Reject, domain::ProposalStatus::Rejected,
                            "oracle_proposal.rejected"}}) {
    SCOPED_TRACE(c.name);
    DecisionWorld w;
    auto id = w.add();
    // Leading and trailing blanks, quotes and a newline, all of which must survive into the audit
    // value.
    auto decided = w.decide(id, c.decision, "  ok \"quoted\"\n");
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->status, c.status);
    EXPECT_EQ(decided->decided_by, w.actor.user_id);
    EXPECT_EQ(decided->decided_at, w.now);
    ASSERT_EQ(w.audit->appended().size(), 1U);
    EXPECT_EQ(w.audit->appended()[0],
              (NewAuditLogEntry{.organization_id = w.actor.organization_id,
                                .actor_principal_id = w.actor.user_id.str(),
                                .actor_type = domain::AuditActorType::User,
                                .action = c.action,
                                .resource_type = "catalog_change_proposal",
                                .resource_id = id.str(),
                                .request_id = "req-9",
                                .new_value = R"({"comment":"  ok \"quoted\"\n","status":")" +
                                             std::string(c.status.text()) + "\"}"}));
  }
}

// Non-pending proposals are already decided. A proposal of another organization is not found, just
// like an unknown id. An empty comment is refused before the lookup, so even an unknown id reports
// comment_required. The length limit counts bytes after trimming: 2001 bytes, or 1001 two-byte
// letters making 2002 bytes, is too long.
TEST(DecideCatalogProposal, RefusesWhatCannotBeDecidedAndAuditsNothing) {
  DecisionWorld w;
  const auto other_org = domain::OrgId::new_id();
  struct Case {
    std::string name;
    domain::CatalogProposalId id;
    std::string comment;
    OracleAdminError error;
  };
  // 1000 two-byte letters, 2000 bytes in all, which is exactly the limit.
  const std::string two_byte_letters_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";
    return s;
  }();
  // All cases share one world, so the audit repository shows that no refusal wrote anything.
  const std::vector<Case> cases = {
      {"Approved", w.add(domain::ProposalStatus::Approved), "c",
       OracleAdminError::proposal_already_decided()},
      {"Rejected", w.add(domain::ProposalStatus::Rejected), "c",
       OracleAdminError::proposal_already_decided()},
      {"Applied", w.add(domain::ProposalStatus::Applied), "c",
       OracleAdminError::proposal_already_decided()},
      {"Expired", w.add(domain::ProposalStatus::Expired), "c",
       OracleAdminError::proposal_already_decided()},
      {"OtherOrganization", w.add(domain::ProposalStatus::Pending, other_org), "c",
       OracleAdminError::not_found()},
      {"Missing", domain::CatalogProposalId::new_id(), "c", OracleAdminError::not_found()},
      {"EmptyCommentBeforeLookup", domain::CatalogProposalId::new_id(), "",
       OracleAdminError::comment_required()},
      {"OnlyWhiteSpace", w.add(), " \t\n\xe3\x80\x80", OracleAdminError::comment_required()},
      {"TwoThousandAndOneBytes", w.add(), std::string(2001, 'x'),
       OracleAdminError::comment_too_long()},
      {"ThousandAndOneTwoByteLetters", w.add(), two_byte_letters_1000 + "\xc3\xa9",
       OracleAdminError::comment_too_long()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.decide(c.id, ProposalDecision::Approve, c.comment), std::unexpected(c.error));
  }
  EXPECT_TRUE(w.audit->appended().empty());

  // 2000 bytes fits, and so do 2000 letters padded by three blanks on each side (2006 bytes),
  // because the blanks are trimmed before the length is measured.
  for (const std::string& fits : {std::string(2000, 'x'), two_byte_letters_1000,
                                  "   " + std::string(2000, 'y') + "   "}) {
    auto id = w.add();
    EXPECT_TRUE(w.decide(id, ProposalDecision::Reject, fits).has_value());
  }
  EXPECT_EQ(w.audit->appended().size(), 3U);
  // The padded comment is audited untrimmed, even though its trimmed form was used for the length
  // check.
  EXPECT_EQ(w.audit->appended().back().new_value,
            R"({"comment":")" + ("   " + std::string(2000, 'y') + "   ") +
                R"(","status":"rejected"})");
}

// A failed proposal store gives a backend error. Deciding the same id again succeeds, so the
// proposal was still pending. A failed audit append only logs a warning with the action and
// reason, and the decided proposal is still returned.
TEST(DecideCatalogProposal, StoreFailuresAreBackendAndAuditFailuresOnlyLog) {
  DecisionWorld w;
  auto id = w.add();
  w.proposals->fail_next(broken());
  EXPECT_EQ(w.decide(id, ProposalDecision::Approve, "c"),
            std::unexpected(OracleAdminError::backend(broken().display())));

  w.audit->fail_next(broken());
  LogCapture capture;
  auto decided = w.decide(id, ProposalDecision::Approve, "c");
  ASSERT_TRUE(decided.has_value());
  auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].message, "fallo al registrar audit log de oracle proposal (fail-soft)");
  EXPECT_EQ(logged[0].fields["action"], "oracle_proposal.approved");
  EXPECT_EQ(logged[0].fields["reason"], broken().display());
}

}  // namespace
}  // namespace oracle_usecases_test
}  // namespace kestro::app
