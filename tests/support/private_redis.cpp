#include "support/private_redis.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

extern char** environ;

namespace kestro::testing_support {

namespace {

// Binds 127.0.0.1:`port` (0: any) and closes again; the port bound, or 0 when it is taken.
std::uint16_t bind_once(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// Claims `port` for this process until it ends, with a lock on a file named after it in a
// directory all test programs share. Without it, two programs that probe the same free port a
// moment apart both hand it out, and the second server to bind it fails to start. The lock goes
// with the process, however it ends; each port is handed out once per process.
bool claim(std::uint16_t port) {
  static const std::string dir = [] {
    const std::string d = "/tmp/kestro-test-ports";
    ::mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // nowhere to record claims: the probe alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: it holds the lock
}

}  // namespace

// Drawn below the kernel's range for outgoing connections: a port of that range handed out now
// can become the local end of some other connection before its listener binds it.
std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned high = 0;
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  if (low > 12000) {
    static std::mutex mutex;
    static std::mt19937 draw{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::uint16_t candidate = 0;
      {
        const std::lock_guard lock(mutex);
        candidate = static_cast<std::uint16_t>(10000 + draw() % (low - 10000));
      }
      if (claim(candidate) && bind_once(candidate) != 0) return candidate;
    }
  }
  const std::uint16_t any = bind_once(0);
  if (any == 0) throw std::runtime_error("free_port: bind failed");
  return any;
}

PrivateRedis::PrivateRedis(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
  char tmpl[] = "/tmp/kestro-private-redis.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("PrivateRedis: mkdtemp failed");
  dir_ = tmpl;
  socket_path_ = dir_ + "/redis.sock";
  port_ = free_port();
  start();
}

PrivateRedis::~PrivateRedis() {
  resume();
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivateRedis::start() {
  if (pid_ > 0) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("PrivateRedis: pipe failed");
  std::vector<std::string> args = {"redis-server", "--port",    std::to_string(port_),
                                   "--bind",       "127.0.0.1", "--unixsocket",
                                   socket_path_,   "--save",    "",
                                   "--appendonly", "no",        "--dir",
                                   dir_,           "--logfile", ""};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    pid_ = -1;
    throw std::runtime_error("PrivateRedis: cannot run redis-server");
  }

  // The server says when it listens; read its log up to that line instead of polling.
  std::string log;
  char buf[512];
  while (log.find("Ready to accept connections") == std::string::npos) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) {
      ::close(pipe_fds[0]);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("PrivateRedis: redis-server exited:\n" + log);
    }
    log.append(buf, static_cast<std::size_t>(n));
  }
  // Every listener is bound before that line; keep reading so logging never blocks the server.
  drain_ = std::thread([fd = pipe_fds[0]] {
    char sink[512];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
}

void PrivateRedis::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (drain_.joinable()) drain_.join();
}

void PrivateRedis::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateRedis::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace kestro::testing_support
