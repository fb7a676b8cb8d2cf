// Conversations and their messages: statuses and the archive stamp, soft deletion hiding the
// row, pages by descending id text per principal; messages numbered densely from 0 even under
// concurrent appends, appends tied to the conversation's organization and moving its last
// activity, guarded appends refused by the conversation's state, reads scoped to the
// organization, rows that break the record refused.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/concurrent_calls.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_conversation_message_repo.hpp"
#include "infra/repos/pg_conversation_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_conversation_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::ConversationMessageQuery;
using app::ConversationQuery;
using app::NewConversation;
using app::NewConversationMessage;
using app::RepositoryError;
using domain::Conversation;
using domain::ConversationStatus;
using domain::MessageRole;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using identity_testing::run_concurrently;
using identity_testing::seed_org;
using knowledge_testing::seed_model;
using testing_support::run_blocking;

// Exercises PgConversationRepo and PgConversationMessageRepo against a live pool from make_pool.
// Each coroutine seeds its own organizations, so it never sees another test's rows, and each TEST
// drives one coroutine to completion through run_blocking. new_conversation and new_message build
// arguments that reach a stored row, and single fields are then overridden to reach each refusal.
// Outcomes are compared as text through error_of, which gives "ok" on success. kNotFound, the
// debug text of RepositoryError::not_found(), is the expected text wherever a row lies outside the
// caller's organization or is gone.
const std::string kNotFound = RepositoryError::not_found().debug();

// The fields go in order: organization, principal, title, metadata. The default principal key_a is
// the creator that the guarded-append cases compare against, and "{}" is valid JSON, so insert
// accepts it.
NewConversation new_conversation(const domain::OrgId& org, std::string principal = "key_a") {
  return {org, std::move(principal), "Soporte", "{}"};
}

// Copies the conversation's id, organization and creator, so a plain append reaches that row.
// Fields such as request_id, model_id, tokens, role and is_partial keep NewConversationMessage's
// defaults unless the caller sets them.
NewConversationMessage new_message(const Conversation& c, std::string envelope = "AAAA") {
  return NewConversationMessage{.conversation_id = c.id,
                                .organization_id = c.organization_id,
                                .crypto_purpose = "conversation_messages",
                                .content_envelope = std::move(envelope),
                                .created_by_principal = c.created_by_principal};
}

// Walks one conversation through its insert defaults, both lookups, archive stamps, status Deleted
// versus soft delete, and a refused insert. The second organization is used only to show that
// every scoped call misses.
asio::awaitable<void> statuses_and_deletion() {
  auto pool = co_await make_pool();
  PgConversationRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);

  auto created_arg = new_conversation(org);
  auto created = co_await repo.insert(created_arg);
  KESTRO_CO_ASSERT(created.has_value()) << error_of(created);
  EXPECT_EQ(created->status, ConversationStatus::Active);
  EXPECT_EQ(created->metadata, "{}");
  EXPECT_EQ(created->archived_at, std::nullopt);
  EXPECT_EQ(created->deleted_at, std::nullopt);
  EXPECT_EQ(created->title, "Soporte");
  EXPECT_EQ(created->created_by_principal, "key_a");
  // find_by_id takes no organization and finds the row. find under another organization gives an
  // empty optional rather than an error.
  auto by_id = co_await repo.find_by_id(created->id);
  EXPECT_EQ(found(by_id), std::optional(*created));
  auto foreign = co_await repo.find(other, created->id);
  EXPECT_EQ(found(foreign), std::optional<Conversation>());

  // The first archive stamps; going back to active and archiving again keep that stamp.
  auto archived = co_await repo.set_status(org, created->id, ConversationStatus::Archived);
  KESTRO_CO_ASSERT(archived.has_value()) << error_of(archived);
  KESTRO_CO_ASSERT(archived->archived_at.has_value());
  // This stamp is compared after the later status changes, so a re-archive that overwrote
  // archived_at would fail the check at 90.
  const auto stamp = *archived->archived_at;
  auto active = co_await repo.set_status(org, created->id, ConversationStatus::Active);
  EXPECT_EQ(active->archived_at, std::optional(stamp));
  auto again = co_await repo.set_status(org, created->id, ConversationStatus::Archived);
  EXPECT_EQ(again->archived_at, std::optional(stamp));
  // set_status under the wrong organization changes nothing and reports not-found, the same answer
  // as for a missing row.
  auto foreign_status = co_await repo.set_status(other, created->id, ConversationStatus::Active);
  EXPECT_EQ(error_of(foreign_status), kNotFound);

  // Status deleted alone keeps the row visible; the soft delete hides it for good.
  auto marked = co_await repo.set_status(org, created->id, ConversationStatus::Deleted);
  EXPECT_EQ(marked->status, ConversationStatus::Deleted);
  // Only status Deleted is set at this point, so list still returns the row. Only soft_delete's
  // deleted_at takes it out of list, find and find_by_id.
  ConversationQuery all{org};
  auto listed = co_await repo.list(all);
  KESTRO_CO_ASSERT(listed.has_value());
  EXPECT_EQ(listed->size(), 1U);
  auto deleted = co_await repo.soft_delete(org, created->id);
  EXPECT_EQ(error_of(deleted), "ok");
  auto gone = co_await repo.find(org, created->id);
  EXPECT_EQ(found(gone), std::optional<Conversation>());
  auto gone_by_id = co_await repo.find_by_id(created->id);
  EXPECT_EQ(found(gone_by_id), std::optional<Conversation>());
  auto listed_after = co_await repo.list(all);
  EXPECT_TRUE(listed_after->empty());
  // A second soft delete finds no live row and reports not-found instead of succeeding again.
  // set_status likewise cannot bring the row back to Active.
  auto twice = co_await repo.soft_delete(org, created->id);
  EXPECT_EQ(error_of(twice), kNotFound);
  auto after_delete = co_await repo.set_status(org, created->id, ConversationStatus::Active);
  EXPECT_EQ(error_of(after_delete), kNotFound);

  // Metadata that is not JSON writes nothing.
  auto bad_arg = new_conversation(org);
  bad_arg.metadata = "{not json";
  auto bad = co_await repo.insert(bad_arg);
  EXPECT_FALSE(bad.has_value());
  // The list is empty only because the earlier row is soft-deleted. So an empty list here shows
  // the failed insert left no row behind.
  auto none = co_await repo.list(all);
  EXPECT_TRUE(none->empty());
}

TEST(PgConversationRepo, StatusesStampTheFirstArchiveAndSoftDeletionHidesTheRow) {
  run_blocking(statuses_and_deletion());
}

// Five conversations for key_mine and one for key_theirs in a fresh organization. A list filtered
// by principal must return exactly the five, in descending order of id text.
asio::awaitable<void> pages() {
  auto pool = co_await make_pool();
  PgConversationRepo repo(pool);
  auto org = co_await seed_org(pool);
  std::vector<domain::ConversationId> mine;
  for (int i = 0; i < 5; ++i) {
    auto c = co_await repo.insert(new_conversation(org, "key_mine"));
    KESTRO_CO_ASSERT(c.has_value());
    mine.push_back(c->id);
  }
  auto theirs = co_await repo.insert(new_conversation(org, "key_theirs"));
  KESTRO_CO_ASSERT(theirs.has_value());
  // Expected order: ids compared as strings, largest first. This is the order list is expected to
  // page in.
  std::ranges::sort(mine, [](const auto& a, const auto& b) { return a.str() > b.str(); });

  // Query fields in order: organization, principal, after-cursor, limit. With a limit of 2 over
  // five rows, the pages hold 2, 2 and 1 rows and then come back empty, which ends the walk. The
  // five-page cap leaves room for those four calls.
  ConversationQuery by_me{org, "key_mine", std::nullopt, 2};
  std::vector<domain::ConversationId> walked;
  for (int page = 0; page < 5; ++page) {
    auto rows = co_await repo.list(by_me);
    KESTRO_CO_ASSERT(rows.has_value()) << error_of(rows);
    if (rows->empty()) break;
    for (const auto& c : *rows) walked.push_back(c.id);
    // The cursor is the last id of the page just read, so the next page starts strictly after it.
    // Otherwise rows would repeat across pages.
    by_me.after = rows->back().id;
  }
  EXPECT_EQ(walked, mine);

  // 0 asks for one row, 500 for at most 200; without a principal every live row is listed.
  const ConversationQuery one_query{org, std::nullopt, std::nullopt, 0};
  auto one = co_await repo.list(one_query);
  EXPECT_EQ(one->size(), 1U);
  const ConversationQuery many_query{org, std::nullopt, std::nullopt, 500};
  auto many = co_await repo.list(many_query);
  // Six rows: key_mine's five plus key_theirs's one, because no principal is given and the
  // organization is fresh. The 200 cap is never reached.
  EXPECT_EQ(many->size(), 6U);
}

TEST(PgConversationRepo, ListsPagesByDescendingIdPerPrincipal) { run_blocking(pages()); }

// Appends to a fresh conversation with the plain append. It checks dense numbering, the echo of
// every optional field, the move of updated_at, paging by sequence, and organization scoping.
asio::awaitable<void> numbering() {
  auto pool = co_await make_pool();
  PgConversationRepo conversations(pool);
  PgConversationMessageRepo messages(pool);
  auto org = co_await seed_org(pool);
  auto model = co_await seed_model(pool, org);
  auto c = co_await conversations.insert(new_conversation(org));
  KESTRO_CO_ASSERT(c.has_value());

  auto before = co_await messages.max_sequence(c->id);
  // With no messages max_sequence gives 0, and after messages 0 to 4 it gives 5. So it reads as
  // the message count, which is the next sequence to take.
  EXPECT_EQ(found(before), std::optional<std::int64_t>(0));
  auto first_arg = new_message(*c, "c29tZSBieXRlcw");
  first_arg.request_id = "req-1";
  // Every optional field is set on this first message so that each one can be checked coming back
  // unchanged.
  first_arg.model_id = model;
  first_arg.tokens_input = 7;
  first_arg.tokens_output = 9;
  first_arg.is_partial = true;
  first_arg.role = MessageRole::Assistant;
  auto first = co_await messages.append(first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  EXPECT_EQ(first->sequence, 0);
  EXPECT_EQ(first->content_envelope, "c29tZSBieXRlcw");
  EXPECT_EQ(first->request_id, std::optional<std::string>("req-1"));
  EXPECT_EQ(first->model_id, std::optional(model));
  EXPECT_EQ(first->tokens_input, std::optional(7));
  EXPECT_EQ(first->role, MessageRole::Assistant);
  EXPECT_TRUE(first->is_partial);
  for (int i = 0; i < 4; ++i) {
    auto next = co_await messages.append(new_message(*c));
    KESTRO_CO_ASSERT(next.has_value());
    // The loop's appends take 1, 2, 3 and 4 in turn, following the first message's 0 with no gap.
    EXPECT_EQ(next->sequence, i + 1);
  }
  auto after = co_await messages.max_sequence(c->id);
  EXPECT_EQ(found(after), std::optional<std::int64_t>(5));

  // The append moved the conversation's last activity.
  auto reread = co_await conversations.find(org, c->id);
  KESTRO_CO_ASSERT(found(reread).has_value());
  // Strictly greater: the append must have written a later updated_at on the conversation, not
  // left the insert's value.
  EXPECT_GT((*reread)->updated_at, c->updated_at);

  // Fields in order: organization, conversation, after-sequence, limit. No cursor with a limit of
  // 3 gives sequences 0, 1, 2.
  const ConversationMessageQuery from_start_query{org, c->id, std::nullopt, 3};
  auto from_start = co_await messages.list(from_start_query);
  KESTRO_CO_ASSERT(from_start.has_value());
  std::vector<std::int64_t> seqs;
  for (const auto& m : *from_start) seqs.push_back(m.sequence);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2}));
  // The cursor is exclusive: after 2 the next is 3. A limit of 0 yields one row, as it does for
  // conversations.
  const ConversationMessageQuery later_query{org, c->id, 2, 0};
  auto later = co_await messages.list(later_query);
  KESTRO_CO_ASSERT(later.has_value());
  KESTRO_CO_ASSERT(later->size() == 1U);
  EXPECT_EQ(later->front().sequence, 3);
  auto by_id = co_await messages.find_by_id(org, first->id);
  EXPECT_EQ(found(by_id), std::optional(*first));

  // Another organization reads nothing and appends nothing.
  auto other = co_await seed_org(pool);
  // Only organization and conversation are given, so the cursor and limit keep their defaults. The
  // foreign organization still gets an empty list, not an error.
  const ConversationMessageQuery foreign_query{other, c->id};
  auto foreign_list = co_await messages.list(foreign_query);
  EXPECT_TRUE(foreign_list->empty());
  auto foreign_find = co_await messages.find_by_id(other, first->id);
  EXPECT_EQ(found(foreign_find), std::optional<domain::ConversationMessage>());
  auto foreign_arg = new_message(*c);
  foreign_arg.organization_id = other;
  // The conversation exists but belongs to org, so an append claiming other_org is not-found. An
  // unknown conversation id gets the same answer.
  auto foreign_append = co_await messages.append(foreign_arg);
  EXPECT_EQ(error_of(foreign_append), kNotFound);
  auto unknown_arg = new_message(*c);
  unknown_arg.conversation_id = domain::ConversationId::new_id();
  auto unknown_append = co_await messages.append(unknown_arg);
  EXPECT_EQ(error_of(unknown_append), kNotFound);
  auto count = co_await messages.max_sequence(c->id);
  // Still 5 after both refused appends, so neither of them wrote a row.
  EXPECT_EQ(found(count), std::optional<std::int64_t>(5));

  // The purpose column admits one value only.
  auto wrong_purpose_arg = new_message(*c);
  wrong_purpose_arg.crypto_purpose = "byok_credentials";
  auto wrong_purpose = co_await messages.append(wrong_purpose_arg);
  // Any failure passes here; the test does not pin which error a wrong purpose produces.
  EXPECT_FALSE(wrong_purpose.has_value());
}

TEST(PgConversationMessageRepo, NumbersFromZeroAndScopesEveryReadToTheOrganization) {
  run_blocking(numbering());
}

// The guarded append against each state of the conversation: it writes, and moves the
// conversation's last activity, only for the creator of a live active conversation of the
// organization; otherwise it tells what it found and leaves everything as it was.
asio::awaitable<void> guarded_appends() {
  auto pool = co_await make_pool();
  PgConversationRepo conversations(pool);
  PgConversationMessageRepo messages(pool);
  auto org = co_await seed_org(pool);
  auto other_org = co_await seed_org(pool);

  // Setup says what is done to each case's fresh conversation before the guarded append runs.
  enum class Setup { Active, Archived, StatusDeleted, SoftDeleted };
  struct Case {
    const char* name;
    Setup setup;
    std::string principal = "key_a";  // the message's
    bool other_organization = false;
    bool unknown_id = false;
    std::optional<ConversationStatus> found_status{};  // nullopt: no conversation found
    // Whether the message must come back stored and be counted in max_sequence.
    bool stored = false;
  };
  // Only the first case stores. Another principal, archived and status deleted still find the
  // conversation and report its status. Soft-deleted, another organization and unknown id find
  // nothing at all.
  const std::vector<Case> cases = {
      {.name = "creator, active", .setup = Setup::Active,
       .found_status = ConversationStatus::Active, .stored = true},
      {.name = "another principal", .setup = Setup::Active, .principal = "key_b",
       .found_status = ConversationStatus::Active},
      {.name = "archived", .setup = Setup::Archived, .found_status = ConversationStatus::Archived},
      {.name = "status deleted", .setup = Setup::StatusDeleted,
       .found_status = ConversationStatus::Deleted},
      {.name = "soft-deleted", .setup = Setup::SoftDeleted},
      {.name = "another organization", .setup = Setup::Active, .other_organization = true},
      {.name = "unknown id", .setup = Setup::Active, .unknown_id = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own conversation, so the stored message takes sequence 0 and the count
    // starts at 0.
    auto created = co_await conversations.insert(new_conversation(org));
    KESTRO_CO_ASSERT(created.has_value());
    if (c.setup == Setup::Archived || c.setup == Setup::StatusDeleted) {
      const auto status = c.setup == Setup::Archived ? ConversationStatus::Archived
                                                     : ConversationStatus::Deleted;
      auto set = co_await conversations.set_status(org, created->id, status);
      KESTRO_CO_ASSERT(set.has_value());
    }
    if (c.setup == Setup::SoftDeleted) {
      auto deleted = co_await conversations.soft_delete(org, created->id);
      KESTRO_CO_ASSERT(deleted.has_value());
    }
    // This snapshot is taken before the append. For the soft-deleted case it is an empty optional,
    // so the updated_at check at the end is skipped.
    auto before = co_await conversations.find(org, created->id);
    KESTRO_CO_ASSERT(before.has_value());

    auto arg = new_message(*created, "c29tZSBieXRlcw");
    arg.created_by_principal = c.principal;
    arg.request_id = "req-7";
    arg.tokens_input = 3;
    arg.role = MessageRole::Assistant;
    if (c.other_organization) arg.organization_id = other_org;
    if (c.unknown_id) arg.conversation_id = domain::ConversationId::new_id();
    auto attempt = co_await messages.append_if_open(arg);
    // A refusal is not an error: append_if_open succeeds and reports the outcome through its
    // conversation and stored fields.
    KESTRO_CO_ASSERT(attempt.has_value()) << error_of(attempt);

    EXPECT_EQ(attempt->conversation.has_value(), c.found_status.has_value());
    if (attempt->conversation && c.found_status) {
      EXPECT_EQ(attempt->conversation->id, created->id);
      EXPECT_EQ(attempt->conversation->status, *c.found_status);
      // The reported creator is key_a even when the message came from key_b, because the
      // conversation row is returned, not the message's principal.
      EXPECT_EQ(attempt->conversation->created_by_principal, "key_a");
    }
    EXPECT_EQ(attempt->stored.has_value(), c.stored);
    if (attempt->stored) {
      EXPECT_EQ(attempt->stored->sequence, 0);
      EXPECT_EQ(attempt->stored->conversation_id, created->id);
      EXPECT_EQ(attempt->stored->content_envelope, "c29tZSBieXRlcw");
      EXPECT_EQ(attempt->stored->request_id, std::optional<std::string>("req-7"));
      EXPECT_EQ(attempt->stored->tokens_input, std::optional(3));
      EXPECT_EQ(attempt->stored->role, MessageRole::Assistant);
      EXPECT_EQ(attempt->stored->created_by_principal, "key_a");
    }
    auto count = co_await messages.max_sequence(created->id);
    // One message when stored, none otherwise. This shows a refused guarded append writes nothing.
    EXPECT_EQ(found(count), std::optional<std::int64_t>(c.stored ? 1 : 0));
    auto after = co_await conversations.find(org, created->id);
    KESTRO_CO_ASSERT(after.has_value());
    // Both snapshots exist only when the conversation is live in org. Then updated_at must move
    // exactly when a message was stored.
    if (*before && *after) {
      if (c.stored) {
        EXPECT_GT((*after)->updated_at, (*before)->updated_at);
      } else {
        EXPECT_EQ((*after)->updated_at, (*before)->updated_at);
      }
    }
  }
}

TEST(PgConversationMessageRepo, GuardedAppendWritesOnlyForTheCreatorOfAnActiveConversation) {
  run_blocking(guarded_appends());
}

// Fifty appends racing on one conversation, through either append: every one lands and the
// sequences are exactly 0 to 49.
asio::awaitable<void> concurrent_appends(bool guarded) {
  auto pool = co_await make_pool();
  PgConversationRepo conversations(pool);
  PgConversationMessageRepo messages(pool);
  auto org = co_await seed_org(pool);
  auto c = co_await conversations.insert(new_conversation(org));
  KESTRO_CO_ASSERT(c.has_value());
  // A copy held for the whole run, since the concurrent lambda reads it by reference while the
  // calls are in flight.
  const Conversation conversation = *c;

  // The outcome text and the sequence taken.
  using Result = std::pair<std::string, std::int64_t>;
  // run_concurrently yields one Result per call. A failed call records sequence -1, which cannot
  // match the expected 0 to 49 and so shows up as a mismatch.
  auto results = co_await run_concurrently<Result>(50, [&]() -> asio::awaitable<Result> {
    if (guarded) {
      auto attempt = co_await messages.append_if_open(new_message(conversation));
      co_return Result{error_of(attempt),
                       attempt && attempt->stored ? attempt->stored->sequence : -1};
    }
    auto stored = co_await messages.append(new_message(conversation));
    co_return Result{error_of(stored), stored ? stored->sequence : -1};
  });
  std::vector<std::int64_t> seqs;
  for (const auto& [outcome, sequence] : results) {
    EXPECT_EQ(outcome, "ok");
    seqs.push_back(sequence);
  }
  // Completion order is arbitrary, so the sequences are sorted first. Matching 0 to 49 exactly
  // rules out both gaps and duplicates.
  std::ranges::sort(seqs);
  std::vector<std::int64_t> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seqs, expected);
}

// The bool parameter picks the append: true runs append_if_open, false runs the plain append.
class PgConversationConcurrentAppends : public testing::TestWithParam<bool> {};

TEST_P(PgConversationConcurrentAppends, FiftyAllLandWithoutGapOrDuplicate) {
  run_blocking(concurrent_appends(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(BothAppends, PgConversationConcurrentAppends, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Guarded" : "Plain");
                         });

class PgConversationMessageDecode : public testing::TestWithParam<DecodeCase> {};

// valid is a literal row whose casts match the columns decode_conversation_message reads. Each
// DecodeCase names one column and a literal for it, and literal_row_sql builds the SELECT from
// them.
asio::awaitable<void> decode_message(DecodeCase c) {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + domain::ConversationMessageId::new_id().str() + "'"},
      {"conversation_id", "'" + domain::ConversationId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"request_id", "NULL::text"},
      {"sequence", "3::bigint"},
      {"role", "'user'"},
      {"crypto_purpose", "'conversation_messages'"},
      {"content_envelope", "'AAAA'"},
      {"tokens_input", "NULL::integer"},
      {"tokens_output", "NULL::integer"},
      {"model_id", "NULL::text"},
      {"is_partial", "false"},
      {"created_by_principal", "'key_a'"},
      {"created_at", "now()"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  // A failure here means the literal SQL did not run, not that decoding refused the row.
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_conversation_message(*row)), c.outcome);
}

TEST_P(PgConversationMessageDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode_message(GetParam()));
}

// Each case breaks a single column. ModelOfAnotherKind puts a well-formed OrgId in model_id, so an
// id of the wrong kind is refused even though its format is right.
INSTANTIATE_TEST_SUITE_P(
    Rows, PgConversationMessageDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'msg_abc'", inconsistent("ConversationMessageId con formato inválido")},
        {"ShortConversation", "conversation_id", "'conv_abc'",
         inconsistent("ConversationId con formato inválido")},
        {"ShortOrg", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"UnknownRole", "role", "'robot'", inconsistent("conversation_messages.role fuera del CHECK")},
        {"ModelOfAnotherKind", "model_id", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("ModelId con formato inválido")},
    }),
    [](const auto& info) { return info.param.name; });

class PgConversationDecode : public testing::TestWithParam<DecodeCase> {};

// The conversation header counterpart of decode_message. metadata goes through jsonb and back to
// text, as a stored JSON column would.
asio::awaitable<void> decode_header(DecodeCase c) {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + domain::ConversationId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"created_by_principal", "'key_a'"},
      {"title", "'t'"},
      {"status", "'active'"},
      {"metadata", "'{}'::jsonb::text"},
      {"archived_at", "NULL::timestamptz"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
      {"deleted_at", "NULL::timestamptz"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_conversation(*row)), c.outcome);
}

TEST_P(PgConversationDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode_header(GetParam()));
}

// Malformed ids and a status outside the table's allowed values are reported as inconsistent rows,
// not as backend errors.
INSTANTIATE_TEST_SUITE_P(
    Rows, PgConversationDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'conv_abc'", inconsistent("ConversationId con formato inválido")},
        {"ShortOrg", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"UnknownStatus", "status", "'paused'", inconsistent("conversations.status fuera del CHECK")},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_conversation_repo_pgtest
}  // namespace kestro::infra
