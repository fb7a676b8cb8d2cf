/*
 * Creates the first owner of an empty instance at startup. It checks the configured email and
 * organization slug, makes a random password and hashes it on the CPU pool. Then, under the
 * migration advisory lock, it counts live users and, only when there are none, inserts the
 * organization, the user and an owner membership in one transaction. The password goes to a new
 * owner-only file before the commit, so a committed owner has a recorded password. Raw and encoded
 * copies of the password are wiped with OPENSSL_cleanse once copied, and with no owner email
 * configured it only logs a warning and succeeds.
 */
#include "server/bootstrap_owner.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "application/ports/secret_bytes.hpp"
#include "common/base64.hpp"
#include "domain/ids.hpp"
#include "logging/log.hpp"
#include "server/migrate.hpp"

namespace kestro::server {
namespace pg = infra::pg;

namespace bootstrap_owner_local {
namespace {

constexpr std::string_view kTarget = "kestro_server::bootstrap_owner";
constexpr std::string_view kEvent = "owner_bootstrap";
constexpr std::string_view kOrganizationName = "Kestro AI";
// Every 3 bytes become 4 base64 characters, so 24 bytes give exactly 32 characters with no
// padding.
constexpr std::size_t kPasswordBytes = 24;
constexpr std::string_view kSlugInvalidCharacter =
    "KESTRO_ORG_SLUG solo admite letras minúsculas, dígitos y guiones; caracter inválido: ";

// Users with deleted_at set do not count, so only live users make the bootstrap skip.
constexpr pg::Statement kCountLiveUsers{
    .name = "bootstrap_count_live_users",
    .sql = "SELECT COUNT(*) FROM kestro.users WHERE deleted_at IS NULL"};
constexpr pg::Statement kInsertOrganization{
    .name = "bootstrap_insert_organization",
    .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, $3)"};
constexpr pg::Statement kInsertOwner{
    .name = "bootstrap_insert_owner",
    .sql =
        "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
        "VALUES ($1, $2, $3, $4, $5)"};
// The role is fixed in the SQL text; only the two ids are bound.
constexpr pg::Statement kInsertMembership{
    .name = "bootstrap_insert_owner_membership",
    .sql =
        "INSERT INTO kestro.organization_members (organization_id, user_id, role) "
        "VALUES ($1, $2, 'owner')"};

using Result = std::expected<void, StartupError>;

std::string os_error_text(int err) {
  std::array<char, 256> buf{};
  // The returned char pointer is used as the message, whether or not it points into buf, and is
  // copied into the result.
  return ::strerror_r(err, buf.data(), buf.size());
}

// The database's own description becomes the message, and the step name becomes its context.
StartupError db_error(std::string_view context, const pg::DbFailure& failure) {
  return StartupError(failure.describe()).context(std::string(context));
}

// ASCII only, so accented or other non-ASCII letters fail.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A character as a quoted literal: 'A', '\'', '\\', '\n', '\u{1b}'.
std::string char_literal(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(c);
  // Bytes at or above 0x80 would reach the last return, but org_slug_error rejects them before it
  // calls this.
  if (u < 0x20 || u == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

// 24 bytes from the operating system, as 32 URL-safe base64 characters.
std::expected<app::SecretBytes, std::string> generate_password() {
  std::array<std::uint8_t, kPasswordBytes> raw{};
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop retries
    // EINTR and continues from `filled` until all 24 bytes are set.
    const ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before the cleanse and the message lookup, so the reported error is
      // getrandom's.
      const int err = errno;
      OPENSSL_cleanse(raw.data(), raw.size());
      return std::unexpected(os_error_text(err));
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string text = common::base64_encode(raw, common::Base64Variant::UrlSafeUnpadded);
  OPENSSL_cleanse(raw.data(), raw.size());
  // From here the password lives only in SecretBytes; the temporary string is wiped before it is
  // freed.
  app::SecretBytes password = app::SecretBytes::copy_of(text);
  OPENSSL_cleanse(text.data(), text.size());
  return password;
}

// Creates `path` (never replacing a file) readable by its owner only, holding the password and
// a newline, flushed to disk. On failure nothing is left behind.
std::expected<void, std::string> write_password_file(const std::string& path,
                                                     const app::SecretBytes& password) {
  // O_EXCL turns an existing file into an error instead of overwriting a password, and O_NOFOLLOW
  // refuses a symbolic link. Mode 0600 takes effect because the file is always new.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path + ": " + os_error_text(errno));
  // The password and its newline are put together in SecretBytes, like the password itself, rather
  // than in a plain string.
  app::SecretBytes content(password.size() + 1);
  std::memcpy(content.bytes().data(), password.bytes().data(), password.size());
  content.bytes()[password.size()] = '\n';
  std::size_t written = 0;
  int err = 0;
  while (written < content.size()) {
    // write may accept only part of the buffer; the loop resumes at `written` and retries EINTR.
    const ssize_t n = ::write(fd, content.bytes().data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync runs only after a full write, and a close error is kept only when nothing failed first,
  // so the first error is the one reported.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(path + ": " + os_error_text(err));
  }
  return {};
}

// Inside the migration lock: count, insert, write the password file, commit.
boost::asio::awaitable<Result> create_owner_if_none(pg::Pool& pool,
                                                    const BootstrapOwnerSettings& settings,
                                                    const std::string& email,
                                                    const std::string& password_hash,
                                                    const app::SecretBytes& password) {
  auto tx = co_await pool.begin();
  if (!tx) co_return std::unexpected(db_error("bootstrap: iniciar transacción", tx.error()));

  auto count_row = co_await tx->query_one(kCountLiveUsers);
  if (!count_row) {
    co_return std::unexpected(db_error("bootstrap: contar usuarios", count_row.error()));
  }
  // COUNT(*) is read as a 64-bit integer; a read failure is reported like a failed query.
  auto count = count_row->get<std::int64_t>(0);
  if (!count) co_return std::unexpected(db_error("bootstrap: contar usuarios", count.error()));
  if (*count >= 1) {
    logging::debug(kTarget, "usuarios existentes — bootstrap omitido", {{"event", kEvent}});
    co_return Result{};  // the transaction rolls back as it goes
  }

  // Both ids are new, so the user's organization_id and the membership refer to the organization
  // inserted just before.
  const domain::OrgId org_id = domain::OrgId::new_id();
  const domain::UserId user_id = domain::UserId::new_id();
  const std::string name(kOrganizationName);
  auto org = co_await tx->execute(kInsertOrganization, org_id.str(), settings.org_slug, name);
  if (!org) co_return std::unexpected(db_error("bootstrap: crear organización", org.error()));
  auto user =
      co_await tx->execute(kInsertOwner, user_id.str(), org_id.str(), email, email, password_hash);
  if (!user) co_return std::unexpected(db_error("bootstrap: crear usuario owner", user.error()));
  auto member = co_await tx->execute(kInsertMembership, org_id.str(), user_id.str());
  if (!member) {
    co_return std::unexpected(db_error("bootstrap: crear membership owner", member.error()));
  }

  // The file before the commit: an owner whose password was lost would lock everyone out, while
  // a file without an owner is removed again below.
  auto written = write_password_file(settings.password_file, password);
  if (!written) {
    co_return std::unexpected(
        StartupError(written.error()).context("bootstrap: guardar password del owner"));
  }
  // Only after the password file is on disk is the transaction committed.
  auto committed = co_await tx->commit();
  if (!committed) {
    // A refusal from the server means nothing was committed. A lost connection leaves it open
    // whether the owner exists, so the file stays: deleting it could lose the only password.
    if (committed.error().is_server()) ::unlink(settings.password_file.c_str());
    co_return std::unexpected(db_error("bootstrap: confirmar transacción", committed.error()));
  }
  logging::info(kTarget, "owner creado — rotar password en el primer login (ADR-0044)",
                {{"event", kEvent}, {"email", email}, {"password_file", settings.password_file}});
  co_return Result{};
}

}  // namespace
}  // namespace bootstrap_owner_local

std::optional<std::string> owner_email_error(std::string_view email) {
  if (email.empty()) return "KESTRO_OWNER_EMAIL vacío";
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "KESTRO_OWNER_EMAIL inválido: falta '@'";
  if (at == 0) return "KESTRO_OWNER_EMAIL inválido: parte local vacía";
  const std::string_view domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return "KESTRO_OWNER_EMAIL inválido: dominio sin punto";
  if (dot == 0 || dot == domain.size() - 1) {
    return "KESTRO_OWNER_EMAIL inválido: dominio malformado";
  }
  return std::nullopt;
}

// The rules run in this order, and the first to fail names the error. "-ab" fails the start rule,
// "aB" fails the end rule, and "a_b" passes both ends and fails in the character scan with '_'
// quoted. The ASCII check comes before char_literal ever sees a byte.
std::optional<std::string> org_slug_error(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 64) {
    return "KESTRO_ORG_SLUG debe tener entre 2 y 64 caracteres";
  }
  for (char c : slug) {
    if (static_cast<unsigned char>(c) > 0x7f) return "KESTRO_ORG_SLUG solo admite caracteres ASCII";
  }
  if (!bootstrap_owner_local::is_lower_or_digit(slug.front())) {
    return "KESTRO_ORG_SLUG debe empezar con letra minúscula o dígito";
  }
  if (!bootstrap_owner_local::is_lower_or_digit(slug.back())) {
    return "KESTRO_ORG_SLUG debe terminar con letra minúscula o dígito";
  }
  for (char c : slug) {
    if (!bootstrap_owner_local::is_lower_or_digit(c) && c != '-') {
      return std::string(bootstrap_owner_local::kSlugInvalidCharacter) +
             bootstrap_owner_local::char_literal(c);
    }
  }
  return std::nullopt;
}

// Validation, password generation and hashing all happen before the lock, so the lock covers only
// the database work. The password is hashed even when the count then finds an owner already there.
boost::asio::awaitable<bootstrap_owner_local::Result> bootstrap_first_owner(
    pg::Pool& pool, BootstrapOwnerSettings settings, const app::PasswordHasher& hasher,
    runtime::CpuPool& cpu) {
  if (!settings.owner_email) {
    logging::warn(bootstrap_owner_local::kTarget,
                  "KESTRO_OWNER_EMAIL no configurada; instancia sin usuarios (ADR-0044)",
                  {{"event", bootstrap_owner_local::kEvent}, {"status", "pendiente"}});
    co_return bootstrap_owner_local::Result{};
  }
  const std::string& email = *settings.owner_email;
  if (auto refused = owner_email_error(email)) co_return std::unexpected(StartupError(*refused));
  if (auto refused = org_slug_error(settings.org_slug)) {
    co_return std::unexpected(StartupError(*refused));
  }

  auto password = bootstrap_owner_local::generate_password();
  if (!password) {
    co_return std::unexpected(StartupError("bootstrap: OsRng falló: " + password.error()));
  }
  // The lambda borrows hasher and password; this coroutine stays suspended in run_on until the
  // hash returns.
  auto hash_it = [&hasher, &password] { return hasher.hash(password->view()); };
  auto hashed = co_await runtime::run_on(cpu, std::move(hash_it));
  if (!hashed) {
    co_return std::unexpected(
        StartupError("bootstrap: hash password owner: " + hashed.error().display()));
  }

  // The same lock as the migrations: a second replica waits here, then finds the first owner.
  auto lock = co_await acquire_migration_lock(pool, settings.lock_wait_secs);
  if (!lock) {
    co_return std::unexpected(
        std::move(lock.error()).context("bootstrap: tomar el advisory lock de migraciones"));
  }
  bootstrap_owner_local::Result created = co_await bootstrap_owner_local::create_owner_if_none(
      pool, settings, email, *hashed, *password);
  // The lock is released whether creation succeeded or failed, and only then is the result
  // returned.
  co_await lock->release();
  co_return created;
}

}  // namespace kestro::server
