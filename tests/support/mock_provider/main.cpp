// kestro-mock-provider [--listen HOST:PORT] [--chunks N] [--chunk-bytes N] [--delay-ms N]
//                      [--threads N] [--fault-file PATH] [--counts-file PATH]
// Serves the mock provider's default answers until SIGINT or SIGTERM; prints its base URL first.
// With --fault-file, the file's first line says how to answer from then on (read again whenever
// it changes): "ok", "stall MS" (the default answer after MS milliseconds), "status CODE" (an
// error answer), or "cut" (the first half of the default answer's pieces, at least one, then the
// connection closed before the end: a stream loses its usage and "[DONE]").
// With --counts-file, the 200 answers given are written to PATH on SIGUSR1 and at exit (the file
// replaced whole), one request target a line after a "#" header line:
//   <target> <plain full> <plain dropped> <streamed full> <streamed dropped>
// "full": every byte written while the client was still there; "dropped": the head written, then
// the client gone before the last byte. Error statuses and cut answers are not counted (a cut
// answer the client left before its cut counts as dropped). Requests are not recorded: this
// binary serves long runs.

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/mock_provider/mock_provider.hpp"

namespace {

using kestro::testing_support::MockAnswer;
using kestro::testing_support::MockProvider;
using kestro::testing_support::RecordedRequest;

int usage() {
  std::cerr << "usage: kestro-mock-provider [--listen HOST:PORT] [--chunks N] [--chunk-bytes N] "
               "[--delay-ms N] [--threads N] [--fault-file PATH] [--counts-file PATH]\n";
  return 2;
}

// Written beside the file and renamed over it, so a reader never sees half of it.
bool write_counts(const std::string& path, const MockProvider& mock) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "# target plain_full plain_dropped streamed_full streamed_dropped\n";
    for (const auto& [target, t] : mock.answers_given()) {
      out << target << ' ' << t.plain.full << ' ' << t.plain.dropped << ' ' << t.streamed.full
          << ' ' << t.streamed.dropped << '\n';
    }
    out.flush();
    if (!out) return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

// The fault named by a file, read again when its modification time changes.
class FaultFile {
 public:
  FaultFile(std::string path, MockProvider::Options options)
      : path_(std::move(path)), options_(std::move(options)) {}

  std::optional<MockAnswer> answer(const RecordedRequest& request) {
    std::string mode;
    long value = 0;
    {
      std::lock_guard lock(mu_);
      reload();
      mode = mode_;
      value = value_;
    }
    if (mode == "stall") {
      auto a = MockProvider::default_answer(options_, request);
      a.head_delay = std::chrono::milliseconds(value);
      return a;
    }
    if (mode == "status") {
      return MockAnswer::json(static_cast<std::uint16_t>(value),
                              R"({"error":{"message":"injected fault","type":"server_error"}})");
    }
    if (mode == "cut") {
      auto a = MockProvider::default_answer(options_, request);
      if (a.pieces.size() > 1) a.framing = MockAnswer::Framing::Chunked;
      // Half of the pieces: a stream's usage and its end never come.
      a.pieces.resize(std::max<std::size_t>(1, a.pieces.size() / 2));
      a.truncated = true;
      return a;
    }
    return std::nullopt;
  }

 private:
  void reload() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      mode_.clear();
      return;
    }
    if (st.st_mtim.tv_sec == seen_.tv_sec && st.st_mtim.tv_nsec == seen_.tv_nsec) return;
    seen_ = st.st_mtim;
    std::ifstream in(path_);
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    mode_.clear();
    value_ = 0;
    words >> mode_ >> value_;
  }

  const std::string path_;
  const MockProvider::Options options_;
  std::mutex mu_;
  timespec seen_{};
  std::string mode_;
  long value_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  MockProvider::Options options;
  std::string fault_file;
  std::string counts_file;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (flag == "--listen") {
        const auto colon = value.rfind(':');
        if (colon == std::string::npos) return usage();
        options.address = value.substr(0, colon);
        options.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
      } else if (flag == "--chunks") {
        options.chunks = std::stoul(value);
      } else if (flag == "--chunk-bytes") {
        options.chunk_bytes = std::stoul(value);
      } else if (flag == "--delay-ms") {
        options.chunk_delay = std::chrono::milliseconds(std::stoul(value));
      } else if (flag == "--threads") {
        options.threads = static_cast<unsigned>(std::stoul(value));
      } else if (flag == "--fault-file") {
        fault_file = value;
      } else if (flag == "--counts-file") {
        counts_file = value;
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  std::shared_ptr<FaultFile> faults;
  if (!fault_file.empty()) {
    faults = std::make_shared<FaultFile>(fault_file, options);
    options.override_default = [faults](const RecordedRequest& r) { return faults->answer(r); };
  }
  options.record_requests = false;
  auto mock = MockProvider::start(options);
  if (!mock) {
    std::cerr << mock.error() << "\n";
    return 1;
  }
  std::cout << (*mock)->base_url() << std::endl;
  const auto dump = [&counts_file, &mock] {
    if (!counts_file.empty() && !write_counts(counts_file, **mock)) {
      std::cerr << "kestro-mock-provider: cannot write " << counts_file << "\n";
    }
  };
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGUSR1) dump();
  (*mock)->stop();
  dump();
  return 0;
}
