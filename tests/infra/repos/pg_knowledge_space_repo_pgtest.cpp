// Knowledge spaces: names unique per organization whatever their case, collection names unique
// everywhere, both freed by soft deletion; three-way patches; every scoped operation blind to
// other organizations; keyset pages; rows that break the record refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_knowledge_space_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_knowledge_space_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::FieldPatch;
using app::KnowledgeSpacePatch;
using app::NewKnowledgeSpace;
using app::RepositoryError;
using domain::KnowledgeSpace;
using domain::KnowledgeSpaceStatus;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::unique_suffix;
using knowledge_testing::descending_ids;
using knowledge_testing::seed_model;
using testing_support::run_blocking;

using Found = std::optional<KnowledgeSpace>;
// Errors are compared as debug() text because error_of renders every result as a string, with "ok"
// for success.
const std::string kNotFound = RepositoryError::not_found().debug();
const std::string kNameTaken =
    RepositoryError::unique_violation("knowledge_spaces_org_name_uidx").debug();
// The repo names only the organization-name index. A clash on another unique constraint, such as
// the vector collection, comes back under this generic name.
const std::string kUnknownUnique = RepositoryError::unique_violation("unknown_unique").debug();

// Every space gets a fresh vector_collection from unique_suffix, so only the name can clash unless
// a test copies a collection on purpose.
NewKnowledgeSpace new_space(const domain::OrgId& org, std::string name) {
  return {.organization_id = org,
          .name = std::move(name),
          .vector_collection = "kestro__" + unique_suffix()};
}

asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto model = co_await seed_model(pool, org);

  auto plain_arg = new_space(org, "Manuales");
  auto plain = co_await repo.insert(plain_arg);
  KESTRO_CO_ASSERT(plain.has_value()) << error_of(plain);
  // The returned id parses as a KnowledgeSpaceId, so insert produced a well-formed id of the right
  // kind.
  EXPECT_TRUE(domain::KnowledgeSpaceId::parse(plain->id.view()).has_value());
  EXPECT_EQ(plain->organization_id, org);
  EXPECT_EQ(plain->name, "Manuales");
  EXPECT_EQ(plain->description, std::nullopt);
  EXPECT_EQ(plain->embedding_model_id, std::nullopt);
  EXPECT_EQ(plain->vector_collection, plain_arg.vector_collection);
  // The default strategy as PostgreSQL renders JSONB, not as it was written.
  EXPECT_EQ(plain->chunk_strategy_json,
            R"({"type": "recursive", "overlap": 150, "chunk_size": 1000})");
  EXPECT_EQ(plain->status, KnowledgeSpaceStatus::Active);
  // On a fresh insert, created_at and updated_at hold the same value.
  EXPECT_EQ(plain->created_at, plain->updated_at);
  EXPECT_EQ(plain->deleted_at, std::nullopt);

  auto full_arg = new_space(org, "Políticas");
  full_arg.description = "Internas";
  full_arg.embedding_model_id = model;
  // The strategy is written without spaces. The expected value a few lines below has them because
  // PostgreSQL stores JSONB and renders it in its own form.
  full_arg.chunk_strategy_json = R"({"max_chars":500,"overlap_chars":50})";
  auto full = co_await repo.insert(full_arg);
  KESTRO_CO_ASSERT(full.has_value()) << error_of(full);
  EXPECT_EQ(full->description, std::optional<std::string>("Internas"));
  EXPECT_EQ(full->embedding_model_id, std::optional(model));
  EXPECT_EQ(full->chunk_strategy_json, R"({"max_chars": 500, "overlap_chars": 50})");

  // find_by_id is not scoped and find is scoped to the organization; for the owner both return the
  // stored row unchanged.
  auto by_id = co_await repo.find_by_id(full->id);
  EXPECT_EQ(found(by_id), Found(*full));
  auto scoped = co_await repo.find(org, full->id);
  EXPECT_EQ(found(scoped), Found(*full));

  // Another organization's view: find sees nothing, find_by_id still sees the space.
  auto other = co_await seed_org(pool);
  auto foreign = co_await repo.find(other, full->id);
  EXPECT_EQ(found(foreign), Found());
  auto unknown = co_await repo.find_by_id(domain::KnowledgeSpaceId::new_id());
  EXPECT_EQ(found(unknown), Found());
}

TEST(PgKnowledgeSpaceRepo, InsertReturnsTheStoredSpaceWithTheDefaultStrategyAsJsonb) {
  run_blocking(insert_and_find());
}

asio::awaitable<void> uniqueness() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);

  auto first_arg = new_space(org, "Docs");
  auto first = co_await repo.insert(first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  // "docs" clashes with "Docs" in the same organization, so names compare without case. The same
  // name in another organization is accepted.
  auto same_case = co_await repo.insert(new_space(org, "docs"));
  EXPECT_EQ(error_of(same_case), kNameTaken);
  auto elsewhere = co_await repo.insert(new_space(other, "docs"));
  EXPECT_EQ(error_of(elsewhere), "ok");
  // collection_clash_arg is kept so the same space can be inserted again once the first space is
  // soft-deleted.
  auto collection_clash_arg = new_space(other, "Otro");
  collection_clash_arg.vector_collection = first_arg.vector_collection;
  auto collection_clash = co_await repo.insert(collection_clash_arg);
  EXPECT_EQ(error_of(collection_clash), kUnknownUnique);

  // Renaming into a live name clashes the same way.
  auto second = co_await repo.insert(new_space(org, "Second"));
  KESTRO_CO_ASSERT(second.has_value()) << error_of(second);
  // The rename to "DOCS" hits the same named index that insert hits.
  const KnowledgeSpacePatch rename{.name = "DOCS"};
  auto renamed = co_await repo.update(org, second->id, rename);
  EXPECT_EQ(error_of(renamed), kNameTaken);

  // Soft deletion frees both the name and the collection name.
  auto deleted = co_await repo.soft_delete(org, first->id);
  EXPECT_EQ(error_of(deleted), "ok");
  // After soft_delete, both "docs" and the first space's collection name can be used again, so
  // neither unique constraint counts deleted rows.
  auto again = co_await repo.insert(new_space(org, "docs"));
  EXPECT_EQ(error_of(again), "ok");
  auto reused = co_await repo.insert(collection_clash_arg);
  EXPECT_EQ(error_of(reused), "ok");
}

TEST(PgKnowledgeSpaceRepo, NamesIgnoreCaseWithinAnOrganizationAndDeletionFreesThem) {
  run_blocking(uniqueness());
}

asio::awaitable<void> patches() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto model = co_await seed_model(pool, org);
  auto arg = new_space(org, "Antes");
  arg.description = "Descripción";
  arg.embedding_model_id = model;
  auto space = co_await repo.insert(arg);
  KESTRO_CO_ASSERT(space.has_value()) << error_of(space);

  // Everything kept: only updated_at moves.
  const KnowledgeSpacePatch keep_all{};
  // An empty patch still runs the update and moves updated_at. Comparing with a copy that differs
  // only in updated_at shows no other column changed.
  auto kept = co_await repo.update(org, space->id, keep_all);
  auto k = found(kept);
  KESTRO_CO_ASSERT(k.has_value());
  EXPECT_GT(k->updated_at, space->updated_at);
  KnowledgeSpace expected = *space;
  expected.updated_at = k->updated_at;
  EXPECT_EQ(*k, expected);

  // clear() turns description and model into null, while name, status and strategy are replaced.
  // vector_collection cannot be patched, so it keeps the inserted value.
  const KnowledgeSpacePatch cleared_patch{.name = "Después",
                                          .description = FieldPatch<std::string>::clear(),
                                          .embedding_model_id = FieldPatch<domain::ModelId>::clear(),
                                          .status = KnowledgeSpaceStatus::Disabled,
                                          .chunk_strategy_json = R"({"chunk_size":300})"};
  auto cleared = co_await repo.update(org, space->id, cleared_patch);
  auto c = found(cleared);
  KESTRO_CO_ASSERT(c.has_value());
  EXPECT_EQ(c->name, "Después");
  EXPECT_EQ(c->description, std::nullopt);
  EXPECT_EQ(c->embedding_model_id, std::nullopt);
  EXPECT_EQ(c->status, KnowledgeSpaceStatus::Disabled);
  EXPECT_EQ(c->chunk_strategy_json, R"({"chunk_size": 300})");
  EXPECT_EQ(c->vector_collection, space->vector_collection);

  // set_patch fills description and model again and leaves name and status as the previous patch
  // left them.
  const KnowledgeSpacePatch set_patch{.description = FieldPatch<std::string>::set("Nueva"),
                                      .embedding_model_id = FieldPatch<domain::ModelId>::set(model)};
  auto set = co_await repo.update(org, space->id, set_patch);
  auto s = found(set);
  KESTRO_CO_ASSERT(s.has_value());
  EXPECT_EQ(s->description, std::optional<std::string>("Nueva"));
  EXPECT_EQ(s->embedding_model_id, std::optional(model));
  EXPECT_EQ(s->name, "Después");
  EXPECT_EQ(s->status, KnowledgeSpaceStatus::Disabled);  // disabled spaces stay readable
  // A scoped read straight after the update returns exactly what update returned.
  auto read = co_await repo.find(org, space->id);
  EXPECT_EQ(found(read), Found(*s));

  // No live row of the organization: none, and nothing changes.
  auto other = co_await seed_org(pool);
  // The two methods report a missing row differently. update with another organization yields an
  // empty result, while soft_delete returns a not_found error.
  const KnowledgeSpacePatch rename{.name = "Ajeno"};
  auto foreign = co_await repo.update(other, space->id, rename);
  EXPECT_EQ(found(foreign), Found());
  auto foreign_delete = co_await repo.soft_delete(other, space->id);
  EXPECT_EQ(error_of(foreign_delete), kNotFound);
  auto deleted = co_await repo.soft_delete(org, space->id);
  EXPECT_EQ(error_of(deleted), "ok");
  // After deletion the row is no longer live: update finds nothing and a second delete is
  // not_found. find_by_id, which ignores the organization, also hides a soft-deleted space.
  auto after_delete = co_await repo.update(org, space->id, rename);
  EXPECT_EQ(found(after_delete), Found());
  auto twice = co_await repo.soft_delete(org, space->id);
  EXPECT_EQ(error_of(twice), kNotFound);
  auto gone = co_await repo.find_by_id(space->id);
  EXPECT_EQ(found(gone), Found());
}

TEST(PgKnowledgeSpaceRepo, UpdateKeepsClearsOrSetsAndTouchesOnlyLiveSpacesOfTheOrganization) {
  run_blocking(patches());
}

// The repo runs against a live pool here, so every refusal comes from the table as a SQLSTATE.
// 22P02 is text that is not valid input (bad JSON), 23514 a CHECK violation, and 23503 a missing
// foreign-key target.
asio::awaitable<void> refused_values() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  struct Case {
    std::string name;
    NewKnowledgeSpace space;
    std::string outcome;
  };
  // Each faulty space gets its own name, so no case can fail on a name clash instead of its
  // intended fault.
  auto not_json = new_space(org, "a");
  not_json.chunk_strategy_json = "{";
  auto array = new_space(org, "b");
  array.chunk_strategy_json = "[1000]";
  auto unknown_model = new_space(org, "c");
  unknown_model.embedding_model_id = domain::ModelId::new_id();
  // Two hundred "ñ" take 400 bytes in UTF-8 yet are accepted, while 201 ASCII characters are
  // refused. So the name limit counts 200 characters, not bytes.
  std::string two_hundred_enies;
  for (int i = 0; i < 200; ++i) two_hundred_enies += "ñ";
  auto long_collection = new_space(org, "d");
  long_collection.vector_collection = std::string(201, 'c');
  const std::vector<Case> cases = {
      {"StrategyNotJson", not_json, RepositoryError::backend("db error sqlstate=22P02").debug()},
      {"StrategyNotAnObject", array, RepositoryError::backend("db error sqlstate=23514").debug()},
      {"EmptyName", new_space(org, ""), RepositoryError::backend("db error sqlstate=23514").debug()},
      {"NameOf201Characters", new_space(org, std::string(201, 'n')),
       RepositoryError::backend("db error sqlstate=23514").debug()},
      {"NameOf200MultiByteCharacters", new_space(org, two_hundred_enies), "ok"},
      {"CollectionOf201Characters", long_collection,
       RepositoryError::backend("db error sqlstate=23514").debug()},
      {"UnknownModel", unknown_model, RepositoryError::backend("db error sqlstate=23503").debug()},
      {"UnknownOrganization", new_space(domain::OrgId::new_id(), "e"),
       RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.space);
    EXPECT_EQ(error_of(r), c.outcome);
  }
}

TEST(PgKnowledgeSpaceRepo, InsertRefusesWhatTheTableRefuses) { run_blocking(refused_values()); }

// Besides four live spaces, pages sets up a foreign space, a deleted one and a disabled one, to
// show which rows list returns.
asio::awaitable<void> pages() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  std::vector<KnowledgeSpace> spaces;
  for (int i = 0; i < 4; ++i) {
    auto s = co_await repo.insert(new_space(org, "space " + std::to_string(i)));
    KESTRO_CO_ASSERT(s.has_value()) << error_of(s);
    spaces.push_back(*s);
  }
  auto foreign = co_await repo.insert(new_space(other, "space 0"));
  KESTRO_CO_ASSERT(foreign.has_value());
  auto deleted = co_await repo.insert(new_space(org, "deleted"));
  KESTRO_CO_ASSERT(deleted.has_value());
  auto removed = co_await repo.soft_delete(org, deleted->id);
  KESTRO_CO_ASSERT(removed.has_value());
  const KnowledgeSpacePatch disable{.status = KnowledgeSpaceStatus::Disabled};
  auto disabled = co_await repo.update(org, spaces[1].id, disable);
  KESTRO_CO_ASSERT(disabled.has_value());

  // The expected order is the four spaces' ids in descending order. The disabled space is
  // included; the deleted and foreign ones are not.
  const auto order = descending_ids(spaces);
  auto all = co_await repo.list(org, std::nullopt, 50);
  auto a = found(all);
  KESTRO_CO_ASSERT(a.has_value());
  EXPECT_EQ(identity_testing::ids_of(*a), order);

  // The cursor is the second id, and the page starts strictly below it: 4 ids with cursor order[1]
  // leave order[2] and order[3].
  auto cursor = domain::KnowledgeSpaceId::parse(order[1]);
  KESTRO_CO_ASSERT(cursor.has_value());
  auto below = co_await repo.list(org, *cursor, 50);
  auto b = found(below);
  KESTRO_CO_ASSERT(b.has_value());
  EXPECT_EQ(identity_testing::ids_of(*b), (std::vector<std::string>{order[2], order[3]}));

  // A limit of 0 still returns one row, so zero is raised to a minimum of one.
  auto one = co_await repo.list(org, std::nullopt, 0);
  auto o = found(one);
  KESTRO_CO_ASSERT(o.has_value());
  EXPECT_EQ(identity_testing::ids_of(*o), (std::vector<std::string>{order[0]}));
}

TEST(PgKnowledgeSpaceRepo, ListPagesLiveSpacesOfTheOrganizationByDescendingId) {
  run_blocking(pages());
}

// limit_capped seeds 201 rows in one statement. Each row's id doubles as its name and collection,
// which are unique because ids are.
asio::awaitable<void> limit_capped() {
  auto pool = co_await make_pool();
  PgKnowledgeSpaceRepo repo(pool);
  auto org = co_await seed_org(pool);
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
             "SELECT i, $1, i, i FROM unnest($2::text[]) AS i"};
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(domain::KnowledgeSpaceId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, org, ids);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // Both the limit of 200 and the limit of 1000 return exactly 200 of the 201 rows, so list never
  // returns more than 200.
  for (const std::uint32_t limit : {200u, 1000u}) {
    SCOPED_TRACE(limit);
    auto page = co_await repo.list(org, std::nullopt, limit);
    auto p = found(page);
    KESTRO_CO_ASSERT(p.has_value());
    EXPECT_EQ(p->size(), 200u);
  }
}

TEST(PgKnowledgeSpaceRepo, ListReturnsAtMost200) { run_blocking(limit_capped()); }

class PgKnowledgeSpaceRepoDecode : public testing::TestWithParam<DecodeCase> {};

// literal_row_sql builds a one-row SELECT from valid with the case's column replaced. The row read
// back goes straight to decode_knowledge_space, with no table involved.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  // The ids come from new_id and are never inserted, because decoding checks only their format,
  // not whether they exist.
  const LiteralRow valid = {
      {"id", "'" + domain::KnowledgeSpaceId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"name", "'n'"},
      {"description", "NULL::text"},
      {"embedding_model_id", "'" + domain::ModelId::new_id().str() + "'"},
      {"vector_collection", "'c'"},
      {"chunk_strategy_json", "'{}'::jsonb::text"},
      {"status", "'active'"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
      {"deleted_at", "NULL::timestamptz"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_knowledge_space(*row)), c.outcome);
}

TEST_P(PgKnowledgeSpaceRepoDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode(GetParam()));
}

// A null in a column the decoder requires fails while the column is read, before any domain rule
// runs. It therefore surfaces as a backend error, not as inconsistent.
const std::string kColumnError = RepositoryError::backend("column error").debug();

// An OrgId in the model column is refused by format, so each id type checks its own kind. A status
// of 'Active' is refused, so status matching is case-sensitive. Each test takes its case's name.
INSTANTIATE_TEST_SUITE_P(
    All, PgKnowledgeSpaceRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"NoModel", "embedding_model_id", "NULL::text", "ok"},
        {"ShortId", "id", "'ks_abc'", inconsistent("KnowledgeSpaceId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"ModelIdOfAnotherKind", "embedding_model_id",
         "'" + domain::OrgId::new_id().str() + "'", inconsistent("ModelId con formato inválido")},
        {"UnknownStatus", "status", "'archived'",
         inconsistent("KnowledgeSpaceStatus desconocido")},
        {"StatusIsCaseSensitive", "status", "'Active'",
         inconsistent("KnowledgeSpaceStatus desconocido")},
        {"NullName", "name", "NULL::text", kColumnError},
        {"NullCreatedAt", "created_at", "NULL::timestamptz", kColumnError},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_knowledge_space_repo_pgtest
}  // namespace kestro::infra
