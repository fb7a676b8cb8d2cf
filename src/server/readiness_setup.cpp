/*
 * Assembles the readiness probes for Postgres, Redis, Qdrant and the secret provider. They are
 * pushed in that order into a vector of shared const probes. One registration line is logged with
 * the count, and the vector is returned.
 */
#include "server/readiness_setup.hpp"

#include <utility>

#include "infra/probes/postgres_probe.hpp"
#include "infra/probes/qdrant_probe.hpp"
#include "infra/probes/redis_probe.hpp"
#include "infra/probes/secrets_probe.hpp"
#include "logging/log.hpp"

namespace kestro::server {

ReadinessProbes build_readiness_probes(infra::pg::Pool pool, infra::redis::RedisClient redis,
                                       std::shared_ptr<infra::QdrantClient> qdrant,
                                       std::shared_ptr<const app::SecretProvider> secrets) {
  using namespace infra::probes;
  ReadinessProbes probes;
  // The pool and Redis client arrive by value and are moved into their probes, so each probe keeps
  // the handle it was given.
  probes.push_back(std::make_shared<const PostgresProbe>(std::move(pool), kProbeTimeout));
  probes.push_back(std::make_shared<const RedisProbe>(std::move(redis), kProbeTimeout));
  probes.push_back(
      std::make_shared<const QdrantProbe>(kProbeTimeout, std::move(qdrant), /*flag=*/false));
  probes.push_back(std::make_shared<const SecretsProbe>(std::move(secrets)));
  logging::info("kestro_server", "readiness probes registrados (postgres, redis, qdrant, secrets)",
                {{"probes", probes.size()}});
  return probes;
}

}  // namespace kestro::server
