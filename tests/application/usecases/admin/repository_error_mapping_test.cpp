// Each administration family turns a repository failure into its own error exactly once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/knowledge_doc_error.hpp"
#include "application/usecases/admin/knowledge_space_admin_error.hpp"
#include "application/usecases/admin/provider_admin_error.hpp"
#include "application/usecases/admin/security_policy_error.hpp"
#include "application/usecases/admin/webhook_admin_error.hpp"
#include "application/usecases/chat/chat_error.hpp"

namespace kestro::app {
namespace repository_error_mapping_test {
namespace {

using R = RepositoryError;

// Inputs shared by several tables below. kOtherUnique names an index that the provider and
// security-rule mappers do not recognise, so their rows expect it to end up as backend text.
const R kNotFound = R::not_found();
const R kOtherUnique = R::unique_violation("users_org_email_uidx");
const R kPrecondition = R::precondition_failed("estado");
const R kBackend = R::backend("io error");

// One table row: a trace label, the repository error fed to the mapper, and the family error the
// mapper must return.
template <typename E>
struct MapCase {
  std::string name;
  R input;
  E expected;
};

// Runs every row through map and compares with EXPECT_EQ, so E needs an equality operator.
// SCOPED_TRACE tags any failure with the row's name. EXPECT rather than ASSERT keeps the loop
// going, so one run reports every bad row.
template <typename E, typename F>
void check_mapping(const std::vector<MapCase<E>>& cases, F map) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(c.input), c.expected);
  }
}

// The generic mapper separates only not_found. Even a provider's own name index becomes backend
// text here, so index names are not matched generically. Backend text is a per-kind prefix plus
// the repository detail, for example "fallo de persistencia: " followed by "io error".
TEST(AdminErrorFromRepository, TellsOnlyNotFoundApart) {
  using W = WebhookAdminError;
  // The lambda supplies the explicit template argument W, which check_mapping cannot deduce from a
  // bare template name.
  check_mapping<W>(
      {
          {"NotFound", kNotFound, W::not_found()},
          {"AnyUnique", R::unique_violation("providers_org_name_uidx"),
           W::backend("violación de constraint único: providers_org_name_uidx")},
          {"Precondition", kPrecondition, W::backend("precondición no cumplida: estado")},
          {"Backend", kBackend, W::backend("fallo de persistencia: io error")},
      },
      [](const R& e) { return admin_error_from_repository<W>(e); });
}

// Only the exact index providers_org_name_uidx becomes duplicate_name. Any other unique index
// stays backend, with its name in the text.
TEST(ProviderErrorFromRepository, KnowsTheProviderNameIndex) {
  using P = ProviderAdminError;
  check_mapping<P>(
      {
          {"NotFound", kNotFound, P::not_found()},
          {"NameTaken", R::unique_violation("providers_org_name_uidx"), P::duplicate_name()},
          {"OtherUnique", kOtherUnique,
           P::backend("violación de constraint único: users_org_email_uidx")},
          {"Precondition", kPrecondition, P::backend("precondición no cumplida: estado")},
          {"Backend", kBackend, P::backend("fallo de persistencia: io error")},
      },
      provider_error_from_repository);
}

// Knowledge spaces recognise only their own name index. An index they do not know, such as
// "unknown_unique", is reported as backend with its name.
TEST(KnowledgeSpaceErrorFromRepository, KnowsTheSpaceNameIndex) {
  using K = KnowledgeSpaceAdminError;
  check_mapping<K>(
      {
          {"NotFound", kNotFound, K::not_found()},
          {"NameTaken", R::unique_violation("knowledge_spaces_org_name_uidx"), K::duplicate_name()},
          {"CollectionIndexIsBackend", R::unique_violation("unknown_unique"),
           K::backend("violación de constraint único: unknown_unique")},
          {"Backend", kBackend, K::backend("fallo de persistencia: io error")},
      },
      knowledge_space_error_from_repository);
}

// Documents have no duplicate case. A unique violation on documents_ks_sha_uidx still maps to
// backend text.
TEST(DocumentErrorFromRepository, TellsOnlyNotFoundApart) {
  using D = KnowledgeDocError;
  check_mapping<D>(
      {
          {"NotFound", kNotFound, D::not_found()},
          {"ContentTwice", R::unique_violation("documents_ks_sha_uidx"),
           D::backend("violación de constraint único: documents_ks_sha_uidx")},
          {"Backend", kBackend, D::backend("fallo de persistencia: io error")},
      },
      document_error_from_repository);
}

// The family-and-name index maps to duplicate_rule. Other unique indexes and failed preconditions
// keep the backend wording.
TEST(SecurityRuleErrorFromRepository, KnowsTheRuleNameIndex) {
  using S = SecurityPolicyError;
  check_mapping<S>(
      {
          {"NotFound", kNotFound, S::not_found()},
          {"RuleTaken", R::unique_violation("security_rules_org_family_name_uidx"),
           S::duplicate_rule()},
          {"OtherUnique", kOtherUnique,
           S::backend("violación de constraint único: users_org_email_uidx")},
          {"Precondition", kPrecondition, S::backend("precondición no cumplida: estado")},
      },
      security_rule_error_from_repository);
  // Also pins the user-facing text that the mapped duplicate_rule produces through display().
  EXPECT_EQ(security_rule_error_from_repository(
                R::unique_violation("security_rules_org_family_name_uidx"))
                .display(),
            "ya existe una regla con esa (family, name)");
}

// The chat mapper returns a plain string, not an error type. It uses the same prefixed texts the
// admin families wrap in backend, and shows not_found as "recurso no encontrado".
TEST(ChatErrorFromRepository, CarriesTheDisplayText) {
  check_mapping<std::string>(
      {
          {"NotFound", kNotFound, "recurso no encontrado"},
          {"Unique", kOtherUnique, "violación de constraint único: users_org_email_uidx"},
          {"Precondition", kPrecondition, "precondición no cumplida: estado"},
          {"Backend", kBackend, "fallo de persistencia: io error"},
      },
      chat_error_from_repository);
}

}  // namespace
}  // namespace repository_error_mapping_test
}  // namespace kestro::app
