#pragma once

// Shared by the tests of the knowledge repositories: the rows a space, document or chunk hangs on,
// inserted directly so each test depends only on the repository it exercises.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/identity_repos_fixture.hpp"

namespace kestro::infra::knowledge_testing {

namespace asio = boost::asio;
using identity_testing::unique_suffix;

// A provider and one of its models, in `org`; returns the model's id.
inline asio::awaitable<domain::ModelId> seed_model(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kProvider{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "VALUES ($1, $2, $3, 'openai_compatible', 'http://127.0.0.1:1')"};
  constexpr pg::Statement kModel{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) VALUES ($1, $2, $3, 'embed-small', 'Embed small')"};
  auto provider = domain::ProviderId::new_id();
  auto p = co_await pool.execute(kProvider, provider, org, "p-" + unique_suffix());
  EXPECT_TRUE(p.has_value()) << p.error().describe();
  auto model = domain::ModelId::new_id();
  auto m = co_await pool.execute(kModel, model, org, provider);
  EXPECT_TRUE(m.has_value()) << m.error().describe();
  co_return model;
}

// A live space of `org` with a fresh name and collection.
inline asio::awaitable<domain::KnowledgeSpaceId> seed_space(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
             "VALUES ($1, $2, $3, $3)"};
  auto id = domain::KnowledgeSpaceId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, "ks-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// A live document of `org` in `space`, with a fresh digest.
inline asio::awaitable<domain::DocumentId> seed_document(pg::Pool& pool, domain::OrgId org,
                                                         domain::KnowledgeSpaceId space) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
             "storage_uri, mime_type, size_bytes, content_sha256) "
             "VALUES ($1, $2, $3, 'Seed', 'file:///seed', 'text/plain', 1, $4)"};
  auto id = domain::DocumentId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, space, "sha-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// An organization with one space and one document in it.
struct DocumentOwner {
  domain::OrgId org;
  domain::KnowledgeSpaceId space;
  domain::DocumentId document;
};

inline asio::awaitable<DocumentOwner> seed_document_owner(pg::Pool& pool) {
  auto org = co_await identity_testing::seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto document = co_await seed_document(pool, org, space);
  co_return DocumentOwner{org, space, document};
}

// Ids of a kind, in descending text order: the order the keyset listings return.
template <typename Item>
std::vector<std::string> descending_ids(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id.str());
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

}  // namespace kestro::infra::knowledge_testing
