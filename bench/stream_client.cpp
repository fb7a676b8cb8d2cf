// The streamed road of gateway_bench.sh: keeps C keep-alive connections busy with one POST each
// (a fresh Idempotency-Key per request when asked) and times, per request, the first body bytes
// of the event stream and its end. wrk only sees whole responses, hence this client.
//
// Usage: stream_client --url http://HOST:PORT/PATH --body-file FILE [--header "name: value"]...
//          [--idempotency-prefix P] [--connections C] [--requests N | --seconds S]
//          [--threads T] [--deadline-ms D] [--tokens-file F] [--ok-ids-file F]
//          [--abandon-percent P] [--errors-file F]
// Prints one line of key=value figures. A request still open at its deadline counts as stalled.
// --tokens-file: one API key a line, used in turn as the bearer of successive requests.
// --ok-ids-file: writes the "request_id" of every answer that succeeded, one a line (the crash
// check of gateway_bench.sh compares them with what the database kept).
// --abandon-percent: that share of requests is abandoned once the first body bytes arrive (the
// connection closed), as a client that gives up mid-answer. Counted apart, not as failures.
// --errors-file: writes one line per answer of status 500 or above, when its head came (Unix
// milliseconds), its status, its error "code" and its "request_id" ("-" when missing), so that the
// fault soak can name each one's cause from the server's log.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each awaited operation ends in a tuple whose first element is its error code instead of
// throwing, so a broken connection or read is counted against one request rather than ending the
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Filled once by main before any connection starts; every connection reads it through the Driver's
// const reference, so it must stay alive until ioc.run() returns.
struct Options {
  std::string host;
  std::string port;
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  std::string idempotency_prefix;
  int connections = 1;
  long requests = 0;  // total; 0 means run for `seconds`
  double seconds = 5;
  int threads = 1;
  // The budget for one request, from the write through the last body read, after which the
  // watchdog closes the socket.
  std::chrono::milliseconds deadline{30'000};
  // Picked by request number modulo the list size, so with three tokens request 4 uses tokens[1].
  std::vector<std::string> tokens;
  std::string ok_ids_file;
  // Compared with the shared request counter modulo 100, so 10 abandons roughly one request in ten
  // and any value of 100 or more abandons every request that gets body bytes.
  int abandon_percent = 0;
  std::string errors_file;
};

// One successful request; first_ms stays -1 when the answer brought no body bytes, and such values
// enter the first-byte percentiles as they are.
struct Sample {
  double first_ms;
  double total_ms;
  long events;
};

// Shared by all connection coroutines, which may run on different threads; each merges its local
// tallies once, under mu, when its loop ends, and main reads them only after every thread has
// joined.
struct Totals {
  std::mutex mu;
  std::vector<Sample> samples;
  long failed = 0;
  long stalled = 0;
  std::string first_failure;
  std::vector<std::string> ok_ids;
  std::vector<std::string> errors;
  // Counts every answer whose head was parsed, including ones that later failed, stalled or were
  // abandoned.
  std::map<int, long> statuses;
  long abandoned = 0;
};

// The value of the first string member `name` of a JSON answer, or empty.
std::string member_of(const std::string& body, std::string_view name) {
  // The pattern allows no space around the colon: with name "code" and body
  // {"code":"rate_limited"}, start lands after "code":" and the value runs to the next quote,
  // giving rate_limited, while "code": "x" is not found and yields empty.
  const std::string member = "\"" + std::string(name) + "\":\"";
  const auto at = body.find(member);
  if (at == std::string::npos) return {};
  const auto start = at + member.size();
  const auto end = body.find('"', start);
  // A value cut off before its closing quote, as when the kept head of a body stops mid-string,
  // yields empty rather than a partial value.
  return end == std::string::npos ? std::string() : body.substr(start, end - start);
}

std::string request_id_of(const std::string& body) { return member_of(body, "request_id"); }

// Wall-clock time, so the errors file can be lined up with the server's log; durations use the
// steady clock instead, which does not jump with the wall clock.
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts event terminators ("\n\n") across read boundaries.
struct EventCounter {
  // The final byte of the previous read, so a "\n" that ends one read and a "\n" that starts the
  // next still make one event.
  char last = 0;
  long events = 0;
  void feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Each newline that follows a newline counts, so "\n\n\n" counts as two events.
      if (data[i] == '\n' && last == '\n') ++events;
      last = data[i];
    }
  }
};

// One instance is shared by every connection; take_turn and request_text touch only atomics and
// read-only options, so coroutines on different strands call them at the same time.
class Driver {
 public:
  Driver(const Options& options, Totals& totals) : options_(options), totals_(totals) {
    // remaining_ is set only in count mode; end_ is computed either way but only read when
    // requests is 0.
    if (options_.requests > 0) remaining_ = options_.requests;
    end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(options_.seconds));
  }

  bool take_turn() {
    // fetch_sub returns the prior value, so with requests=3 turns are granted at 3, 2 and 1 and
    // refused from 0 on, and each later call keeps refusing because the value only falls.
    if (options_.requests > 0) return remaining_.fetch_sub(1) > 0;
    // A request begun just before end_ still runs to completion, so a timed run can outlast
    // seconds by up to one deadline.
    return Clock::now() < end_;
  }

  std::string request_text() {
    std::string text = "POST " + options_.path + " HTTP/1.1\r\nhost: " + options_.host + ":" +
                       options_.port + "\r\ncontent-type: application/json\r\n" +
                       "accept: text/event-stream\r\ncontent-length: " +
                       std::to_string(options_.body.size()) + "\r\n";
    for (const auto& h : options_.headers) text += h + "\r\n";
    // Numbers each request from 0 across all connections; the same number picks the idempotency
    // suffix and the token, so prefix p gives keys p-0, p-1 and so on.
    const long n = counter_.fetch_add(1);
    if (!options_.idempotency_prefix.empty()) {
      text += "idempotency-key: " + options_.idempotency_prefix + "-" + std::to_string(n) + "\r\n";
    }
    if (!options_.tokens.empty()) {
      text += "authorization: Bearer " +
              options_.tokens[static_cast<std::size_t>(n) % options_.tokens.size()] + "\r\n";
    }
    // The blank line ends the head; the body follows as bytes, matching the content-length written
    // above.
    return text + "\r\n" + options_.body;
  }

  // Runs requests on one socket until take_turn refuses, reconnecting only after a closed
  // connection; tallies stay local so no lock is taken per request, and they are merged into
  // Totals once at the end.
  asio::awaitable<void> connection(tcp::endpoint endpoint) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    boost::beast::flat_buffer buffer;
    std::vector<Sample> samples;
    long failed = 0;
    long stalled = 0;
    std::string first_failure;
    std::vector<std::string> ok_ids;
    std::vector<std::string> errors;
    std::map<int, long> statuses;
    long abandoned = 0;
    const bool keep_ids = !options_.ok_ids_file.empty();
    const bool keep_errors = !options_.errors_file.empty();
    // The buffer_body target: each read places at most 16 KiB of body bytes here.
    char chunk[16 * 1024];
    while (take_turn()) {
      // The socket is reopened lazily here after a failed connect, a failure, a stall, an abandon
      // or an answer that did not keep the connection alive.
      if (!socket.is_open()) {
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (ec) {
          ++failed;
          if (first_failure.empty()) first_failure = "connect: " + ec.message();
          // A failed connect still uses up a turn; the fresh socket makes the next turn try to
          // connect again.
          socket = tcp::socket(ex);
          continue;
        }
        socket.set_option(tcp::no_delay(true));
        // Bytes left over from the previous connection must not be parsed as the start of this
        // one's answer.
        buffer.clear();
      }
      // Closing the socket at the deadline ends whatever read is pending.
      bool timed_out = false;
      // Built on the coroutine's strand executor, so its handler never runs at the same time as
      // the coroutine's own steps.
      asio::steady_timer watchdog(ex);
      watchdog.expires_after(options_.deadline);
      // A cancelled wait arrives with an error and returns without touching the socket; closing
      // with an ignored error code keeps close from throwing.
      watchdog.async_wait([&socket, &timed_out](boost::system::error_code ec) {
        if (ec) return;
        timed_out = true;
        boost::system::error_code ignored;
        socket.close(ignored);
      });

      // Taken before the request is built and written, so first_ms and total_ms both include the
      // write.
      const auto start = Clock::now();
      const std::string text = request_text();
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
      // buffer_body hands the body over piece by piece into chunk, so the time of the first body
      // bytes is seen as they arrive rather than after the whole answer.
      http::response_parser<http::buffer_body> parser;
      // Without this a long event stream could fail on the parser's default body limit.
      parser.body_limit(boost::none);
      std::string failure;
      double first_ms = -1;
      EventCounter counter;
      std::string head_of_body;  // kept only for the request id
      // Uses the shared counter after request_text has advanced it, so with 10 percent a counter
      // of 205 gives 5 < 10 and this request is abandoned; other connections' increments may shift
      // which request that is.
      const bool abandon = options_.abandon_percent > 0 &&
                           counter_.load() % 100 < options_.abandon_percent;
      bool gave_up = false;
      std::int64_t error_at = 0;  // when an answer of status 500 or above came, if it is kept
      if (wec) {
        failure = "write: " + wec.message();
      } else if (auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
                 hec) {
        failure = "read header: " + hec.message();
      } else {
        // Counted as soon as the head parses, before the body decides whether the request
        // succeeds.
        ++statuses[parser.get().result_int()];
        // Any status outside 2xx, such as 429, becomes a failure and ends body reading unless it
        // is a kept 5xx.
        if (parser.get().result_int() / 100 != 2) {
          failure = "status " + std::to_string(parser.get().result_int());
        }
        if (keep_errors && parser.get().result_int() >= 500) error_at = unix_ms();
      }
      // A kept error's body is read for its code and request id before the connection closes.
      while ((failure.empty() || error_at != 0) && !parser.is_done()) {
        // Reset on each pass because a read leaves size holding the room it did not use.
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
        // need_buffer only means chunk is full; the loop goes round and hands the parser a fresh
        // chunk.
        if (ec && ec != http::error::need_buffer) {
          if (failure.empty()) failure = "read body: " + ec.message();
          break;
        }
        // A read that leaves 15,884 bytes of room has delivered 16,384 - 15,884 = 500 bytes.
        const std::size_t got = sizeof chunk - parser.get().body().size;
        // Set only on the first read that delivered body bytes, since a read can consume framing
        // alone and deliver none.
        if (got > 0 && first_ms < 0) first_ms = ms_since(start);
        counter.feed(chunk, got);
        // Abandons only a healthy answer that has delivered bytes and has more to come; a body
        // finished in its first read counts as a success.
        if (abandon && failure.empty() && got > 0 && !parser.is_done()) {
          gave_up = true;
          break;
        }
        // Appending stops once 4,096 bytes are held, but the last chunk is appended whole, so the
        // head may reach 4,095 plus 16,384 bytes; a request id later than that is not found.
        if ((keep_ids || error_at != 0) && head_of_body.size() < 4096) {
          head_of_body.append(chunk, got);
        }
      }
      // Cancelled before timed_out is read; if the timer already fired, its handler has set
      // timed_out.
      watchdog.cancel();
      if (error_at != 0) {
        const std::string code = member_of(head_of_body, "code");
        const std::string id = request_id_of(head_of_body);
        errors.push_back(std::to_string(error_at) + " " +
                         std::to_string(parser.get().result_int()) + " " +
                         (code.empty() ? "-" : code) + " " + (id.empty() ? "-" : id));
      }
      // Abandonment wins over a stall and a stall over a failure, so a request the watchdog ended
      // counts only as stalled even though its read also failed.
      if (gave_up) {
        ++abandoned;
      } else if (timed_out) {
        ++stalled;
      } else if (!failure.empty()) {
        ++failed;
        if (first_failure.empty()) first_failure = failure;
      } else {
        samples.push_back({first_ms, ms_since(start), counter.events});
        if (keep_ids) {
          if (auto id = request_id_of(head_of_body); !id.empty()) ok_ids.push_back(std::move(id));
        }
      }
      // None of these leaves the connection reusable, since the answer may be half read; the fresh
      // socket makes the next turn reconnect.
      if (gave_up || timed_out || !failure.empty() || !parser.get().keep_alive()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        socket = tcp::socket(ex);
      }
    }
    // first_failure is the one from whichever connection merged first, not necessarily the
    // earliest in time.
    std::lock_guard lock(totals_.mu);
    totals_.samples.insert(totals_.samples.end(), samples.begin(), samples.end());
    totals_.failed += failed;
    totals_.stalled += stalled;
    if (totals_.first_failure.empty()) totals_.first_failure = first_failure;
    totals_.ok_ids.insert(totals_.ok_ids.end(), ok_ids.begin(), ok_ids.end());
    totals_.errors.insert(totals_.errors.end(), errors.begin(), errors.end());
    for (const auto& [status, n] : statuses) totals_.statuses[status] += n;
    totals_.abandoned += abandoned;
  }

 private:
  const Options& options_;
  Totals& totals_;
  std::atomic<long> remaining_{0};
  std::atomic<long> counter_{0};
  Clock::time_point end_;
};

// Rounds p·(n-1) to the nearest index on a sorted copy: with 200 values p=0.99 gives 197.01+0.5,
// index 197, and p=1.0 gives the maximum; an empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

bool parse_url(const std::string& url, Options& options) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  const auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  options.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  options.host = authority.substr(0, colon);
  options.port = authority.substr(colon + 1);
  return true;
}

int usage() {
  std::cerr << "usage: stream_client --url http://HOST:PORT/PATH --body-file FILE "
               "[--header 'name: value']... [--idempotency-prefix P] [--connections C] "
               "[--requests N | --seconds S] [--threads T] [--deadline-ms D] [--tokens-file F] "
               "[--ok-ids-file F] [--abandon-percent P] [--errors-file F]\n";
  // Returns 2 so main can pass it straight back as the exit status.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string url;
  std::string body_file;
  // Flags come in pairs; a trailing flag without a value ends the loop and is rejected by the
  // argument count check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--url") url = value;
    else if (flag == "--body-file") body_file = value;
    else if (flag == "--header") options.headers.push_back(value);
    else if (flag == "--idempotency-prefix") options.idempotency_prefix = value;
    else if (flag == "--connections") options.connections = std::stoi(value);
    else if (flag == "--requests") options.requests = std::stol(value);
    else if (flag == "--seconds") options.seconds = std::stod(value);
    else if (flag == "--threads") options.threads = std::stoi(value);
    else if (flag == "--deadline-ms") options.deadline = std::chrono::milliseconds(std::stol(value));
    else if (flag == "--tokens-file") {
      std::ifstream tokens(value);
      for (std::string line; std::getline(tokens, line);) {
        if (!line.empty()) options.tokens.push_back(line);
      }
      // A tokens file with no non-empty line is rejected as a usage error.
      if (options.tokens.empty()) return usage();
    } else if (flag == "--ok-ids-file") options.ok_ids_file = value;
    else if (flag == "--abandon-percent") options.abandon_percent = std::stoi(value);
    else if (flag == "--errors-file") options.errors_file = value;
    else return usage();
  }
  // An even argc means an odd number of arguments after the program name, that is, a flag without
  // its value.
  if (argc % 2 == 0 || url.empty() || body_file.empty() || !parse_url(url, options)) return usage();
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  options.body = body.str();

  asio::io_context ioc(options.threads);
  tcp::resolver resolver(ioc);
  // Only the first resolved address is used by every connection.
  const auto endpoint = resolver.resolve(options.host, options.port).begin()->endpoint();
  Totals totals;
  Driver driver(options, totals);
  const auto start = Clock::now();
  // Each connection gets its own strand, so its coroutine and watchdog are serialized while
  // different connections spread over the threads.
  for (int c = 0; c < options.connections; ++c) {
    asio::co_spawn(asio::make_strand(ioc), driver.connection(endpoint), asio::detached);
  }
  std::vector<std::thread> threads;
  // The main thread is one of the T threads, so only T-1 more are started.
  for (int t = 1; t < options.threads; ++t) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // Spans from the first spawn to the last connection's end, so rps divides only successful
  // requests by time that includes failed and stalled ones.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> first;
  std::vector<double> total;
  long events = 0;
  for (const auto& s : totals.samples) {
    first.push_back(s.first_ms);
    total.push_back(s.total_ms);
    events += s.events;
  }
  const auto done = static_cast<double>(totals.samples.size());
  std::printf(
      "ok=%zu failed=%ld stalled=%ld rps=%.1f first_p50_ms=%.3f first_p99_ms=%.3f "
      "total_p50_ms=%.3f total_p99_ms=%.3f total_max_ms=%.3f events_per_request=%.1f\n",
      totals.samples.size(), totals.failed, totals.stalled, done / seconds,
      percentile(first, 0.5), percentile(first, 0.99), percentile(total, 0.5),
      percentile(total, 0.99), percentile(total, 1.0), done > 0 ? events / done : 0.0);
  // Ascending by status, since the map is ordered, giving for example 200:950,503:12.
  std::string statuses;
  for (const auto& [status, n] : totals.statuses) {
    statuses += (statuses.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  std::printf("statuses=%s abandoned=%ld\n", statuses.empty() ? "-" : statuses.c_str(),
              totals.abandoned);
  if (!totals.first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", totals.first_failure.c_str());
  if (!options.ok_ids_file.empty()) {
    std::ofstream ids(options.ok_ids_file);
    for (const auto& id : totals.ok_ids) ids << id << '\n';
  }
  if (!options.errors_file.empty()) {
    std::ofstream errors(options.errors_file);
    for (const auto& line : totals.errors) errors << line << '\n';
  }
  // Abandoned requests do not affect the exit status; any failure or stall makes it 1.
  return totals.failed + totals.stalled == 0 ? 0 : 1;
}
