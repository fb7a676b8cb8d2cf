#pragma once

// `kestro-server rekey`: re-seals every stored secret from the previous KEK and key version to
// the active ones, in batches, one committed update per row, so an interrupted run resumes where
// it stopped. Reads only its own variables and writes plain-text log lines.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/pg/pool.hpp"
#include "infra/secrets/key_source.hpp"
#include "infra/secrets/mfa_rekey_cipher.hpp"
#include "infra/secrets/rekey_cipher.hpp"
#include "server/config.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

struct RekeySettings {
  std::string database_url;
  std::uint32_t active_key_version = 1;
  infra::KeySource active_key;
  std::uint32_t previous_key_version = 0;
  infra::KeySource previous_key;
};

// Reads the rekey variables in their fixed order; the first missing or malformed one is the error.
std::expected<RekeySettings, StartupError> read_rekey_settings(const EnvLookup& env);

struct RekeyCounts {
  std::uint64_t scanned = 0;
  std::uint64_t reencrypted = 0;
  std::uint64_t already_current = 0;

  friend bool operator==(const RekeyCounts&, const RekeyCounts&) = default;
};

struct RekeyJobError {
  enum class Kind {
    Crypto,    // a row could not be converted; `record_id` names it
    Database,  // a statement or a column read failed
  };

  Kind kind = Kind::Database;
  std::string record_id;

  std::string display() const;
};

// The envelopes of stored secrets and, since MFA envelopes are sealed under the KEK itself, the
// MFA secrets: without the second, a rotation would lock every owner and admin out of MFA.
struct RekeyCiphers {
  infra::RekeyCipher envelopes;
  infra::MfaRekeyCipher mfa;
};

// Walks provider_credentials, conversation_messages, webhooks and user_mfa, in that order, and
// stops at the first row that fails. Rows converted before a failure stay converted.
boost::asio::awaitable<std::expected<RekeyCounts, RekeyJobError>> run_rekey_job(
    infra::pg::Pool& pool, const RekeyCiphers& ciphers);

// The whole mode: logging, variables, keys, pool, job.
boost::asio::awaitable<std::expected<void, StartupError>> run_rekey(EnvLookup env);

}  // namespace kestro::server
