#pragma once

// The retrieval runtime reaches the chat handler as a request extension, put there by one layer
// around the whole router; it is not a member of the application state.

#include <memory>
#include <utility>

#include "api/http/handler.hpp"
#include "api/http/http_request.hpp"

namespace kestro::app {
class ChatRagRuntime;
}

namespace kestro::api {

struct ChatRagRuntimeHandle {
  std::shared_ptr<const app::ChatRagRuntime> runtime;
};

// Every request passing `inner` carries the runtime.
inline Handler attach_chat_rag_runtime(std::shared_ptr<const app::ChatRagRuntime> runtime,
                                       Handler inner) {
  return [runtime = std::move(runtime), inner = std::move(inner)](HttpRequest req) {
    req.extensions().insert(ChatRagRuntimeHandle{runtime});
    return inner(std::move(req));
  };
}

// The attached runtime, or null when the server runs without one.
inline std::shared_ptr<const app::ChatRagRuntime> find_chat_rag_runtime(const HttpRequest& req) {
  const auto* handle = req.extensions().get<ChatRagRuntimeHandle>();
  return handle ? handle->runtime : nullptr;
}

}  // namespace kestro::api
