// Security rules: written and read back, names unique per family without letter case and
// refused outside 1..200 characters before anything is sent, three-state pattern patches,
// filtered lists whose pages follow time order, and rows that break the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/catalog_repos_fixture.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_security_rule_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_security_rule_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::Clearable;
using app::NewSecurityRule;
using app::RepositoryError;
using app::SecurityRulePatch;
using app::SecurityRuleQuery;
using domain::SecurityRule;
using domain::SecurityRuleFamily;
using domain::SecurityRuleId;
using domain::Severity;
using identity_testing::at_unix;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

// The expected text for a duplicate name, naming the unique index the database reports.
const std::string kNameClash =
    RepositoryError::unique_violation("security_rules_org_family_name_uidx").debug();
// The expected text for a name outside 1..200 characters. The repository answers this before
// sending any statement.
const std::string kNameOutOfRange =
    RepositoryError::precondition_failed("security_rules.name fuera de rango").debug();

// Pattern and config are left unset, so inserts made with this helper read back with pattern
// absent and config "{}".
NewSecurityRule rule_of(const domain::OrgId& org, std::string name,
                        SecurityRuleFamily family = SecurityRuleFamily::Pii) {
  return {.organization_id = org,
          .family = family,
          .name = std::move(name),
          .severity = Severity::High,
          .enabled = true};
}

// Concatenates piece times times. For example, repeated("é", 200) is 200 characters but 400 bytes,
// because "é" takes two bytes in UTF-8.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A rule with an id and time of the test's choosing, as the paging tests need.
asio::awaitable<void> insert_at(pg::Pool& pool, const domain::OrgId& org, const std::string& id,
                                domain::Timestamp created_at, bool enabled = true) {
  // $1 fills both id and name, so each row's name equals its id and stays unique within the
  // family. $3 and $4 match the created_at and enabled arguments in that order.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.security_rules (id, organization_id, family, name, severity, "
             "enabled, created_at) VALUES ($1, $2, 'pii', $1, 'low', $4, $3)"};
  auto done = co_await pool.execute(kInsert, id, org, created_at, enabled);
  // EXPECT instead of an assertion records a failed insert and lets the caller go on.
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);

  auto bare_result = co_await repo.insert(rule_of(org, "Emails"));
  auto bare = found(std::move(bare_result));
  KESTRO_CO_ASSERT(bare.has_value());
  EXPECT_EQ(bare->organization_id, org);
  EXPECT_EQ(bare->family, SecurityRuleFamily::Pii);
  EXPECT_EQ(bare->name, "Emails");
  EXPECT_EQ(bare->pattern, std::nullopt);
  EXPECT_EQ(bare->config, "{}");  // an absent config is the empty object
  EXPECT_EQ(bare->severity, Severity::High);
  EXPECT_TRUE(bare->enabled);
  // A fresh insert has equal created_at and updated_at.
  EXPECT_EQ(bare->created_at, bare->updated_at);

  auto full_rule = rule_of(org, "Ignore previous", SecurityRuleFamily::PromptInjection);
  full_rule.pattern = "(?i)ignore (all )?previous";
  full_rule.config = R"({"threshold": 0.5,  "lang": ["es"]})";
  full_rule.severity = Severity::Critical;
  full_rule.enabled = false;
  auto full_result = co_await repo.insert(full_rule);
  auto full = found(std::move(full_result));
  KESTRO_CO_ASSERT(full.has_value());
  EXPECT_EQ(full->pattern, full_rule.pattern);
  EXPECT_EQ(full->config, R"({"lang": ["es"], "threshold": 0.5})");
  EXPECT_EQ(full->severity, Severity::Critical);
  EXPECT_FALSE(full->enabled);

  // find is confined to the organization; find_by_id is not.
  auto own = co_await repo.find(org, full->id);
  EXPECT_EQ(found(std::move(own)), full);
  auto foreign = co_await repo.find(other, full->id);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);
  auto any = co_await repo.find_by_id(full->id);
  EXPECT_EQ(found(std::move(any)), full);
  // An unknown id is an absent result, not an error.
  auto unknown = co_await repo.find_by_id(SecurityRuleId::new_id());
  EXPECT_EQ(found(std::move(unknown)), std::nullopt);
}

TEST(PgSecurityRuleRepo, InsertedRulesReadBackAndFindIsConfinedToTheOrganization) {
  run_blocking(insert_and_find());
}

asio::awaitable<void> name_rules() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto first = co_await repo.insert(rule_of(org, "Emails"));
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  auto renamable = co_await repo.insert(rule_of(org, "Phones"));
  KESTRO_CO_ASSERT(renamable.has_value()) << error_of(renamable);

  struct Case {
    std::string name;
    NewSecurityRule rule;
    std::string outcome;
  };
  // Cases run in order on one organization. Uniqueness compares lowercased names only within the
  // same organization and family. The two-byte cases show the 200 limit counts characters, not
  // bytes: 200 "é" pass, while 201 of either letter are refused.
  const std::vector<Case> cases = {
      {"same name in other letter case", rule_of(org, "EMAILS"), kNameClash},
      {"same name in another family", rule_of(org, "EMAILS", SecurityRuleFamily::OutputPolicy),
       "ok"},
      {"same name in another organization", rule_of(other, "Emails"), "ok"},
      {"empty name", rule_of(org, ""), kNameOutOfRange},
      {"200 characters of two bytes each", rule_of(org, repeated("é", 200)), "ok"},
      {"201 characters", rule_of(org, repeated("a", 201)), kNameOutOfRange},
      {"201 characters of two bytes each", rule_of(org, repeated("é", 201)), kNameOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.rule);
    EXPECT_EQ(error_of(r), c.outcome);
  }

  // A rename runs into the same index and the same range.
  const SecurityRulePatch clash_arg{.name = "emails"};
  auto clash = co_await repo.update(org, renamable->id, clash_arg);
  EXPECT_EQ(error_of(clash), kNameClash);
  const SecurityRulePatch too_long_arg{.name = repeated("x", 201)};
  auto too_long = co_await repo.update(org, renamable->id, too_long_arg);
  EXPECT_EQ(error_of(too_long), kNameOutOfRange);
  const SecurityRulePatch emptied_arg{.name = ""};
  auto emptied = co_await repo.update(org, renamable->id, emptied_arg);
  EXPECT_EQ(error_of(emptied), kNameOutOfRange);
  // After three refused updates the rule is unchanged, updated_at included.
  auto kept = co_await repo.find(org, renamable->id);
  EXPECT_EQ(found(std::move(kept)), std::optional(*renamable));
}

TEST(PgSecurityRuleRepo, NamesAreUniquePerFamilyIgnoringCaseAndOneToTwoHundredCharacters) {
  run_blocking(name_rules());
}

// A refused name never reaches the database: over a closed pool it still answers the range.
asio::awaitable<void> refusals_send_nothing() {
  // Every statement sent over this closed pool fails with "pool closed", so the range answer
  // proves the name check runs before anything is sent.
  auto pool = co_await identity_testing::closed_pool();
  PgSecurityRuleRepo repo(pool);
  const auto org = domain::OrgId::new_id();
  auto inserted = co_await repo.insert(rule_of(org, ""));
  EXPECT_EQ(error_of(inserted), kNameOutOfRange);
  const SecurityRulePatch updated_arg{.name = repeated("a", 201)};
  // The random id is never looked up, because the name is refused first.
  auto updated = co_await repo.update(org, SecurityRuleId::new_id(), updated_arg);
  EXPECT_EQ(error_of(updated), kNameOutOfRange);
  // A sound call does reach the pool.
  auto sound = co_await repo.insert(rule_of(org, "ok"));
  // A valid name reaches the pool, which proves the earlier answers did not come from the closed
  // pool.
  EXPECT_EQ(error_of(sound), RepositoryError::backend("pool closed").debug());
}

TEST(PgSecurityRuleRepo, RefusedNamesSendNoStatement) { run_blocking(refusals_send_nothing()); }

// One rule is patched through a chain of cases, each built on the row the previous one stored.
// Then updates for another organization or an unknown id must find nothing and change nothing, and
// refusals from the database must come back as backend errors.
asio::awaitable<void> patches() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto base = rule_of(org, "Cards");
  base.pattern = "\\d{16}";
  base.config = R"({"luhn": true})";
  auto inserted = co_await repo.insert(base);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  struct Case {
    std::string name;
    SecurityRulePatch patch;
    SecurityRule (*expect)(SecurityRule);
  };
  // The pattern has three states: an unset field keeps it, set replaces it, and clear() stores
  // NULL. The fifth case depends on the fourth having cleared the pattern.
  const std::vector<Case> cases = {
      {"empty patch keeps everything", {}, [](SecurityRule r) { return r; }},
      {"leaving the pattern keeps it",
       {.severity = Severity::Low},
       [](SecurityRule r) {
         r.severity = Severity::Low;
         return r;
       }},
      {"a pattern text replaces it",
       {.pattern = Clearable<std::string>::set("\\d{4}-\\d{4}")},
       [](SecurityRule r) {
         r.pattern = "\\d{4}-\\d{4}";
         return r;
       }},
      {"clearing the pattern empties it and keeps the rest",
       {.pattern = Clearable<std::string>::clear()},
       [](SecurityRule r) {
         r.pattern = std::nullopt;
         return r;
       }},
      {"leaving a cleared pattern keeps it cleared", {.enabled = false},
       [](SecurityRule r) {
         r.enabled = false;
         return r;
       }},
      {"config replaced whole, name and enabled",
       {.name = "Card numbers", .config = R"({"digits": 16})", .enabled = true},
       [](SecurityRule r) {
         r.name = "Card numbers";
         r.config = R"({"digits": 16})";
         r.enabled = true;
         return r;
       }},
  };
  SecurityRule current = *inserted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.update(org, current.id, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    // updated_at grows on every update, the empty patch included.
    EXPECT_GT(next->updated_at, current.updated_at);
    current = *next;
  }

  // Another organization's rule, or no rule, is absent and unchanged.
  const SecurityRulePatch foreign_arg{.enabled = false};
  // Another organization's rule is answered as absent, the same as an id that does not exist.
  auto foreign = co_await repo.update(other, current.id, foreign_arg);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);
  const SecurityRulePatch missing_arg{.enabled = false};
  auto missing = co_await repo.update(org, SecurityRuleId::new_id(), missing_arg);
  EXPECT_EQ(found(std::move(missing)), std::nullopt);
  auto after = co_await repo.find_by_id(current.id);
  // find_by_id ignores the organization, so it can confirm that the refused foreign update left
  // the rule as it was.
  EXPECT_EQ(found(std::move(after)), current);

  // What the database refuses reaches the caller as a backend failure.
  const SecurityRulePatch array_arg{.config = "[]"};
  auto array = co_await repo.update(org, current.id, array_arg);
  // 23514 is a check violation (config must not be an array), and 23503 below is a foreign key
  // violation for an unknown organization.
  EXPECT_EQ(error_of(array), RepositoryError::backend("db error sqlstate=23514").debug());
  auto unknown_org = co_await repo.insert(rule_of(domain::OrgId::new_id(), "x"));
  EXPECT_EQ(error_of(unknown_org), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgSecurityRuleRepo, UpdatesPatchFieldByFieldWithAThreeStatePattern) {
  run_blocking(patches());
}

asio::awaitable<void> filters_and_limits() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  // The expectations below list these ids in reverse order, assuming each later insert lists
  // before the earlier ones.
  std::vector<std::string> made;  // in creation order
  struct Spec {
    std::string name;
    SecurityRuleFamily family;
    bool enabled;
  };
  const std::vector<Spec> specs = {{"a", SecurityRuleFamily::Pii, true},
                                   {"b", SecurityRuleFamily::Pii, false},
                                   {"c", SecurityRuleFamily::ContentSafety, true},
                                   {"d", SecurityRuleFamily::ContentSafety, false}};
  for (const auto& s : specs) {
    auto rule = rule_of(org, s.name, s.family);
    rule.enabled = s.enabled;
    auto r = co_await repo.insert(rule);
    KESTRO_CO_ASSERT(r.has_value()) << error_of(r);
    made.push_back(r->id.str());
  }
  // The same name in another organization must never show up in org's lists.
  auto foreign = co_await repo.insert(rule_of(other, "a"));
  KESTRO_CO_ASSERT(foreign.has_value()) << error_of(foreign);

  struct Case {
    std::string name;
    SecurityRuleQuery query;
    std::vector<std::string> ids;
  };
  // A limit of 0 is answered with one rule, not an empty list.
  const std::vector<Case> cases = {
      {"all, newest first", {}, {made[3], made[2], made[1], made[0]}},
      {"one family", {.family = SecurityRuleFamily::Pii}, {made[1], made[0]}},
      {"disabled only", {.enabled = false}, {made[3], made[1]}},
      {"family and enabled", {.family = SecurityRuleFamily::ContentSafety, .enabled = true},
       {made[2]}},
      {"a family without rules", {.family = SecurityRuleFamily::RagExfiltration}, {}},
      {"limit 0 gives one", {.limit = 0}, {made[3]}},
      {"limit 2", {.limit = 2}, {made[3], made[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = co_await repo.list(org, c.query);
    auto rules = found(std::move(listed));
    KESTRO_CO_ASSERT(rules.has_value());
    EXPECT_EQ(ids_of(*rules), c.ids);
  }

  // Above 200 asks for 200.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.security_rules (id, organization_id, family, name, severity, "
             "enabled, created_at) "
             "SELECT 'srl_' || substr(id, 5), $1, 'pii', 'bulk ' || n, 'low', true, "
             "to_timestamp(1800000000 + n) "
             "FROM unnest($2::text[]) WITH ORDINALITY AS t(id, n)"};
  auto bulk_org = co_await seed_org(pool);
  std::vector<std::string> bodies;
  for (int i = 0; i < 201; ++i) bodies.push_back(domain::OrgId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, bulk_org, bodies);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // 200, 201 and 1000 all return exactly 200 rules, so any limit above 200 is capped at 200.
  for (const std::uint32_t limit : {200u, 201u, 1000u}) {
    SCOPED_TRACE(limit);
    const SecurityRuleQuery listed_arg{.limit = limit};
    auto listed = co_await repo.list(bulk_org, listed_arg);
    auto rules = found(std::move(listed));
    KESTRO_CO_ASSERT(rules.has_value());
    EXPECT_EQ(rules->size(), 200u);
    // The list must not be empty before front() is read.
    KESTRO_CO_ASSERT(!rules->empty());
    EXPECT_EQ(rules->front().name, "bulk 201");  // newest first
  }
}

TEST(PgSecurityRuleRepo, ListsFilterNewestFirstAndClampTheLimit) {
  run_blocking(filters_and_limits());
}

asio::awaitable<void> paging_walk() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  const auto rows = identity_testing::paging_rows("srl");
  // Each rule takes its id and time from paging_rows, so the expected order is known before
  // listing.
  for (const auto& row : rows.rows) co_await insert_at(pool, org, row.id, row.at);
  // A disabled rule among them, left out of every page by the filter.
  const std::string hidden = identity_testing::id_starting("srl", 'e');
  co_await insert_at(pool, org, hidden, at_unix(1'750'000'000) + std::chrono::seconds(2), false);

  // For every page size, walking all pages with the enabled filter must give exactly
  // listing_order. That means no rule is skipped or repeated where one page ends and the next
  // begins, and the disabled rule never appears.
  for (const std::uint32_t page_size : {1u, 2u, 3u, 6u, 7u, 8u}) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    auto enabled_page = [&](std::optional<SecurityRuleId> after, std::uint32_t limit) {
      return repo.list(org, {.after = std::move(after), .enabled = true, .limit = limit});
    };
    auto walked = co_await identity_testing::walk_list<SecurityRuleId>(enabled_page, page_size);
    EXPECT_EQ(walked, rows.listing_order);
  }

  // A cursor naming no rule of the organization keeps the ids below it.
  auto cursor = SecurityRuleId::parse(rows.absent_cursor);
  KESTRO_CO_ASSERT(cursor.has_value());
  const SecurityRuleQuery fallback_arg{.after = *cursor, .enabled = true};
  auto fallback = co_await repo.list(org, fallback_arg);
  auto rules = found(std::move(fallback));
  KESTRO_CO_ASSERT(rules.has_value());
  // With a cursor the organization does not have, the listing keeps only the rules whose ids come
  // below it.
  EXPECT_EQ(ids_of(*rules), rows.below_cursor);
  // Another organization's rule as cursor counts as unknown.
  auto other = co_await seed_org(pool);
  const std::string foreign = identity_testing::id_starting("srl", 'd');
  // The foreign rule carries a much later time than every rule of org. The expected list is still
  // built by comparing ids only, which shows its time is not used as the cursor position.
  co_await insert_at(pool, other, foreign, at_unix(1'900'000'000));
  auto foreign_cursor = SecurityRuleId::parse(foreign);
  KESTRO_CO_ASSERT(foreign_cursor.has_value());
  const SecurityRuleQuery elsewhere_arg{.after = *foreign_cursor, .enabled = true};
  auto elsewhere = co_await repo.list(org, elsewhere_arg);
  auto below = found(std::move(elsewhere));
  KESTRO_CO_ASSERT(below.has_value());
  std::vector<std::string> expected_below;
  for (const auto& id : rows.listing_order) {
    if (id < foreign) expected_below.push_back(id);
  }
  EXPECT_EQ(ids_of(*below), expected_below);
}

TEST(PgSecurityRuleRepo, PagesFollowTimeOrderWithoutSkippingOrRepeating) {
  run_blocking(paging_walk());
}

// Here the id is checked for its kind as well as its length: a well-formed SecurityEventId gets
// the same rejection as a short id. Severity is matched case-sensitively, and a NULL name or a
// text enabled fails at column read as a backend error.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + SecurityRuleId::new_id().str() + "'::text"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"family", "'rag_exfiltration'::text"},
      {"name", "'Rule'::text"},
      {"pattern", "NULL::text"},
      {"config_text", "'{}'::text"},
      {"severity", "'info'::text"},
      {"enabled", "true"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"id one character short", "id", "'" + identity_testing::short_id("srl") + "'::text",
       inconsistent("SecurityRuleId con formato inválido")},
      {"id of another kind", "id", "'" + domain::SecurityEventId::new_id().str() + "'::text",
       inconsistent("SecurityRuleId con formato inválido")},
      {"organization id malformed", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"family outside the set", "family", "'malware'::text",
       inconsistent("SecurityRuleFamily fuera del CHECK")},
      {"severity outside the set", "severity", "'severe'::text",
       inconsistent("severity fuera del CHECK")},
      {"severity in capitals", "severity", "'HIGH'::text",
       inconsistent("severity fuera del CHECK")},
      {"name NULL", "name", "NULL::text", RepositoryError::backend("column error").debug()},
      {"enabled as text", "enabled", "'yes'::text",
       RepositoryError::backend("column error").debug()},
  };
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_security_rule_row);
}

TEST(PgSecurityRuleRepo, DecoderRefusesRowsThatBreakTheRecord) { run_blocking(decode_refusals()); }

// A stored id that passes the table's prefix check but not the decoder fails every read that
// meets it, a whole list included.
asio::awaitable<void> corrupted_row() {
  auto pool = co_await make_pool();
  PgSecurityRuleRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto sound = co_await repo.insert(rule_of(org, "sound"));
  KESTRO_CO_ASSERT(sound.has_value()) << error_of(sound);
  const std::string broken = identity_testing::short_id("srl");
  co_await insert_at(pool, org, broken, at_unix(1'600'000'000));

  const SecurityRuleQuery listed_arg{};
  auto listed = co_await repo.list(org, listed_arg);
  EXPECT_EQ(error_of(listed), inconsistent("SecurityRuleId con formato inválido"));
  // A page that stops before it is sound.
  const SecurityRuleQuery first_arg{.limit = 1};
  auto first = co_await repo.list(org, first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  EXPECT_EQ(ids_of(*first), std::vector<std::string>{sound->id.str()});
}

TEST(PgSecurityRuleRepo, CorruptedStoredRowFailsTheListThatMeetsIt) {
  run_blocking(corrupted_row());
}

}  // namespace
}  // namespace pg_security_rule_repo_pgtest
}  // namespace kestro::infra
