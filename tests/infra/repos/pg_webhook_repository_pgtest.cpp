// Webhooks and their deliveries: written and read back, confined to the organization, patched
// member by member, rotated, deleted softly out of every read, listed by id with the limit
// clamped, delivery outcomes written whole, delivery pages in time order, and rows that break
// the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_webhook_repository.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_webhook_repository_pgtest {
namespace {

namespace asio = boost::asio;
using app::DeliveryOutcome;
using app::NewWebhook;
using app::NewWebhookDelivery;
using app::RepositoryError;
using app::WebhookPatch;
using domain::Webhook;
using domain::WebhookDeliveryId;
using domain::WebhookDeliveryStatus;
using domain::WebhookId;
using domain::WebhookStatus;
using identity_testing::at_unix;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using testing_support::run_blocking;

// Debug text of not_found, compared against error_of results.
const std::string kNotFound = RepositoryError::not_found().debug();

// The event list holds a blank and a repeated name so the tests can see whether the list is kept
// exactly as given; the name defaults to the URL.
NewWebhook webhook_of(const domain::OrgId& org, std::string url = "https://hooks.example/in") {
  return {.organization_id = org,
          .name = url,
          .target_url = url,
          .crypto_purpose = "webhook_secrets",
          .secret_envelope = {0x01, 0x00, 0xff, 0x7f},
          .secret_prefix = "abcdef",
          .secret_suffix = "456789",
          .events = {"budget.exceeded", "", "budget.exceeded"}};
}

// Runs one webhook through insert, scoped and unscoped finds, a chain of patches, secret rotation,
// soft deletion and the table's own refusals.
asio::awaitable<void> insert_find_update_rotate_delete() {
  auto pool = co_await make_pool();
  PgWebhookRepository repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);

  auto inserted_result = co_await repo.insert(webhook_of(org));
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  EXPECT_EQ(inserted->organization_id, org);
  EXPECT_EQ(inserted->target_url, "https://hooks.example/in");
  EXPECT_EQ(inserted->crypto_purpose, "webhook_secrets");
  // The envelope bytes are compared back exactly, so binary content must round-trip unchanged.
  EXPECT_EQ(inserted->secret_envelope, (std::vector<std::uint8_t>{0x01, 0x00, 0xff, 0x7f}));
  EXPECT_EQ(inserted->events, webhook_of(org).events);  // order, blanks and duplicates kept
  // A new webhook starts Active and has never been rotated.
  EXPECT_EQ(inserted->status, WebhookStatus::Active);
  EXPECT_EQ(inserted->last_rotated_at, std::nullopt);

  // find is confined to the organization: another organization gets an empty optional rather than
  // an error, while find_by_id looks up the id alone.
  auto own = co_await repo.find(org, inserted->id);
  EXPECT_EQ(found(std::move(own)), inserted);
  auto foreign = co_await repo.find(other, inserted->id);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);
  auto any = co_await repo.find_by_id(inserted->id);
  EXPECT_EQ(found(std::move(any)), inserted);

  // Patches: absent members keep, present ones replace; an empty patch still touches the row.
  struct Case {
    std::string name;
    WebhookPatch patch;
    // expect maps the webhook as it was before the patch to the one the patch should produce.
    Webhook (*expect)(Webhook);
  };
  // The cases run in order on one webhook, so "url and name" starts from the Paused status set by
  // the case before it and must keep it.
  const std::vector<Case> cases = {
      {"empty patch", {}, [](Webhook w) { return w; }},
      {"status only",
       {.status = WebhookStatus::Paused},
       [](Webhook w) {
         w.status = WebhookStatus::Paused;
         return w;
       }},
      {"url and name",
       {.name = "https://b.example", .target_url = "https://b.example"},
       [](Webhook w) {
         w.name = w.target_url = "https://b.example";
         return w;
       }},
      {"empty event list is stored",
       {.events = std::vector<std::string>{}},
       [](Webhook w) {
         w.events.clear();
         return w;
       }},
  };
  // current carries each result into the next case, and the final webhook also feeds the rotation
  // below.
  Webhook current = *inserted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.update(org, current.id, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    // updated_at is set by the repository, so the expectation copies it and then checks that it
    // moved strictly forward.
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    EXPECT_GT(next->updated_at, current.updated_at);
    current = *next;
  }
  const WebhookPatch foreign_patch{.status = WebhookStatus::Disabled};
  // A patch from another organization answers not_found, not an empty result.
  auto foreign_update = co_await repo.update(other, current.id, foreign_patch);
  EXPECT_EQ(error_of(foreign_update), kNotFound);

  // Rotation replaces the envelope, prefix and suffix and stamps last_rotated_at with the given
  // time, leaving the status as the patches left it.
  const auto rotated_at = at_unix(1'800'000'000);
  const std::vector<std::uint8_t> new_envelope{0x09, 0x08};
  const std::vector<std::uint8_t> other_envelope{0x01};
  auto rotated_result = co_await repo.rotate_secret(org, current.id, new_envelope, "zzzzzz",
                                                    "yyyyyy", rotated_at);
  auto rotated = found(std::move(rotated_result));
  KESTRO_CO_ASSERT(rotated.has_value());
  EXPECT_EQ(rotated->secret_envelope, (std::vector<std::uint8_t>{0x09, 0x08}));
  EXPECT_EQ(rotated->secret_prefix, "zzzzzz");
  EXPECT_EQ(rotated->secret_suffix, "yyyyyy");
  EXPECT_EQ(rotated->last_rotated_at, rotated_at);
  EXPECT_EQ(rotated->status, current.status);
  // A rotation from another organization is refused with not_found.
  auto foreign_rotate =
      co_await repo.rotate_secret(other, current.id, other_envelope, "a", "b", rotated_at);
  EXPECT_EQ(error_of(foreign_rotate), kNotFound);

  // A delete from another organization is refused and leaves the webhook in place, as the
  // successful delete by its own organization that follows confirms.
  auto foreign_delete = co_await repo.delete_webhook(other, current.id);
  EXPECT_EQ(error_of(foreign_delete), kNotFound);
  auto deleted = co_await repo.delete_webhook(org, current.id);
  EXPECT_EQ(error_of(deleted), "ok");
  // Deleted: invisible to every read and change, a second delete included.
  auto after_find = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(after_find)), std::nullopt);
  auto after_find_by_id = co_await repo.find_by_id(current.id);
  EXPECT_EQ(found(std::move(after_find_by_id)), std::nullopt);
  auto after_update = co_await repo.update(org, current.id, foreign_patch);
  EXPECT_EQ(error_of(after_update), kNotFound);
  auto after_rotate = co_await repo.rotate_secret(org, current.id, other_envelope, "a", "b", rotated_at);
  EXPECT_EQ(error_of(after_rotate), kNotFound);
  auto again = co_await repo.delete_webhook(org, current.id);
  EXPECT_EQ(error_of(again), kNotFound);
  // Listing the organization returns no rows, so the deleted webhook is gone from listings too.
  auto listed = co_await repo.list(org, std::nullopt, 50);
  EXPECT_EQ(error_of(listed), "ok");
  if (listed) {
    EXPECT_TRUE(listed->empty());
  }

  // What the table refuses arrives as a backend failure.
  auto bad_purpose = webhook_of(org);
  // 'byok_credentials' is refused by a check constraint (SQLSTATE 23514) and surfaces as a backend
  // error, not as an inconsistency.
  bad_purpose.crypto_purpose = "byok_credentials";
  auto refused = co_await repo.insert(bad_purpose);
  EXPECT_EQ(error_of(refused), RepositoryError::backend("db error sqlstate=23514").debug());
  // An unknown organization fails the foreign key (SQLSTATE 23503).
  auto unknown_org = co_await repo.insert(webhook_of(domain::OrgId::new_id()));
  EXPECT_EQ(error_of(unknown_org), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgWebhookRepository, WebhooksAreWrittenPatchedRotatedAndDeletedWithinTheirOrganization) {
  run_blocking(insert_find_update_rotate_delete());
}

// Four webhooks in one organization and one in another; lists run by descending id text.
asio::awaitable<void> listing() {
  auto pool = co_await make_pool();
  PgWebhookRepository repo(pool);
  auto org = co_await seed_org(pool);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto made = co_await repo.insert(webhook_of(org));
    KESTRO_CO_ASSERT(made.has_value()) << error_of(made);
    ids.push_back(made->id.str());
  }
  auto other = co_await seed_org(pool);
  auto foreign = co_await repo.insert(webhook_of(other));
  KESTRO_CO_ASSERT(foreign.has_value());
  std::sort(ids.rbegin(), ids.rend());  // id text, descending

  auto all = co_await repo.list(org, std::nullopt, 50);
  KESTRO_CO_ASSERT(all.has_value()) << error_of(all);
  EXPECT_EQ(ids_of(*all), ids);
  // A limit of 0 gives the first webhook only, so zero acts as one.
  auto one = co_await repo.list(org, std::nullopt, 0);
  KESTRO_CO_ASSERT(one.has_value());
  EXPECT_EQ(ids_of(*one), std::vector<std::string>{ids[0]});
  auto after = WebhookId::parse(ids[1]);
  KESTRO_CO_ASSERT(after.has_value());
  // With ids[1] as the cursor, the page holds only ids strictly below it: ids[2] and ids[3].
  auto rest = co_await repo.list(org, *after, 50);
  KESTRO_CO_ASSERT(rest.has_value());
  EXPECT_EQ(ids_of(*rest), (std::vector<std::string>{ids[2], ids[3]}));
  // A cursor naming no webhook still positions the page.
  auto gone = co_await repo.delete_webhook(org, *after);
  EXPECT_EQ(error_of(gone), "ok");
  // After the cursor's webhook is deleted, the same cursor still returns ids[2] and ids[3], so the
  // page does not depend on the cursor row staying visible.
  auto from_gone = co_await repo.list(org, *after, 50);
  KESTRO_CO_ASSERT(from_gone.has_value());
  EXPECT_EQ(ids_of(*from_gone), (std::vector<std::string>{ids[2], ids[3]}));

  // Above 200 asks for 200.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.webhooks (id, organization_id, name, target_url, "
             "secret_envelope) SELECT 'whk_' || substr(id, 5), $1, 'n', 'https://x', '\\x00' "
             "FROM unnest($2::text[]) AS t(id)"};
  // Each seeded id is 'whk_' followed by a fresh org id text without its first four characters,
  // giving 201 distinct ids in one statement. A separate organization keeps these rows out of the
  // lists above.
  auto bulk_org = co_await seed_org(pool);
  std::vector<std::string> bodies;
  for (int i = 0; i < 201; ++i) bodies.push_back(domain::OrgId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, bulk_org, bodies);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // Asking for 500 returns 200 of the 201 rows.
  auto big = co_await repo.list(bulk_org, std::nullopt, 500);
  KESTRO_CO_ASSERT(big.has_value());
  EXPECT_EQ(big->size(), 200u);
}

TEST(PgWebhookRepository, ListsRunByIdTextDescendingWithTheLimitClamped) {
  run_blocking(listing());
}

// A delivery is inserted, given a terminal outcome, then a retrying one, and read back; unknown
// ids, a deleted webhook and bad input follow.
asio::awaitable<void> delivery_outcomes() {
  auto pool = co_await make_pool();
  PgWebhookRepository webhooks(pool);
  PgWebhookDeliveryRepository deliveries(pool);
  auto org = co_await seed_org(pool);
  auto hook = co_await webhooks.insert(webhook_of(org));
  KESTRO_CO_ASSERT(hook.has_value());

  // The payload has extra spaces and keys out of order, to show how the stored JSON comes back.
  const NewWebhookDelivery new_delivery{.webhook_id = hook->id,
                                        .event_type = "budget.exceeded",
                                        .payload_summary_json = R"({"b":1,   "a":[true]})"};
  auto inserted_result = co_await deliveries.insert(new_delivery);
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  EXPECT_EQ(inserted->webhook_id, hook->id);
  EXPECT_EQ(inserted->payload_summary_json, R"({"a": [true], "b": 1})");  // normalised
  // A new delivery starts pending, with no attempts and no attempt or completion times.
  EXPECT_EQ(inserted->status, WebhookDeliveryStatus::Pending);
  EXPECT_EQ(inserted->attempt_count, 0);
  EXPECT_EQ(inserted->last_attempt_at, std::nullopt);
  EXPECT_EQ(inserted->completed_at, std::nullopt);

  // A Dead outcome with attempt count, response code, error text and completion time, each read
  // back as given.
  const DeliveryOutcome done{.status = WebhookDeliveryStatus::Dead,
                             .attempt_count = 6,
                             .last_attempt_at = at_unix(1'800'000'010),
                             .last_response_code = 500,
                             .last_error = "respuesta HTTP 500",
                             .completed_at = at_unix(1'800'000'010)};
  auto dead_result = co_await deliveries.update_outcome(inserted->id, done);
  auto dead = found(std::move(dead_result));
  KESTRO_CO_ASSERT(dead.has_value());
  EXPECT_EQ(dead->status, WebhookDeliveryStatus::Dead);
  EXPECT_EQ(dead->attempt_count, 6);
  EXPECT_EQ(dead->last_response_code, 500);
  EXPECT_EQ(dead->completed_at, at_unix(1'800'000'010));
  // Every member is written: absent ones clear their columns.
  const DeliveryOutcome retrying{.status = WebhookDeliveryStatus::Retrying,
                                 .attempt_count = 1,
                                 .last_attempt_at = at_unix(1'800'000'020),
                                 .next_attempt_at = at_unix(1'800'000'021)};
  // Because the whole outcome is written, the retrying one clears completed_at, last_response_code
  // and last_error, which the Dead outcome had set.
  auto again_result = co_await deliveries.update_outcome(inserted->id, retrying);
  auto again = found(std::move(again_result));
  KESTRO_CO_ASSERT(again.has_value());
  EXPECT_EQ(again->completed_at, std::nullopt);
  EXPECT_EQ(again->last_response_code, std::nullopt);
  EXPECT_EQ(again->last_error, std::nullopt);
  EXPECT_EQ(again->next_attempt_at, at_unix(1'800'000'021));
  // find returns the same delivery that update_outcome answered.
  auto read = co_await deliveries.find(inserted->id);
  EXPECT_EQ(found(std::move(read)), again);

  // An unknown delivery id gives not_found on update but an empty optional on find.
  auto missing = co_await deliveries.update_outcome(WebhookDeliveryId::new_id(), retrying);
  EXPECT_EQ(error_of(missing), kNotFound);
  auto nothing = co_await deliveries.find(WebhookDeliveryId::new_id());
  EXPECT_EQ(found(std::move(nothing)), std::nullopt);

  // A delivery of a deleted webhook is still accepted: the row exists.
  auto gone = co_await webhooks.delete_webhook(org, hook->id);
  EXPECT_EQ(error_of(gone), "ok");
  // The soft delete only hides the webhook from reads; the foreign key still finds the row, so the
  // insert succeeds.
  auto late = co_await deliveries.insert(new_delivery);
  EXPECT_EQ(error_of(late), "ok");
  // Refusals of the table.
  const NewWebhookDelivery orphan{.webhook_id = WebhookId::new_id(),
                                  .event_type = "x",
                                  .payload_summary_json = "{}"};
  // A webhook id with no row fails the foreign key (SQLSTATE 23503).
  auto orphaned = co_await deliveries.insert(orphan);
  EXPECT_EQ(error_of(orphaned), RepositoryError::backend("db error sqlstate=23503").debug());
  const NewWebhookDelivery not_json{.webhook_id = hook->id,
                                    .event_type = "x",
                                    .payload_summary_json = "{nope"};
  auto bad_json = co_await deliveries.insert(not_json);
  // Text that is not JSON is refused; only the failure is checked, not the exact error.
  EXPECT_NE(error_of(bad_json), "ok");
}

TEST(PgWebhookDeliveryRepository, OutcomesAreWrittenWholeAndClearAbsentMembers) {
  run_blocking(delivery_outcomes());
}

// Deliveries are seeded with the fixture's ids and creation times, then walked page by page at
// several page sizes.
asio::awaitable<void> delivery_pages() {
  auto pool = co_await make_pool();
  PgWebhookRepository webhooks(pool);
  PgWebhookDeliveryRepository deliveries(pool);
  auto org = co_await seed_org(pool);
  auto hook = co_await webhooks.insert(webhook_of(org));
  KESTRO_CO_ASSERT(hook.has_value());
  const auto rows = identity_testing::paging_rows("wdv");
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.webhook_deliveries (id, webhook_id, event_type, created_at) "
             "VALUES ($1, $2, 'e', $3)"};
  for (const auto& row : rows.rows) {
    // Writing through the pool gives each delivery the fixture's id and creation time.
    auto done = co_await pool.execute(kInsert, row.id, hook->id, row.at);
    KESTRO_CO_ASSERT(done.has_value()) << done.error().describe();
  }
  // Each size walks until a page comes back shorter than asked, so a walk that ends on a full page
  // fetches one more, empty, page. The guard of 20 stops a walk that never ends.
  for (const std::uint32_t page_size : {1u, 2u, 3u, 7u, 8u}) {
    SCOPED_TRACE(page_size);
    std::vector<std::string> walked;
    std::optional<WebhookDeliveryId> cursor;
    for (int guard = 0; guard < 20; ++guard) {
      auto page = co_await deliveries.list_for_webhook(hook->id, cursor, page_size);
      KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
      for (const auto& d : *page) walked.push_back(d.id.str());
      if (page->size() < page_size) break;
      cursor = page->back().id;
    }
    // Whatever the page size, the concatenated pages must equal the fixture's listing order, with
    // nothing skipped or repeated.
    EXPECT_EQ(walked, rows.listing_order);
  }
  auto absent = WebhookDeliveryId::parse(rows.absent_cursor);
  KESTRO_CO_ASSERT(absent.has_value());
  // The absent cursor names no inserted delivery, yet the page still starts right after its
  // position.
  auto below = co_await deliveries.list_for_webhook(hook->id, *absent, 50);
  KESTRO_CO_ASSERT(below.has_value());
  EXPECT_EQ(ids_of(*below), rows.below_cursor);
}

TEST(PgWebhookDeliveryRepository, PagesFollowTimeOrderWithoutSkippingOrRepeating) {
  run_blocking(delivery_pages());
}

// Rows are built from SQL literals, one column changed per case, and passed straight to the
// decoders.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  const LiteralRow webhook_row = {
      {"id", "'" + WebhookId::new_id().str() + "'::text"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"name", "'n'::text"},
      {"target_url", "'https://x'::text"},
      {"crypto_purpose", "'webhook_secrets'::text"},
      {"secret_envelope", "'\\x01'::bytea"},
      {"secret_prefix", "'abcdef'::text"},
      {"secret_suffix", "'abcdef'::text"},
      {"events", "ARRAY['a']::text[]"},
      {"status", "'active'::text"},
      {"last_rotated_at", "NULL::timestamptz"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // Status matching is exact, so 'Active' with a capital letter is refused. An events column of
  // plain text instead of an array fails while reading the column and is reported as a backend
  // error.
  const std::vector<DecodeCase> webhook_cases = {
      {"well formed", "", "", "ok"},
      {"id without its prefix", "id", "'" + identity_testing::short_id("whk") + "'::text",
       inconsistent("WebhookId con formato inválido")},
      {"organization id malformed", "organization_id", "'org_x'::text",
       inconsistent("OrgId con formato inválido")},
      {"status outside the set", "status", "'Active'::text",
       inconsistent("webhooks.status fuera del CHECK")},
      {"events not an array", "events", "'a'::text",
       RepositoryError::backend("column error").debug()},
  };
  for (const auto& c : webhook_cases) {
    SCOPED_TRACE(c.name);
    // literal_row_sql builds the SELECT from the row with the case's change applied.
    const std::string sql = identity_testing::literal_row_sql(webhook_row, c);
    auto row = co_await pool.query_one(pg::Statement{.sql = sql});
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    // error_of gives "ok" for a decoded row and otherwise the error's debug text.
    EXPECT_EQ(error_of(decode_webhook_row(*row)), c.outcome);
  }

  const LiteralRow delivery_row = {
      {"id", "'" + WebhookDeliveryId::new_id().str() + "'::text"},
      {"webhook_id", "'" + WebhookId::new_id().str() + "'::text"},
      {"event_type", "'e'::text"},
      {"payload_summary_json", "'{}'::text"},
      {"status", "'pending'::text"},
      {"attempt_count", "0::integer"},
      {"last_attempt_at", "NULL::timestamptz"},
      {"last_response_code", "NULL::integer"},
      {"last_error", "NULL::text"},
      {"next_attempt_at", "NULL::timestamptz"},
      {"created_at", "now()"},
      {"completed_at", "NULL::timestamptz"},
  };
  // The delivery decoder refuses a malformed id, a malformed webhook id, and a status outside its
  // set.
  const std::vector<DecodeCase> delivery_cases = {
      {"well formed", "", "", "ok"},
      {"id without its prefix", "id", "'" + identity_testing::short_id("wdv") + "'::text",
       inconsistent("WebhookDeliveryId con formato inválido")},
      {"webhook id malformed", "webhook_id", "'whk_1'::text",
       inconsistent("WebhookId con formato inválido")},
      {"status outside the set", "status", "'queued'::text",
       inconsistent("webhook_deliveries.status fuera del CHECK")},
  };
  for (const auto& c : delivery_cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = identity_testing::literal_row_sql(delivery_row, c);
    auto row = co_await pool.query_one(pg::Statement{.sql = sql});
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    EXPECT_EQ(error_of(decode_webhook_delivery_row(*row)), c.outcome);
  }
}

TEST(PgWebhookRepository, DecodersRefuseRowsThatBreakTheRecord) { run_blocking(decode_refusals()); }

}  // namespace
}  // namespace pg_webhook_repository_pgtest
}  // namespace kestro::infra
