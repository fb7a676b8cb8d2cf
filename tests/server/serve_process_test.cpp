// Serve mode as a child process: bind, the listening line, SIGTERM and the clean stop, and a
// bind failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace kestro::server {
namespace {

// A running kestro-server with a clean environment; stdout and stderr are read through pipes.
class ServerProcess {
 public:
  explicit ServerProcess(std::string bind_addr) {
    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      const std::string bind = "KESTRO_BIND_ADDR=" + bind_addr;
      const char* env[] = {"KESTRO_DATABASE_URL=postgres://127.0.0.1:1/x",
                           "KESTRO_REDIS_URL=redis://127.0.0.1:1",
                           "KESTRO_QDRANT_URL=http://127.0.0.1:1",
                           bind.c_str(),
                           nullptr};
      const char* argv[] = {KESTRO_SERVER_BIN, nullptr};
      execve(KESTRO_SERVER_BIN, const_cast<char* const*>(argv), const_cast<char* const*>(env));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads standard output until `text` has appeared (or the process closed it).
  bool wait_for_output(std::string_view text) {
    while (stdout_text_.find(text) == std::string::npos) {
      if (!read_some(out_, stdout_text_)) return false;
    }
    return true;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Waits for the exit and collects the rest of both streams; the exit status, or -1 when a
  // signal ended the process.
  int wait_exit() {
    while (read_some(out_, stdout_text_)) {
    }
    while (read_some(err_, stderr_text_)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& out() const { return stdout_text_; }
  const std::string& err() const { return stderr_text_; }

 private:
  static bool read_some(int fd, std::string& into) {
    std::array<char, 4096> buf;
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    into.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string stdout_text_;
  std::string stderr_text_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ServeProcess, SigtermStopsCleanlyWithExitZero) {
  ServerProcess p("127.0.0.1:0");
  ASSERT_TRUE(p.wait_for_output("kestro-server listening")) << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();

  const auto all = lines(p.out());
  std::vector<std::string> serving;
  for (const auto& line : all) {
    if (line.find(R"("target":"kestro_server")") != std::string::npos) serving.push_back(line);
  }
  ASSERT_GE(serving.size(), 3u) << p.out();
  const auto n = serving.size();
  EXPECT_NE(serving[n - 3].find(R"("message":"kestro-server listening","addr":"127.0.0.1:0")"),
            std::string::npos)
      << serving[n - 3];
  EXPECT_NE(serving[n - 2].find(R"("message":"shutdown signal received")"), std::string::npos);
  EXPECT_NE(serving[n - 1].find(R"("message":"kestro-server stopped cleanly")"),
            std::string::npos);
  EXPECT_EQ(all.back(), serving.back());  // nothing after the clean stop
  EXPECT_EQ(p.err(), "");
}

TEST(ServeProcess, SigintStopsCleanlyToo) {
  ServerProcess p("127.0.0.1:0");
  ASSERT_TRUE(p.wait_for_output("kestro-server listening")) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_NE(p.out().find("kestro-server stopped cleanly"), std::string::npos);
}

TEST(ServeProcess, AddressInUseFailsWithTheBindContext) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listening, so the port is busy
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  ServerProcess p(addr);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err(), "Error: bind " + addr + "\n\nCaused by:\n    Address already in use\n");
  EXPECT_EQ(p.out().find("kestro-server listening"), std::string::npos);
}

}  // namespace
}  // namespace kestro::server
