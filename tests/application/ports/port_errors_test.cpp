// The one-line texts every port error shows in logs and wrapping errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/ports/capability_resolver_error.hpp"
#include "application/ports/curated_catalog_error.hpp"
#include "application/ports/document_storage_error.hpp"
#include "application/ports/envelope_cipher_error.hpp"
#include "application/ports/i18n_error.hpp"
#include "application/ports/idempotency_store_error.hpp"
#include "application/ports/mfa_challenge_store_error.hpp"
#include "application/ports/password_hasher_error.hpp"
#include "application/ports/repository_error.hpp"
#include "application/ports/secret_provider_error.hpp"
#include "application/ports/totp_error.hpp"

namespace kestro::app {
namespace port_errors_test {
namespace {

// One row of the display table: name labels the row in failure output through SCOPED_TRACE, shown
// holds the text display() produced while the table was built, and expected is the exact literal
// that text must equal.
struct DisplayCase {
  std::string name;
  // Computed in the initializer, so every display() call runs before any row is compared.
  std::string shown;
  std::string expected;
};

// Every port error kind is built with a sample detail, and its display() must match character for
// character. A change to any message, prefix or spacing fails here and must be matched in the
// table.
TEST(PortErrorDisplay, WritesExactlyTheCaseText) {
  // Wrapping errors put the wrapped error's own text after their prefix, as ResolverRepo shows
  // with the repository's not-found text after "capability resolver repo: ". The secret provider
  // kinds that take numbers leave those numbers out of the text, while payload_too_large writes
  // both the given size and the limit. Some kinds of different types share one text: both
  // malformed-envelope kinds, both not-authenticated kinds, and the KeyAvailabilityError kinds
  // with their SecretProviderError twins.
  const std::vector<DisplayCase> cases = {
      {"RepoNotFound", RepositoryError::not_found().display(), "recurso no encontrado"},
      {"RepoUnique", RepositoryError::unique_violation("users_org_email_uidx").display(),
       "violación de constraint único: users_org_email_uidx"},
      {"RepoPrecondition", RepositoryError::precondition_failed("x").display(),
       "precondición no cumplida: x"},
      {"RepoBackend", RepositoryError::backend("io error").display(),
       "fallo de persistencia: io error"},
      {"ResolverRepo",
       CapabilityResolverError::from_repository(RepositoryError::not_found()).display(),
       "capability resolver repo: recurso no encontrado"},
      {"ResolverBackend", CapabilityResolverError::backend("timeout").display(),
       "capability resolver backend: timeout"},
      {"CatalogUnavailable", CuratedCatalogError::unavailable().display(),
       "fuente del catalogo curado no disponible"},
      {"CatalogSignature", CuratedCatalogError::invalid_signature().display(),
       "firma Ed25519 del snapshot curado invalida: payload descartado"},
      {"CatalogPayload", CuratedCatalogError::invalid_payload("sin version").display(),
       "payload del snapshot curado invalido: sin version"},
      {"StorageNotFound", DocumentStorageError::not_found().display(),
       "documento no encontrado en storage"},
      {"StorageUnavailable", DocumentStorageError::unavailable("disk").display(),
       "storage no disponible: disk"},
      {"StorageInternal", DocumentStorageError::internal("EIO").display(),
       "error interno de storage: EIO"},
      {"CipherPurpose", EnvelopeCipherError::unknown_purpose("x").display(),
       "purpose desconocido: x"},
      {"CipherMalformed", EnvelopeCipherError::malformed().display(), "envelope malformado"},
      {"CipherAuth", EnvelopeCipherError::not_authenticated().display(),
       "envelope no autenticado"},
      {"CipherCipher", EnvelopeCipherError::cipher("gcm").display(), "envelope cipher: gcm"},
      {"I18nTooLarge", I18nError::payload_too_large(600000).display(),
       "payload demasiado grande: 600000 bytes (máx 524288)"},
      {"I18nJson", I18nError::invalid_json("eof").display(), "JSON inválido: eof"},
      {"I18nControl", I18nError::control_characters().display(),
       "JSON contiene caracteres de control"},
      {"I18nLocale", I18nError::locale_not_found("pt-BR").display(),
       "locale no encontrado: pt-BR"},
      {"I18nStorage", I18nError::storage("EACCES").display(), "error de almacenamiento: EACCES"},
      {"IdemLost", IdempotencyStoreError::completion_row_lost().display(),
       "idempotency store: completion row lost"},
      {"IdemConflict", IdempotencyStoreError::completion_hash_conflict().display(),
       "idempotency store: completion hash conflict"},
      {"IdemBackend", IdempotencyStoreError::backend("READONLY").display(),
       "idempotency store: READONLY"},
      {"Challenge", MfaChallengeStoreError::backend("down").display(), "challenge store: down"},
      {"HasherMalformed", PasswordHasherError::malformed_hash().display(),
       "hash con formato inválido"},
      {"HasherInternal", PasswordHasherError::internal("oom").display(),
       "fallo interno del hasher: oom"},
      {"SecretNoKek", SecretProviderError::no_kek().display(),
       "secret provider sin KEK disponible"},
      {"SecretMalformed", SecretProviderError::malformed().display(), "envelope malformado"},
      {"SecretVersion", SecretProviderError::unsupported_version(7).display(),
       "versión de envelope no soportada"},
      {"SecretPurpose", SecretProviderError::unsupported_purpose(9).display(),
       "purpose de envelope no soportado"},
      {"SecretMismatch", SecretProviderError::purpose_mismatch(1, 2).display(),
       "purpose del envelope no coincide"},
      {"SecretKeyVersion", SecretProviderError::key_version_unavailable(42).display(),
       "key_version no disponible"},
      {"SecretAuth", SecretProviderError::not_authenticated().display(),
       "envelope no autenticado"},
      {"SecretBackend", SecretProviderError::backend("OsRng: x").display(),
       "secret provider: OsRng: x"},
      {"KeyNoKek", KeyAvailabilityError::no_kek().display(), "secret provider sin KEK disponible"},
      {"KeyBackend", KeyAvailabilityError::backend("x").display(), "secret provider: x"},
      {"TotpSecret", TotpError::invalid_secret("base32").display(),
       "secret TOTP inválido: base32"},
      {"TotpAdapter", TotpError::adapter("clock").display(), "TOTP adapter: clock"},
  };
  // Each row is checked on its own, so one mismatch does not hide the rest.
  for (const auto& c : cases) {
    // The trace names the row in the failure message, since shown and expected alone do not say
    // which kind failed.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so the loop goes on and reports every differing row.
    EXPECT_EQ(c.shown, c.expected);
  }
}

}  // namespace
}  // namespace port_errors_test
}  // namespace kestro::app
