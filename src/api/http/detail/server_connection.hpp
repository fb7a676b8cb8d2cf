#pragma once

// Internal to the server: one accepted connection as the protocol code sees it. Everything here
// but `request_drain` runs on the connection's strand (the socket's executor).

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "api/http/handler.hpp"
#include "application/ports/async.hpp"
#include "domain/net.hpp"

namespace kestro::api::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::ip::tcp::socket;

struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
  ServerConnection(Strand strand, Socket socket, domain::SocketAddress peer,
                   const Handler& handler, std::shared_ptr<const void> owner)
      : strand(std::move(strand)),
        socket(std::move(socket)),
        peer(peer),
        handler(handler),
        owner(std::move(owner)) {}

  Strand strand;
  Socket socket;  // its executor is `strand`
  domain::SocketAddress peer;
  const Handler& handler;               // owned by the server, kept alive by `owner`
  std::shared_ptr<const void> owner;

  bool draining = false;  // the server is shutting down: finish what is in flight, take no more
  bool idle = false;      // waiting for the first byte of the next request
  // Set by a protocol that drains in its own way (HTTP/2 sends GOAWAY).
  std::function<void()> on_drain;

  // Any thread. Idle connections close at once; busy ones finish their current work first.
  void request_drain();
};

// The executor handlers run on: the connection's strand serialises only the connection's own
// state, so handler work of one HTTP/2 connection spreads over the runtime's threads.
inline boost::asio::any_io_executor handler_executor(const ServerConnection& conn) {
  return conn.strand.get_inner_executor();
}

// Serves HTTP/1.1 on the connection; `received` holds bytes already read from it.
app::Awaitable<void> serve_http1(std::shared_ptr<ServerConnection> conn, std::string received);

// Serves HTTP/2 (prior knowledge); `received` starts with the client's connection preface.
app::Awaitable<void> serve_http2(std::shared_ptr<ServerConnection> conn, std::string received);

// The "date" header value for now, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_now();

// Fields a handler may not set itself: the server writes them from the body and the connection.
bool is_connection_managed_field(std::string_view name);

// A header name made of token characters, safe to put on the wire (values: is_valid_header_value).
bool is_valid_header_name(std::string_view name);

}  // namespace kestro::api::detail
