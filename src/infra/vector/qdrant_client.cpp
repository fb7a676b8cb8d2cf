/*
 * Makes the vector server's unary gRPC calls awaitable. Each public method checks or encodes its
 * request with qdrant_codec and pairs it with a stub's PrepareAsync method. It then awaits
 * async_unary, which starts the call on the completion queue of the shared Impl. Impl's poller
 * thread drains that queue and calls finished() on each call. finished() reads retry-after for
 * failures and posts delivery to the awaiting handler's executor. Every call holds a shared_ptr to
 * Impl, so the queue, stubs and poller survive until the last call has been delivered. A non-OK
 * status becomes QdrantError::status with its code, message and retry-after.
 */
#include "infra/vector/qdrant_client.hpp"

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include "infra/vector/qdrant.grpc.pb.h"
#include "infra/vector/qdrant_codec.hpp"
#include "infra/vector/qdrant_url.hpp"

namespace kestro::infra {

namespace asio = boost::asio;

namespace qdrant_client_local {
namespace {

// What the completion queue hands back for each call.
struct CallTag {
  // Called on the poller thread once for each tag that Next returns.
  virtual void finished() noexcept = 0;

 protected:
  // Protected and non-virtual: no one deletes a tag through CallTag; each UnaryCall takes itself
  // back as its own type.
  ~CallTag() = default;
};

// What the awaiting coroutine receives. `response` is read only when `status` is OK, and
// `retry_after_secs` is set only on failure.
template <typename Response>
struct Reply {
  grpc::Status status;
  Response response;
  std::optional<std::uint64_t> retry_after_secs;
};

// A stub's PrepareAsync<Method> with its request, ready to be started on a context and queue.
template <typename Stub, typename Request, typename Response>
struct PreparedCall {
  using ResponseType = Response;
  using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> (Stub::*)(
      grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

  // Borrowed from Impl and valid while Impl lives, which the call's owner_ ensures.
  Stub* stub;
  Method method;
  Request request;

  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> operator()(
      grpc::ClientContext* context, grpc::CompletionQueue* queue) const {
    // PrepareAsync only creates the reader; the call goes out when StartCall runs.
    return (stub->*method)(context, request, queue);
  }
};

template <typename Stub, typename Request, typename Response>
PreparedCall<Stub, Request, Response> prepare(
    Stub* stub,
    std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> (Stub::*method)(
        grpc::ClientContext*, const Request&, grpc::CompletionQueue*),
    Request request) {
  return {stub, method, std::move(request)};
}

// Maps by numeric value: codes 0 to Unauthenticated keep their number, and negative or larger ones
// become Unknown.
GrpcCode to_code(grpc::StatusCode code) {
  const auto n = static_cast<int>(code);
  if (n < 0 || n > static_cast<int>(GrpcCode::Unauthenticated)) return GrpcCode::Unknown;
  return static_cast<GrpcCode>(n);
}

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // Nineteen digits at most: 10^19 - 1 fits in uint64, so the loop cannot overflow. Text such as "
  // 3" or "1.5" gives nullopt.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The server's "retry-after" (whole seconds), from the trailers or, failing that, the headers.
std::optional<std::uint64_t> read_retry_after(const grpc::ClientContext& context) {
  // The first place holding the key decides: if the trailer's value does not parse, the result is
  // nullopt and the headers are not consulted.
  for (const auto* metadata :
       {&context.GetServerTrailingMetadata(), &context.GetServerInitialMetadata()}) {
    auto it = metadata->find("retry-after");
    if (it != metadata->end()) return parse_seconds(std::string_view(it->second.data(), it->second.size()));
  }
  return std::nullopt;
}

template <typename Response>
QdrantError to_error(const Reply<Response>& reply) {
  return QdrantError::status(to_code(reply.status.error_code()), reply.status.error_message(),
                             reply.retry_after_secs);
}

}  // namespace
}  // namespace qdrant_client_local

// All gRPC state: the three stubs share one channel, and every call shares one completion queue
// and its poller thread.
struct QdrantClient::Impl {
  QdrantClientOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<qdrant::Collections::Stub> collections;
  std::unique_ptr<qdrant::Points::Stub> points;
  std::unique_ptr<qdrant::Qdrant::Stub> service;
  grpc::CompletionQueue queue;
  std::thread poller;

  Impl(QdrantClientOptions opts, std::shared_ptr<grpc::Channel> ch)
      : options(opts),
        channel(std::move(ch)),
        collections(qdrant::Collections::NewStub(channel)),
        points(qdrant::Points::NewStub(channel)),
        service(qdrant::Qdrant::NewStub(channel)) {
    // Started last, in the body, so poll() only sees fully built members.
    poller = std::thread([this] { poll(); });
  }

  // Runs when the last call in flight has been delivered, so the queue is empty by now.
  ~Impl() {
    // After Shutdown, Next drains what is left and then returns false, which ends the poll loop.
    queue.Shutdown();
    // The last owner can be released on the poller thread itself, where join would wait on itself.
    if (poller.get_id() == std::this_thread::get_id()) {
      poller.detach();  // cannot join ourselves; poll() returns right after this
    } else {
      poller.join();
    }
  }

  void poll() noexcept {
    void* tag = nullptr;
    bool ok = false;
    // A unary Finish always comes back with ok = true; the outcome is in the call's status.
    while (queue.Next(&tag, &ok)) static_cast<qdrant_client_local::CallTag*>(tag)->finished();
  }
};

namespace qdrant_client_local {
namespace {

// One call in flight. Owned by the completion queue from Finish until finished(), then by the
// function posted to the caller's executor, which resumes the caller.
template <typename Response, typename Handler>
class UnaryCall final : public CallTag {
 public:
  template <typename Prepared>
  static void start(std::shared_ptr<QdrantClient::Impl> owner, Handler handler,
                    const Prepared& prepared) {
    // Held in a unique_ptr until the queue takes it, so a throw during setup frees the call.
    auto call = std::unique_ptr<UnaryCall>(new UnaryCall(std::move(owner), std::move(handler)));
    // The deadline is absolute; when it passes, the call completes normally with status
    // DEADLINE_EXCEEDED.
    call->context_.set_deadline(std::chrono::system_clock::now() +
                                call->owner_->options.request_timeout);
    // use_awaitable's handler carries the awaiting operation's slot. A cancellation there calls
    // TryCancel, and the call then completes with CANCELLED through the usual path.
    auto slot = asio::get_associated_cancellation_slot(call->handler_);
    if (slot.is_connected()) {
      // TryCancel is thread-safe; the context lives until the slot is cleared in deliver().
      grpc::ClientContext* context = &call->context_;
      slot.assign([context](asio::cancellation_type) { context->TryCancel(); });
    }
    call->reader_ = prepared(&call->context_, &call->owner_->queue);
    call->reader_->StartCall();
    // Released only after StartCall; the raw pointer becomes Finish's tag, and finished() takes
    // ownership back.
    UnaryCall* in_queue = call.release();
    in_queue->reader_->Finish(&in_queue->reply_.response, &in_queue->reply_.status, in_queue);
  }

  // On the completion-queue thread: hand over to the caller's executor; never resume here.
  void finished() noexcept override {
    std::unique_ptr<UnaryCall> self(this);
    // Successful replies leave retry_after_secs empty.
    if (!reply_.status.ok()) reply_.retry_after_secs = read_retry_after(context_);
    auto work = work_;
    // Posted rather than invoked, so the poller thread returns to draining the queue and the
    // coroutine resumes on its own executor.
    asio::post(work, [self = std::move(self)]() mutable { deliver(std::move(self)); });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      asio::get_associated_executor(std::declval<Handler&>()),
      asio::execution::outstanding_work.tracked))>;

  // work_ is built from handler_, which is declared and therefore initialized before it.
  UnaryCall(std::shared_ptr<QdrantClient::Impl> owner, Handler handler)
      : owner_(std::move(owner)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // On the caller's executor.
  static void deliver(std::unique_ptr<UnaryCall> self) {
    // Clearing the slot drops the lambda that points at context_ before context_ is destroyed.
    auto slot = asio::get_associated_cancellation_slot(self->handler_);
    if (slot.is_connected()) slot.clear();
    // The handler and reply are moved out first because self.reset() destroys the object that
    // holds them.
    Handler handler = std::move(self->handler_);
    Reply<Response> reply = std::move(self->reply_);
    // This can drop the last Impl reference, so Impl's destructor may run here, on the caller's
    // thread.
    self.reset();  // the call's gRPC state goes before the caller runs on
    std::move(handler)(std::move(reply));
  }

  // First member: destroyed last, after the context and reader that live on its queue.
  std::shared_ptr<QdrantClient::Impl> owner_;
  Handler handler_;
  // Keeps the caller's execution context from running out of work while the call is out.
  WorkExecutor work_;
  grpc::ClientContext context_;
  Reply<Response> reply_;
  // Declared last and destroyed first, before the context it was created on.
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader_;
};

template <typename Prepared>
auto async_unary(std::shared_ptr<QdrantClient::Impl> owner, Prepared prepared) {
  using Response = typename Prepared::ResponseType;
  // The initiation lambda runs when the result is co_awaited, and Reply<Response> becomes the
  // co_await's value.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply<Response>)>(
      [](auto handler, std::shared_ptr<QdrantClient::Impl> owner, Prepared prepared) {
        UnaryCall<Response, decltype(handler)>::start(std::move(owner), std::move(handler),
                                                      prepared);
      },
      asio::use_awaitable, std::move(owner), std::move(prepared));
}

}  // namespace
}  // namespace qdrant_client_local

auto QdrantClient::create(std::string_view url, QdrantClientOptions options)
    -> std::expected<std::shared_ptr<QdrantClient>, std::string> {
  // The parser's message is returned as it stands.
  auto endpoint = parse_qdrant_url(url);
  if (!endpoint) return std::unexpected(endpoint.error());

  grpc::ChannelArguments args;
  // Also the floor of each connection attempt's deadline.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(options.connect_timeout.count()));
  // A server that comes back is found within a few seconds, not after minutes of backoff.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(options.connect_timeout.count()));
  // TLS uses default options, with no client certificate.
  auto credentials = endpoint->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                   : grpc::InsecureChannelCredentials();
  // Creating the channel does not connect; the first call does.
  auto channel = grpc::CreateCustomChannel(endpoint->target(), credentials, args);
  // Built with new because the constructor is private to make_shared.
  return std::shared_ptr<QdrantClient>(
      new QdrantClient(std::make_shared<Impl>(options, std::move(channel))));
}

QdrantClient::QdrantClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QdrantClient::~QdrantClient() = default;

auto QdrantClient::get_collection(std::string collection_name)
    -> app::Awaitable<Result<QdrantCollectionInfo>> {
  // A bad name fails here before anything is sent; create_collection, upsert_points and
  // delete_points get the same effect from their encode step.
  if (auto ok = qdrant_codec::check_collection_name(collection_name); !ok) {
    co_return std::unexpected(ok.error());
  }
  qdrant::GetCollectionInfoRequest request;
  request.set_collection_name(std::move(collection_name));
  auto call = qdrant_client_local::prepare(
      impl_->collections.get(), &qdrant::Collections::Stub::PrepareAsyncGet, std::move(request));
  // Suspends until deliver() resumes this coroutine on its own executor.
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  // An OK reply can still fail to decode.
  co_return qdrant_codec::decode_collection_info(reply.response);
}

auto QdrantClient::create_collection(std::string collection_name, QdrantVectorParams vectors)
    -> app::Awaitable<Result<void>> {
  auto request = qdrant_codec::encode_create(collection_name, vectors);
  if (!request) co_return std::unexpected(request.error());
  auto call = qdrant_client_local::prepare(impl_->collections.get(),
                                           &qdrant::Collections::Stub::PrepareAsyncCreate,
                                           std::move(*request));
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  co_return Result<void>{};
}

auto QdrantClient::collection_exists(std::string collection_name)
    -> app::Awaitable<Result<bool>> {
  if (auto ok = qdrant_codec::check_collection_name(collection_name); !ok) {
    co_return std::unexpected(ok.error());
  }
  qdrant::CollectionExistsRequest request;
  request.set_collection_name(std::move(collection_name));
  auto call = qdrant_client_local::prepare(impl_->collections.get(),
                                           &qdrant::Collections::Stub::PrepareAsyncCollectionExists,
                                           std::move(request));
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  // false is the default, so it arrives as an absent field or even an absent result.
  co_return reply.response.result().exists();
}

auto QdrantClient::upsert_points(std::string collection_name, std::vector<QdrantPoint> points)
    -> app::Awaitable<Result<void>> {
  auto request = qdrant_codec::encode_upsert(collection_name, points);
  if (!request) co_return std::unexpected(request.error());
  auto call = qdrant_client_local::prepare(
      impl_->points.get(), &qdrant::Points::Stub::PrepareAsyncUpsert, std::move(*request));
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  // An OK status can still report the write as not applied; check_update turns that into an error.
  co_return qdrant_codec::check_update(reply.response);
}

auto QdrantClient::query_points(QdrantQuery query)
    -> app::Awaitable<Result<std::vector<QdrantScoredPoint>>> {
  auto request = qdrant_codec::encode_query(query);
  if (!request) co_return std::unexpected(request.error());
  auto call = qdrant_client_local::prepare(
      impl_->points.get(), &qdrant::Points::Stub::PrepareAsyncQuery, std::move(*request));
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  co_return qdrant_codec::decode_query(reply.response);
}

auto QdrantClient::delete_points(std::string collection_name, QdrantFilter filter)
    -> app::Awaitable<Result<void>> {
  auto request = qdrant_codec::encode_delete(collection_name, filter);
  if (!request) co_return std::unexpected(request.error());
  auto call = qdrant_client_local::prepare(
      impl_->points.get(), &qdrant::Points::Stub::PrepareAsyncDelete, std::move(*request));
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  co_return qdrant_codec::check_update(reply.response);
}

auto QdrantClient::health_check() -> app::Awaitable<Result<QdrantHealth>> {
  // An empty request with nothing to check, so the call goes out at once.
  auto call = qdrant_client_local::prepare(impl_->service.get(),
                                           &qdrant::Qdrant::Stub::PrepareAsyncHealthCheck,
                                           qdrant::HealthCheckRequest{});
  auto reply = co_await qdrant_client_local::async_unary(impl_, std::move(call));
  if (!reply.status.ok()) co_return std::unexpected(qdrant_client_local::to_error(reply));
  co_return qdrant_codec::decode_health(reply.response);
}

}  // namespace kestro::infra
