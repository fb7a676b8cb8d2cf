#pragma once

// Internal pieces both protocols share.

#include <string>
#include <string_view>

#include "api/http/handler.hpp"
#include "application/ports/async.hpp"

namespace kestro::api::detail {

// Runs the handler; an exception escaping it (our bug) becomes an empty 500, logged once.
app::Awaitable<HttpResponse> call_handler(const Handler& handler, HttpRequest req);

// The request target as a path with query: the absolute form ("http://host/p?q") loses its
// scheme and authority; the origin form is returned unchanged.
std::string origin_form(std::string_view target);

// Statuses whose responses never carry a body.
bool is_bodyless_status(unsigned status);

// Runs a streamed body's producer; an exception escaping it is logged and ends the body early.
app::Awaitable<void> run_producer(const StreamProducer& producer, BodyWriter& writer);

// Runs the producer while `client_gone` watches the connection; whichever ends first cancels the
// other where it waits. True when the client went away first. The caller's executor must be a
// strand, so the cancellation reaches the producer between its steps, never during one.
app::Awaitable<bool> run_producer_watched(const StreamProducer& producer, BodyWriter& writer,
                                          app::Awaitable<void> client_gone);

}  // namespace kestro::api::detail
