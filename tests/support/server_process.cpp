#include "support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

enum class Read { Data, End, Hung };

// Appends what `fd` has; End at the end of the stream, Hung when nothing came within the guard.
Read read_some(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kGuardMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Read::Hung;
  if (ready < 0) return Read::End;
  std::array<char, 4096> buf;
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n <= 0) return Read::End;
  into.append(buf.data(), static_cast<std::size_t>(n));
  return Read::Data;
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
  return result;
}

ServerProcess::ServerProcess(const std::string& path, const std::vector<std::string>& env) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("ServerProcess: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_ = spawn(path, {}, env, actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

bool ServerProcess::wait_for_output(std::string_view text) {
  while (out_.find(text) == std::string::npos) {
    if (read_some(out_fd_, out_) != Read::Data) return false;
  }
  return true;
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

int ServerProcess::wait_exit() {
  Read last = Read::Data;
  while (last == Read::Data) last = read_some(out_fd_, out_);
  // Output still open after the guard time: the server hangs, so end it.
  if (last == Read::Hung) ::kill(pid_, SIGKILL);
  while (read_some(err_fd_, err_) == Read::Data) {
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
