/*
 * Runs the curated catalog sync as a chain of awaited port calls. It fetches the snapshot, stores
 * it or gets the stored row for its version, creates at most one proposal for the actor's
 * organization, marks the snapshot applied and appends an audit entry. A failure at the source
 * ends in a skipped outcome rather than an error, and only a failing snapshot or proposal store
 * returns Backend. The local helpers build the skip outcome, the JSON texts and the summary.
 */
#include "application/usecases/admin/oracle/catalog_sync.hpp"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/audit_log_repo.hpp"
#include "application/ports/catalog_proposal_repo.hpp"
#include "application/ports/catalog_snapshot_repo.hpp"
#include "application/ports/curated_catalog_source.hpp"
#include "application/ports/oracle_event_repo.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "common/json_text.hpp"

namespace kestro::app {
namespace catalog_sync_local {
namespace {

// Used both as the event kind and as the label given to the failure log, so the two always match.
constexpr std::string_view kInvalidSignatureKind = "invalid_signature";

// A skip reports zero proposals and snapshot_updated false, so the reason is the only sign of what
// happened.
CatalogSyncOutcome skipped(std::string reason) {
  return CatalogSyncOutcome{.proposals_created = 0,
                            .snapshot_updated = false,
                            .skip_reason = std::move(reason)};
}

// A one-field JSON object; the description goes through append_json_string instead of being pasted
// in.
std::string invalid_signature_payload() {
  std::string out = "{\"description\":";
  common::append_json_string(out, "firma del snapshot curado invalida: payload descartado");
  out.push_back('}');
  return out;
}

// For example, version "v3" with one proposal gives text shaped like
// {"version":"v3","proposals_created":1}.
std::string sync_audit_value(const std::string& version, std::uint64_t proposals_created) {
  std::string out = "{\"version\":";
  common::append_json_string(out, version);
  out += ",\"proposals_created\":";
  common::append_json_uint(out, proposals_created);
  out.push_back('}');
  return out;
}

// Holds only the counts; 2 providers and 5 models give "... 2 proveedores, 5 modelos".
std::string proposal_summary(const domain::CuratedCatalog& catalog) {
  return "Catalogo curado actualizado: " + std::to_string(catalog.providers.size()) +
         " proveedores, " + std::to_string(catalog.models.size()) + " modelos";
}

// If the insert fails, the failure is only logged. The coroutine returns nothing, so the caller
// goes on to its skip either way.
Awaitable<void> record_invalid_signature(OracleEventRepo& events) {
  NewOracleEvent event{.source = "catalog_sync",
                       .kind = std::string(kInvalidSignatureKind),
                       .payload = invalid_signature_payload(),
                       .severity = domain::Severity::High};
  auto stored = co_await events.insert(std::move(event));
  if (!stored) log_oracle_security_event_failure(stored.error(), kInvalidSignatureKind);
}

}  // namespace
}  // namespace catalog_sync_local

Awaitable<std::expected<CatalogSyncOutcome, OracleAdminError>> run_catalog_sync(
    CatalogSyncPorts ports, AdminActorContext actor) {
  auto fetched = co_await ports.source->fetch();
  if (!fetched) {
    using Kind = CuratedCatalogError::Kind;
    // The switch handles all three kinds, and std::unreachable makes any other value undefined, so
    // a new Kind needs its own case here.
    switch (fetched.error().kind) {
      case Kind::Unavailable:
        co_return catalog_sync_local::skipped("fuente del catalogo no disponible");
      case Kind::InvalidSignature:
        // This is the only source failure that writes anything, and the event is awaited before
        // the skip returns.
        co_await catalog_sync_local::record_invalid_signature(*ports.events);
        co_return catalog_sync_local::skipped("firma invalida: payload descartado");
      case Kind::InvalidPayload:
        co_return catalog_sync_local::skipped("payload invalido: " + fetched.error().detail);
    }
    std::unreachable();
  }
  // A reference into fetched, which lives until the coroutine ends.
  CuratedSnapshot& snapshot = *fetched;

  // The applied flag and id of the returned row drive the rest of the sync, whether the row was
  // just inserted or already existed.
  auto stored = co_await ports.snapshots->insert_or_get(snapshot.version, snapshot.source_url,
                                                        snapshot.signature, snapshot.payload_hash);
  if (!stored) co_return std::unexpected(OracleAdminError::backend(stored.error().display()));
  // Versions belong to the instance: once applied, no organization syncs the version again.
  if (stored->applied) co_return catalog_sync_local::skipped("snapshot ya procesado");

  // A proposal is made only when the catalog has at least one provider or model. An empty catalog
  // is still marked applied, with 0 proposals.
  std::uint64_t proposals_created = 0;
  if (!snapshot.catalog.providers.empty() || !snapshot.catalog.models.empty()) {
    // The proposal is tied to no oracle event, and its diff is the whole catalog as audit JSON.
    NewCatalogProposal proposal{.organization_id = actor.organization_id,
                                .oracle_event_id = std::nullopt,
                                .summary = catalog_sync_local::proposal_summary(snapshot.catalog),
                                .diff = oracle_audit_value(snapshot.catalog)};
    auto inserted = co_await ports.proposals->insert(std::move(proposal));
    // On this failure the snapshot row stays unapplied, so a later run passes the applied check
    // and tries again.
    if (!inserted) {
      co_return std::unexpected(OracleAdminError::backend(inserted.error().display()));
    }
    proposals_created = 1;
  }

  // If this fails after the proposal insert, the proposal remains, and a later run can insert
  // another.
  auto marked = co_await ports.snapshots->mark_applied(stored->id);
  if (!marked) co_return std::unexpected(OracleAdminError::backend(marked.error().display()));

  // No resource id is set; the version is carried in new_value instead.
  NewAuditLogEntry entry{
      .organization_id = actor.organization_id,
      .actor_principal_id = actor.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = "oracle_catalog.sync",
      .resource_type = "catalog_snapshot",
      .resource_id = std::nullopt,
      .request_id = actor.request_id,
      .previous_value = std::nullopt,
      .new_value = catalog_sync_local::sync_audit_value(snapshot.version, proposals_created)};
  auto appended = co_await ports.audit->append(std::move(entry));
  // An audit failure is only logged, and the sync still reports success.
  if (!appended) log_oracle_sync_failure(appended.error());

  co_return CatalogSyncOutcome{.proposals_created = proposals_created,
                               .snapshot_updated = true,
                               .skip_reason = std::nullopt};
}

}  // namespace kestro::app
