#pragma once

// Owners of libpq handles. The deleters are stateless, so each owner stays pointer-sized.

#include <memory>

#include <libpq-fe.h>

namespace kestro::infra::pg {

struct PqFinish {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct PqClear {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
struct PqFreemem {
  void operator()(void* memory) const noexcept { PQfreemem(memory); }
};
struct PqConninfoFree {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

using PgConnHandle = std::unique_ptr<PGconn, PqFinish>;
using PgResult = std::unique_ptr<PGresult, PqClear>;
using PqConninfo = std::unique_ptr<PQconninfoOption, PqConninfoFree>;

}  // namespace kestro::infra::pg
