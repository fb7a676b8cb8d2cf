#include "support/server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kestro::testing_support {
namespace {

// Long enough for a start with migrations on a loaded machine; only a hung server reaches it.
constexpr int kGuardMillis = 120'000;

std::string temp_path() {
  char path[] = "/tmp/kestro-child-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return path;
}

std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv_owned{path};
  argv_owned.insert(argv_owned.end(), args.begin(), args.end());
  std::vector<std::string> env_owned = env;
  auto argv = c_strings(argv_owned);
  auto envp = c_strings(env_owned);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + " failed");
  return pid;
}

// A sanitized server reports a memory or undefined-behaviour error on its standard error, where
// the test that started it would never look: such a report fails the test.
void expect_no_sanitizer_report(const std::string& err) {
  std::size_t at = std::string::npos;
  for (const std::string_view marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    at = std::min(at, err.find(marker));
  }
  if (at == std::string::npos) return;
  const std::size_t line = err.rfind('\n', at);
  ADD_FAILURE() << "the child process reported:\n"
                << err.substr(line == std::string::npos ? 0 : line + 1);
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  const std::string out_path = temp_path();
  const std::string err_path = temp_path();
  // Output goes to files, not pipes, so a chatty child cannot block on a full pipe.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  const pid_t pid = spawn(path, args, env, actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }

  ProcessResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
  expect_no_sanitizer_report(result.err);
  return result;
}

// Both streams of the child as they arrive, shared with the reading thread.
struct ServerProcess::Output {
  int out_fd = -1;
  int err_fd = -1;
  int wake[2] = {-1, -1};  // written to when the reading thread must look at the flags below
  bool stopping = false;
  bool out_paused = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool out_open = true;
  bool err_open = true;
  std::uint64_t arrivals = 0;  // counts reads and ends, so a wait tells progress from silence

  // Waits until `done()` holds; false when the guard time passed with nothing arriving.
  template <typename Done>
  bool wait(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      const std::uint64_t seen = arrivals;
      if (!changed.wait_for(lock, std::chrono::milliseconds(kGuardMillis),
                            [&] { return arrivals != seen; })) {
        return false;
      }
    }
    return true;
  }
};

ServerProcess::ServerProcess(const std::string& path, const std::vector<std::string>& env,
                             const std::vector<std::string>& args)
    : output_(std::make_unique<Output>()) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(output_->wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("ServerProcess: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_ = spawn(path, args, env, actions);
  ::close(out[1]);
  ::close(err[1]);
  output_->out_fd = out[0];
  output_->err_fd = err[0];
  reader_ = std::thread([this] { drain(); });
}

ServerProcess::~ServerProcess() {
  resume_output();  // the last of the output is read below
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  {
    // The child is gone: read the last it wrote, a sanitizer report among it. The bound is for
    // a child of its own that still holds the pipes.
    std::unique_lock lock(output_->mutex);
    output_->changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return !output_->out_open && !output_->err_open; });
  }
  {
    const std::lock_guard lock(output_->mutex);
    output_->stopping = true;
  }
  [[maybe_unused]] auto ignored = ::write(output_->wake[1], "x", 1);
  reader_.join();
  for (int fd : {output_->out_fd, output_->err_fd, output_->wake[0], output_->wake[1]}) {
    ::close(fd);
  }
  expect_no_sanitizer_report(output_->err);
}

void ServerProcess::drain() {
  Output& o = *output_;
  bool out_open = true;
  bool err_open = true;
  std::array<char, 65536> buf;
  while (out_open || err_open) {
    bool paused = false;
    {
      const std::lock_guard lock(o.mutex);
      if (o.stopping) break;
      paused = o.out_paused;
    }
    std::array<pollfd, 3> fds{{{out_open && !paused ? o.out_fd : -1, POLLIN, 0},
                               {err_open ? o.err_fd : -1, POLLIN, 0},
                               {o.wake[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char nudge[64];
      [[maybe_unused]] auto ignored = ::read(o.wake[0], nudge, sizeof nudge);
      continue;  // the flags changed
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      const std::lock_guard lock(o.mutex);
      ++o.arrivals;
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf.data(), static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
        (i == 0 ? o.out_open : o.err_open) = false;
      }
    }
    o.changed.notify_all();
  }
  const std::lock_guard lock(o.mutex);
  ++o.arrivals;
  o.out_open = false;
  o.err_open = false;
  o.changed.notify_all();
}

std::string ServerProcess::out() const {
  const std::lock_guard lock(output_->mutex);
  return output_->out;
}

std::string ServerProcess::err() const {
  const std::lock_guard lock(output_->mutex);
  return output_->err;
}

bool ServerProcess::wait_for_output(std::string_view text) {
  Output& o = *output_;
  std::unique_lock lock(o.mutex);
  std::size_t from = 0;  // where a match could still begin
  bool found = false;
  o.wait(lock, [&] {
    found = o.out.find(text, from) != std::string::npos;
    from = o.out.size() >= text.size() ? o.out.size() - text.size() + 1 : 0;
    return found || !o.out_open;
  });
  return found;
}

void ServerProcess::pause_output() {
  {
    const std::lock_guard lock(output_->mutex);
    output_->out_paused = true;
  }
  [[maybe_unused]] auto ignored = ::write(output_->wake[1], "p", 1);
}

void ServerProcess::resume_output() {
  {
    const std::lock_guard lock(output_->mutex);
    output_->out_paused = false;
  }
  [[maybe_unused]] auto ignored = ::write(output_->wake[1], "r", 1);
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

int ServerProcess::wait_exit() {
  resume_output();  // a child blocked on a full pipe could not exit
  Output& o = *output_;
  {
    std::unique_lock lock(o.mutex);
    // Output still open after the guard time: the server hangs, so end it.
    if (!o.wait(lock, [&] { return !o.out_open; })) ::kill(pid_, SIGKILL);
    o.wait(lock, [&] { return !o.err_open; });
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kestro::testing_support
