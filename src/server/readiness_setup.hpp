#pragma once

// The readiness probes of the process, built once at start-up in their fixed order.

#include <memory>
#include <vector>

#include "application/ports/readiness_probe.hpp"
#include "application/ports/secret_provider.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/vector/qdrant_client.hpp"

namespace kestro::server {

using ReadinessProbes = std::vector<std::shared_ptr<const app::ReadinessProbe>>;

// postgres, redis, qdrant (not optional), secrets, each network probe limited to 1.5 s; logs
// the registration once.
ReadinessProbes build_readiness_probes(infra::pg::Pool pool, infra::redis::RedisClient redis,
                                       std::shared_ptr<infra::QdrantClient> qdrant,
                                       std::shared_ptr<const app::SecretProvider> secrets);

}  // namespace kestro::server
