#pragma once

// Organizations, the tenancy root. PgOrgRepo in production.

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct Organization {
  domain::OrgId id;
  std::string slug{};
  std::string name{};
  std::string settings_json{};  // JSON text as the database prints it; callers parse it
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};

  friend bool operator==(const Organization&, const Organization&) = default;
};

struct NewOrganization {
  std::string slug;
  std::string name;
};

// An absent field keeps the stored value; `settings_json` replaces the whole settings object.
struct OrganizationPatch {
  std::optional<std::string> name{};
  std::optional<std::string> settings_json{};
};

class OrgRepo {
 public:
  using FindResult = std::expected<std::optional<Organization>, RepositoryError>;
  using OrgResult = std::expected<Organization, RepositoryError>;

  virtual ~OrgRepo() = default;

  // The live organization with this id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::OrgId id) = 0;
  // The live organization with exactly this slug, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_slug(std::string slug) = 0;
  // A new organization under a fresh id, with empty settings. UniqueViolation
  // "organizations_slug_uidx" when a live organization has the slug.
  virtual Awaitable<OrgResult> insert(NewOrganization org) = 0;
  // Applies the patch to a live organization (always moving `updated_at`); NotFound otherwise.
  virtual Awaitable<OrgResult> update(domain::OrgId id, OrganizationPatch patch) = 0;
};

}  // namespace kestro::app
