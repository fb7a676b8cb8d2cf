#pragma once

// Reads shared by concurrent requests that wait for the same thing, never staler than a read of
// their own. While a read under a key is in flight, later requests for that key wait for the
// NEXT read, which starts when the first returns and serves all of them. Every answer therefore
// comes from a read that started after its request arrived, so a change committed before a
// request arrived is always seen by it. Nothing is remembered between reads.
//
//   runtime::SharedNextRead<FindResult> lookups;
//   auto read = [&] { return repo.find_by_prefix(prefix); };
//   FindResult found = co_await lookups.run(prefix, std::move(read));
//
// The read of a group is run by one of its requests (the first that arrived, or the next one
// when that one is gone), with that request's `read`; the others get a copy of its result. A
// read that ends without a result (its request abandoned, an exception) lets its waiters start
// over as if they had just arrived. Safe from any thread: state is kept under one mutex, never
// held across a suspension.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::runtime {

// The type-erased core of SharedNextRead.
class SharedNextReads {
 public:
  using Value = std::shared_ptr<const void>;
  using Read = std::function<boost::asio::awaitable<Value>()>;

  SharedNextReads();
  ~SharedNextReads();
  SharedNextReads(const SharedNextReads&) = delete;
  SharedNextReads& operator=(const SharedNextReads&) = delete;

  // The value of a read that started after this call, run by this caller or shared with others
  // under `key`. Never null unless `read` returned null.
  boost::asio::awaitable<Value> run(std::string key, Read read);

  // Keys with a read in flight.
  std::size_t keys_in_flight() const;
  // Reads started so far, and requests now waiting for a read (tests).
  std::size_t reads_started() const;
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

template <typename Result>
class SharedNextRead {
 public:
  using Read = std::function<boost::asio::awaitable<Result>()>;

  // `read` may borrow the caller's locals: it runs, if at all, while the caller waits here.
  boost::asio::awaitable<Result> run(std::string key, Read read) {
    SharedNextReads::Read erased = [read = std::move(read)] { return erase(read); };
    SharedNextReads::Value value = co_await core_.run(std::move(key), std::move(erased));
    co_return *static_cast<const Result*>(value.get());
  }

  std::size_t keys_in_flight() const { return core_.keys_in_flight(); }
  std::size_t reads_started() const { return core_.reads_started(); }
  std::size_t waiting() const { return core_.waiting(); }

 private:
  static boost::asio::awaitable<SharedNextReads::Value> erase(Read read) {
    Result result = co_await read();
    co_return std::make_shared<const Result>(std::move(result));
  }

  SharedNextReads core_;
};

}  // namespace kestro::runtime
