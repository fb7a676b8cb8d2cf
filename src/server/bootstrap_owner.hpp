#pragma once

// First-owner bootstrap: on a database without live users, and with KESTRO_OWNER_EMAIL set,
// create the first organization, its owner and the owner's membership in one transaction.
//
// The owner's generated password is never logged. It is written once, followed by a newline, to
// a new file created with mode 0600 (an existing file is never overwritten), and the log names
// the file. The step runs under the migration advisory lock, so replicas starting together on an
// empty database create one owner between them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "application/ports/password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "runtime/cpu_pool.hpp"
#include "server/config.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

// Start-up wraps every error of this step in this context.
inline constexpr std::string_view kBootstrapOwnerContext = "bootstrap del primer owner (ADR-0044)";

// The refusal of an owner e-mail or organization slug, or nullopt when acceptable. The slug
// rules accept exactly what the organizations_slug_format check accepts.
std::optional<std::string> owner_email_error(std::string_view email);
std::optional<std::string> org_slug_error(std::string_view slug);

struct BootstrapOwnerSettings {
  std::optional<std::string> owner_email;
  std::string org_slug;
  std::string password_file;
  std::uint64_t lock_wait_secs = 60;
};

// Nothing but a warning without an owner e-mail. Otherwise validates the e-mail and the slug,
// generates and hashes the password (on `cpu`), and, under the migration lock, creates the owner
// when no live user exists. `pool`, `hasher` and `cpu` outlive the call.
boost::asio::awaitable<std::expected<void, StartupError>> bootstrap_first_owner(
    infra::pg::Pool& pool, BootstrapOwnerSettings settings, const app::PasswordHasher& hasher,
    runtime::CpuPool& cpu);

}  // namespace kestro::server
