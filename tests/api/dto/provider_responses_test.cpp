/*
 * Checks the exact JSON bytes written for providers, credentials, models, routing preferences,
 * oracle events, catalogue proposals and the curated catalogue. It follows the same ResponseCase
 * pattern as the other DTO tests: each case returns written() output, and the parameterised test
 * compares it with the expected text. The builders (model, proposal, catalog) take a flag that
 * switches between a minimal value and one with more optional members set. kBareModelJson is
 * shared by the single-model and model-list cases. A compile-time test confirms that credential
 * and provider bodies are not marked as carrying a secret.
 */
#include "api/dto/provider_responses.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "api/json/secret_text.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace provider_responses_test {
namespace {

using namespace std::chrono_literals;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// Fixed ids let the expected JSON quote them literally. kModel2 differs from kModel only so that
// the ranking list holds two distinct ids.
constexpr std::string_view kOrg = "org_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kProv = "prov_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kCred = "cred_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kModel = "mdl_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kModel2 = "mdl_234567abcdefghijklmnopqrst";
constexpr std::string_view kEvent = "orc_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kProposal = "prp_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUser = "usr_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSnapshot = "snp_abcdefghijklmnopqrstuvwxyz";

// Settings keys and header names are given unsorted, and the expected JSON shows them sorted at
// each level. at(1us) is written as .000001, with all six fractional digits.
ProviderDto provider() {
  return {id<domain::ProviderId>(kProv),
          "Local",
          domain::ProviderKind::OpenaiCompatible,
          "http://127.0.0.1:11434/v1",
          boost::json::parse(R"({"timeout_ms":30000,"headers":{"x-b":"2","x-a":"1"}})"),
          domain::ProviderStatus::Disabled,
          at(),
          at(1us)};
}

// With known_limits false, only the designated fields are set. kBareModelJson shows the resulting
// defaults: empty capability and modality lists, null limits, tier balanced, locality cloud and
// status active.
ModelDto model(bool known_limits) {
  ModelDto m{.id = id<domain::ModelId>(kModel),
             .organization_id = id<domain::OrgId>(kOrg),
             .provider_id = id<domain::ProviderId>(kProv),
             .external_name = "llama3:8b",
             .display_name = "Llama 3 8B",
             .created_at = at(),
             .updated_at = at()};
  if (known_limits) {
    m.capabilities = {"chat", "embeddings"};
    m.modalities = {"text"};
    // 4294967295 is the largest 32-bit unsigned value and is written as a plain integer. A zero
    // output limit is written as 0, not null, so zero stays distinct from an unknown limit.
    m.context_window = 4294967295u;
    m.max_output_tokens = 0;
    m.tier = domain::ModelTier::Deep;
    m.locality = domain::ModelLocality::Local;
    m.status = domain::ModelStatus::Deprecated;
  }
  return m;
}

constexpr std::string_view kBareModelJson =
    R"({"id":"mdl_abcdefghijklmnopqrstuvwxyz","organization_id":"org_abcdefghijklmnopqrstuvwxyz","provider_id":"prov_abcdefghijklmnopqrstuvwxyz","external_name":"llama3:8b","display_name":"Llama 3 8B","capabilities":[],"modalities":[],"context_window":null,"max_output_tokens":null,"tier":"balanced","locality":"cloud","status":"active","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})";

// An undecided proposal leaves oracle_event_id, decided_by and decided_at unset, and they are
// written as null with status pending. The diff's keys come out sorted at each level.
OracleProposalDto proposal(bool decided) {
  OracleProposalDto p{
      .id = id<domain::CatalogProposalId>(kProposal),
      .organization_id = id<domain::OrgId>(kOrg),
      .summary = "Nuevo modelo",
      .diff = boost::json::parse(R"({"op":"add","model":{"tier":"fast","name":"x"}})"),
      .created_at = at(),
      .updated_at = at()};
  if (decided) {
    // oracle_event_id is a plain string, not a typed id, so it is copied straight from kEvent.
    p.oracle_event_id = std::string(kEvent);
    p.status = domain::ProposalStatus::Approved;
    p.decided_by = id<domain::UserId>(kUser);
    p.decided_at = at(2s);
  }
  return p;
}

// The full flag both fills providers and models and sets the snapshot's applied member. The empty
// case therefore writes applied as false along with empty arrays.
CuratedCatalogDto catalog(bool full) {
  CuratedCatalogDto c{.snapshot = {id<domain::CatalogSnapshotId>(kSnapshot), "2026.05.1", at(),
                                   "https://catalog.example/v1/snapshot.json", "b3:00ff", full}};
  if (full) {
    c.providers = {
        {"acme", "Acme AI", "bearer", "https://api.acme.example/v1", "https://acme.example"},
        {"local", "Local", "none", "http://127.0.0.1:8000/v1", std::nullopt}};
    // The second model leaves every optional field empty and sets pricing_input to infinity. The
    // expected text writes that as null, the same as a missing price. 0.000001 is written in
    // exponent form as 1e-06, and 2.5 as is.
    c.models = {{"acme",
                 "acme-large",
                 "Acme Large",
                 {"chat"},
                 128000,
                 4096,
                 2.5,
                 0.000001,
                 "deep",
                 "active"},
                {"local",
                 "tiny",
                 "Tiny",
                 {},
                 std::nullopt,
                 std::nullopt,
                 std::numeric_limits<double>::infinity(),
                 std::nullopt,
                 "basic",
                 "beta"}};
  }
  return c;
}

const std::vector<ResponseCase> kProviderCases = {
    {"Provider", [] { return written(provider()); },
     R"({"id":"prov_abcdefghijklmnopqrstuvwxyz","name":"Local","kind":"openai_compatible","base_url":"http://127.0.0.1:11434/v1","settings":{"headers":{"x-a":"1","x-b":"2"},"timeout_ms":30000},"status":"disabled","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.000001Z"})"},
    {"ProvidersAreABareDataList",
     [] {
       // Starting from provider() and changing only settings and status shows an empty settings
       // object written as {}. It also shows that DataList wraps the array under data with no
       // paging members.
       ProviderDto p = provider();
       p.settings = boost::json::object{};
       p.status = domain::ProviderStatus::Active;
       return written(json::DataList<ProviderDto>{{p}});
     },
     R"({"data":[{"id":"prov_abcdefghijklmnopqrstuvwxyz","name":"Local","kind":"openai_compatible","base_url":"http://127.0.0.1:11434/v1","settings":{},"status":"active","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.000001Z"}]})"},
    {"CredentialValidated",
     [] {
       // last_validated_at and last_error are set here. The next case leaves them unset to show
       // both written as null.
       return written(CredentialDto{id<domain::CredentialId>(kCred), id<domain::ProviderId>(kProv),
                                    "prod", domain::CredentialStatus::Invalid, at(5s),
                                    "401 del proveedor", at(), at()});
     },
     R"({"id":"cred_abcdefghijklmnopqrstuvwxyz","provider_id":"prov_abcdefghijklmnopqrstuvwxyz","label":"prod","status":"invalid","last_validated_at":"2026-05-22T08:30:05Z","last_error":"401 del proveedor","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"CredentialNeverValidated",
     [] {
       // Only designated fields are set, so status defaults to active. Setting next_cursor and
       // has_more shows CursorPage writing both members after data.
       json::CursorPage<CredentialDto> page;
       page.data.push_back(CredentialDto{.id = id<domain::CredentialId>(kCred),
                                         .provider_id = id<domain::ProviderId>(kProv),
                                         .label = "prod",
                                         .created_at = at(),
                                         .updated_at = at()});
       page.next_cursor = "cred_next";
       page.has_more = true;
       return written(page);
     },
     R"({"data":[{"id":"cred_abcdefghijklmnopqrstuvwxyz","provider_id":"prov_abcdefghijklmnopqrstuvwxyz","label":"prod","status":"active","last_validated_at":null,"last_error":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"}],"next_cursor":"cred_next","has_more":true})"},
    {"ModelEveryMember", [] { return written(model(true)); },
     R"({"id":"mdl_abcdefghijklmnopqrstuvwxyz","organization_id":"org_abcdefghijklmnopqrstuvwxyz","provider_id":"prov_abcdefghijklmnopqrstuvwxyz","external_name":"llama3:8b","display_name":"Llama 3 8B","capabilities":["chat","embeddings"],"modalities":["text"],"context_window":4294967295,"max_output_tokens":0,"tier":"deep","locality":"local","status":"deprecated","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"ModelUnknownLimitsAreNull", [] { return written(model(false)); },
     std::string(kBareModelJson)},
    {"ModelsAreABareDataList", [] { return written(json::DataList<ModelDto>{{model(false)}}); },
     R"({"data":[)" + std::string(kBareModelJson) + "]}"},
    {"Preferences",
     [] {
       // default_mode and default_tier are written by their snake_case names, and the ranking ids
       // as plain strings in an array.
       return written(
           ModelPreferencesDto{id<domain::OrgId>(kOrg),
                               domain::RoutingMode::Local,
                               domain::ModelTier::Fast,
                               {id<domain::ModelId>(kModel2), id<domain::ModelId>(kModel)},
                               at()});
     },
     R"({"organization_id":"org_abcdefghijklmnopqrstuvwxyz","default_mode":"local","default_tier":"fast","ranking":["mdl_234567abcdefghijklmnopqrst","mdl_abcdefghijklmnopqrstuvwxyz"],"updated_at":"2026-05-22T08:30:00Z"})"},
    {"PreferencesWithoutTierOrRanking",
     [] {
       // With only the organisation and time set, mode defaults to auto, tier is written as null
       // and ranking as an empty array.
       return written(
           ModelPreferencesDto{.organization_id = id<domain::OrgId>(kOrg), .updated_at = at()});
     },
     R"({"organization_id":"org_abcdefghijklmnopqrstuvwxyz","default_mode":"auto","default_tier":null,"ranking":[],"updated_at":"2026-05-22T08:30:00Z"})"},
    {"OracleEvents",
     [] {
       // ItemsPage writes its list under items and carries only has_more, with no cursor. The
       // payload shows sorted keys, 1.5 kept as written, and non-ASCII text written as raw UTF-8
       // rather than escaped.
       json::ItemsPage<OracleEventDto> page;
       page.items.push_back({id<domain::OracleEventId>(kEvent), "curated", "model.added",
                             boost::json::parse(R"({"z":[3,1.5,"é"],"a":true})"),
                             domain::Severity::High, at(7ms)});
       page.has_more = true;
       return written(page);
     },
     R"({"items":[{"id":"orc_abcdefghijklmnopqrstuvwxyz","source":"curated","kind":"model.added","payload":{"a":true,"z":[3,1.5,"é"]},"severity":"high","received_at":"2026-05-22T08:30:00.007Z"}],"has_more":true})"},
    {"NoOracleEvents", [] { return written(json::ItemsPage<OracleEventDto>{}); },
     R"({"items":[],"has_more":false})"},
    {"ProposalDecided", [] { return written(proposal(true)); },
     R"({"id":"prp_abcdefghijklmnopqrstuvwxyz","organization_id":"org_abcdefghijklmnopqrstuvwxyz","oracle_event_id":"orc_abcdefghijklmnopqrstuvwxyz","summary":"Nuevo modelo","diff":{"model":{"name":"x","tier":"fast"},"op":"add"},"status":"approved","decided_by":"usr_abcdefghijklmnopqrstuvwxyz","decided_at":"2026-05-22T08:30:02Z","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"ProposalPending", [] { return written(proposal(false)); },
     R"({"id":"prp_abcdefghijklmnopqrstuvwxyz","organization_id":"org_abcdefghijklmnopqrstuvwxyz","oracle_event_id":null,"summary":"Nuevo modelo","diff":{"model":{"name":"x","tier":"fast"},"op":"add"},"status":"pending","decided_by":null,"decided_at":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"CuratedCatalog", [] { return written(catalog(true)); },
     R"({"snapshot":{"id":"snp_abcdefghijklmnopqrstuvwxyz","version":"2026.05.1","fetched_at":"2026-05-22T08:30:00Z","source_url":"https://catalog.example/v1/snapshot.json","payload_hash":"b3:00ff","applied":true},"providers":[{"external_id":"acme","display_name":"Acme AI","auth_type":"bearer","base_url_default":"https://api.acme.example/v1","homepage_url":"https://acme.example"},{"external_id":"local","display_name":"Local","auth_type":"none","base_url_default":"http://127.0.0.1:8000/v1","homepage_url":null}],"models":[{"provider_external_id":"acme","external_name":"acme-large","display_name":"Acme Large","capabilities":["chat"],"context_window":128000,"max_output_tokens":4096,"pricing_input":2.5,"pricing_output":1e-06,"default_tier":"deep","status":"active"},{"provider_external_id":"local","external_name":"tiny","display_name":"Tiny","capabilities":[],"context_window":null,"max_output_tokens":null,"pricing_input":null,"pricing_output":null,"default_tier":"basic","status":"beta"}]})"},
    {"CuratedCatalogEmpty", [] { return written(catalog(false)); }, R"({"snapshot":{"id":"snp_abcdefghijklmnopqrstuvwxyz","version":"2026.05.1","fetched_at":"2026-05-22T08:30:00Z","source_url":"https://catalog.example/v1/snapshot.json","payload_hash":"b3:00ff","applied":false},"providers":[],"models":[]})"},
};

// Each kProviderCases entry becomes one test named after its case, so names must be unique valid
// GoogleTest identifiers.
class ProviderResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(ProviderResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, ProviderResponses, testing::ValuesIn(kProviderCases),
                         [](const auto& info) { return info.param.name; });

// These are compile-time checks that a credential, a page of credentials and a provider are each
// not marked as carrying a secret. SUCCEED only gives the test a runtime result.
TEST(ProviderResponses, NoCredentialBodyHasRoomForASecret) {
  static_assert(!json::kCarriesSecret<CredentialDto>);
  static_assert(!json::kCarriesSecret<json::CursorPage<CredentialDto>>);
  static_assert(!json::kCarriesSecret<ProviderDto>);
  SUCCEED();
}

}  // namespace
}  // namespace provider_responses_test
}  // namespace kestro::api
