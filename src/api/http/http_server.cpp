/*
 * Listens on one address and runs each accepted connection on its own strand. There, bytes are
 * read until they show HTTP/2's preface or an HTTP/1 request, and the connection goes to that
 * protocol's loop. The acceptor, the connection table and the shutdown flags live in a shared Impl
 * that is touched only on its strand; connections report their end by posting back to it. serve
 * starts a task awaiting the shutdown trigger, then runs the accept loop. After shutdown, that
 * loop waits for every connection to end, then cancels and awaits the trigger task.
 */
#include "api/http/http_server.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/detail/server_connection.hpp"
#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"

namespace kestro::api {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::ServerConnection;
using detail::Strand;

namespace http_server_local {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "kestro_server";
// 24 bytes; the bytes received so far are compared with its prefix, so the protocol can be told
// apart before the whole preface arrives.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kAcceptPause = std::chrono::seconds(1);

domain::SocketAddress to_socket_address(const tcp::endpoint& ep) {
  domain::SocketAddress out;
  out.port = ep.port();
  const auto addr = ep.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    out.ip = domain::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto b = addr.to_v6().to_bytes();
    out.ip.is_v6 = true;
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
  }
  return out;
}

tcp::endpoint to_endpoint(const domain::SocketAddress& sa) {
  if (!sa.ip.is_v6) {
    const asio::ip::address_v4::bytes_type b{sa.ip.bytes[0], sa.ip.bytes[1], sa.ip.bytes[2],
                                             sa.ip.bytes[3]};
    return {asio::ip::address_v4(b), sa.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(sa.ip.bytes.begin(), sa.ip.bytes.end(), b.begin());
  return {asio::ip::address_v6(b), sa.port};
}

// Connections get strands of the io_context itself: a strand over a type-erased executor would
// add a layer of indirection to every completion.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  // Only an io_context executor, or a strand over one, is accepted; any other executor yields
  // nullptr, and bind fails.
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) return &ex->context();
  if (const auto* s = executor.target<Strand>()) return &s->get_inner_executor().context();
  return nullptr;
}

// Failures that concern only the one incoming connection; accepting goes on at once.
bool is_connection_error(const boost::system::error_code& ec) {
  // Any other accept error is logged and followed by a kAcceptPause wait before the next accept.
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace
}  // namespace http_server_local

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Handler h)
      : io(io),
        strand(asio::make_strand(io)),
        acceptor(strand),
        handler(std::move(h)),
        pause_timer(strand),
        drained(strand) {}

  asio::io_context& io;
  Strand strand;  // everything below but `handler` lives on it
  tcp::acceptor acceptor;
  Handler handler;
  domain::SocketAddress local;
  // Weak references, so the table never keeps a connection alive; connection_done removes the
  // entry once its serving task has ended.
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConnection>> connections;
  std::uint64_t next_id = 0;
  bool stopping = false;
  bool trigger_done = false;
  asio::steady_timer pause_timer;  // the pause after an accept failure
  asio::steady_timer drained;  // cancelled when a connection or the trigger task ends while stopping
  asio::cancellation_signal trigger_cancel;

  void begin_shutdown() {
    // Idempotent. Closing the acceptor ends a pending accept, cancelling pause_timer ends an
    // accept-failure wait, and each live connection is asked to drain. Cancelling drained wakes
    // accept_loop in case it already waits.
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    pause_timer.cancel();
    for (auto& [id, weak] : connections) {
      if (auto conn = weak.lock()) conn->request_drain();
    }
    drained.cancel();
  }

  void connection_done(std::uint64_t id) {
    connections.erase(id);
    // Cancelling drained makes the waiting accept_loop recheck whether the table is empty; before
    // shutdown nothing waits on it.
    if (stopping) drained.cancel();
  }

  void trigger_finished() {
    trigger_done = true;
    drained.cancel();
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl);
  static asio::awaitable<void> wait_for_trigger(std::shared_ptr<Impl> impl,
                                                asio::awaitable<void> trigger);
};

namespace http_server_local {
namespace {

// Reads until the bytes tell HTTP/2's preface from an HTTP/1 request, then hands the connection
// to that protocol.
asio::awaitable<void> serve_connection(std::shared_ptr<ServerConnection> conn) {
  std::string received;
  std::array<char, 4096> chunk;
  // Stops early at the first byte that differs from the preface, so an HTTP/1 request such as "GET
  // ..." is told apart after its first read.
  while (received.size() < kHttp2Preface.size()) {
    if (conn->draining) co_return;
    // Idle only while nothing has arrived: a drain cancels the read of a silent connection, but
    // not of one part-way through its first bytes.
    conn->idle = received.empty();
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), use_tuple);
    conn->idle = false;
    if (ec) co_return;  // gone before its first request, or closed as idle while draining
    received.append(chunk.data(), n);
    const std::size_t common = std::min(received.size(), kHttp2Preface.size());
    if (std::string_view(received).substr(0, common) != kHttp2Preface.substr(0, common)) break;
  }
  // The bytes already read are handed on, so the protocol loop parses them before reading the
  // socket again.
  if (received.starts_with(kHttp2Preface)) {
    co_await detail::serve_http2(conn, std::move(received));
  } else {
    co_await detail::serve_http1(conn, std::move(received));
  }
  // Whichever protocol served the connection, the socket is shut down and closed here, and any
  // errors are ignored.
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

}  // namespace
}  // namespace http_server_local

asio::awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<Impl> impl) {
  while (!impl->stopping) {
    // A fresh strand for each connection: the accepted socket is bound to it, so all of that
    // connection's work runs in series there.
    Strand conn_strand = asio::make_strand(impl->io);
    auto [ec, accepted] =
        co_await impl->acceptor.async_accept(conn_strand, http_server_local::use_tuple);
    // Checked before ec, because the shutdown closes the acceptor, which fails the pending accept;
    // that failure must end the loop rather than be retried.
    if (impl->stopping) break;
    if (ec) {
      if (http_server_local::is_connection_error(ec) || ec == asio::error::operation_aborted)
        continue;
      logging::error(http_server_local::kLogTarget, "accept error: " + ec.message());
      impl->pause_timer.expires_after(http_server_local::kAcceptPause);
      auto [pause_ec] = co_await impl->pause_timer.async_wait(http_server_local::use_tuple);
      (void)pause_ec;  // cancelled by the shutdown
      continue;
    }
    tcp::socket socket(std::move(accepted));
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);  // no delayed-ACK stalls on small writes
    auto peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // already gone
    const std::uint64_t id = impl->next_id++;
    auto conn = std::make_shared<ServerConnection>(conn_strand, std::move(socket),
                                                   http_server_local::to_socket_address(peer),
                                                   impl->handler, impl);
    impl->connections.emplace(id, conn);
    // The completion handler runs on the connection's strand, so it posts connection_done to the
    // server strand. Its copy of impl keeps Impl alive until the connection has reported its end.
    asio::co_spawn(conn_strand, http_server_local::serve_connection(std::move(conn)),
                   [impl, id](std::exception_ptr failure) {
                     logging::log_if_failed("http.connection")(failure);
                     asio::post(impl->strand, [impl, id] { impl->connection_done(id); });
                   });
  }
  // Each cancel of drained ends one wait, so the table is rechecked and the timer is re-armed to
  // never expire by itself.
  while (!impl->connections.empty()) {
    impl->drained.expires_at(asio::steady_timer::time_point::max());
    auto [wait_ec] = co_await impl->drained.async_wait(http_server_local::use_tuple);
    (void)wait_ec;  // cancelled on every change
  }
  // The trigger may borrow the caller's objects: it has ended before serving returns.
  impl->trigger_cancel.emit(asio::cancellation_type::terminal);
  // The trigger task's completion handler sets trigger_done, whether the trigger ended by this
  // cancellation or on its own.
  while (!impl->trigger_done) {
    impl->drained.expires_at(asio::steady_timer::time_point::max());
    auto [wait_ec] = co_await impl->drained.async_wait(http_server_local::use_tuple);
    (void)wait_ec;
  }
}

asio::awaitable<void> HttpServer::Impl::wait_for_trigger(std::shared_ptr<Impl> impl,
                                                         asio::awaitable<void> trigger) {
  co_await std::move(trigger);
  auto state = co_await asio::this_coro::cancellation_state;
  // A terminal cancellation comes only from accept_loop once serving is ending, so begin_shutdown
  // is skipped then.
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  impl->begin_shutdown();
}

// Runs on the connection's strand, and only the first call acts. It hands off to the protocol's
// on_drain hook if one is set; otherwise, if the connection is idle, it cancels the pending read.
// A busy connection sees draining at its loop's next check.
void detail::ServerConnection::request_drain() {
  asio::post(strand, [self = shared_from_this()] {
    if (self->draining) return;
    self->draining = true;
    if (self->on_drain) {
      self->on_drain();
    } else if (self->idle) {
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    }
  });
}

std::expected<HttpServer, BindFailure> HttpServer::bind(const asio::any_io_executor& executor,
                                                        const domain::SocketAddress& addr,
                                                        Handler handler) {
  asio::io_context* io = http_server_local::io_context_of(executor);
  if (!io) return std::unexpected(BindFailure{"the executor does not belong to an io_context"});
  auto impl = std::make_shared<Impl>(*io, std::move(handler));
  const tcp::endpoint endpoint = http_server_local::to_endpoint(addr);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind the port while earlier connections on it still linger in
  // TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(BindFailure{ec.message()});
  // Read back after binding, so a requested port of 0 reports the port the system chose.
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(BindFailure{ec.message()});
  impl->local = http_server_local::to_socket_address(local);
  return HttpServer(std::move(impl));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

domain::SocketAddress HttpServer::local_address() const { return impl_->local; }

app::Awaitable<void> HttpServer::serve(app::Awaitable<void> shutdown_trigger) {
  // This copy keeps Impl alive for the whole serve, even if the HttpServer is moved or destroyed
  // meanwhile.
  auto impl = impl_;
  // The trigger task is bound to trigger_cancel so that accept_loop can cancel it; its handler
  // posts trigger_finished to the strand.
  asio::co_spawn(impl->strand, Impl::wait_for_trigger(impl, std::move(shutdown_trigger)),
                 asio::bind_cancellation_slot(
                     impl->trigger_cancel.slot(), [impl](std::exception_ptr failure) {
                       logging::log_if_failed("kestro_server")(failure);
                       asio::post(impl->strand, [impl] { impl->trigger_finished(); });
                     }));
  co_await asio::co_spawn(impl->strand, Impl::accept_loop(impl), asio::use_awaitable);
}

void HttpServer::shutdown() {
  // Posted because Impl state is touched only on its strand; calling again after the shutdown has
  // begun changes nothing.
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

}  // namespace kestro::api
