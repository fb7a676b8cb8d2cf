#pragma once

// Runs the kestro-server executable as a child process with exactly the given environment (no shell
// in between, so values may hold any character): to completion with run_process, or in the
// background with ServerProcess, which reads its output as it comes.
// A sanitizer report on the child's standard error fails the running test (a sanitized build's
// server would otherwise report to nobody).

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::testing_support {

struct ProcessResult {
  int status = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// `env` holds "NAME=value" entries; nothing else is inherited.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

// A running server. Standard output and error are read through pipes by a thread of its own from
// the start, so a server that logs a lot never blocks on a full pipe. Every wait gives up after a
// generous guard time, so a server that hangs fails the test instead of blocking it. The
// destructor kills a child that is still running.
class ServerProcess {
 public:
  ServerProcess(const std::string& path, const std::vector<std::string>& env,
                const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads standard output until `text` has appeared; false when the output ended first.
  bool wait_for_output(std::string_view text);
  // Stops reading standard output, so the child's pipe fills up as behind a log reader that
  // hangs; standard error is still read. resume_output() reads on again, as do wait_exit() and
  // the destructor.
  void pause_output();
  void resume_output();
  void signal(int sig);
  // Waits for the exit and reads the rest of both streams; the exit status, or -1 when a signal
  // ended the process.
  int wait_exit();

  // What has arrived so far.
  std::string out() const;
  std::string err() const;

 private:
  struct Output;
  void drain();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Output> output_;
  std::thread reader_;
};

// The lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace kestro::testing_support
