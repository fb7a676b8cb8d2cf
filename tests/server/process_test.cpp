// The executable's command line and exit report, run as a child process.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "server/startup_error.hpp"

namespace kestro::server {
namespace process_test {
namespace {

// status is the child's exit code, out its standard output and err its standard error.
struct ProcessRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the server binary under `env -i` with the given assignments and arguments.
ProcessRun run_server_binary(const std::string& env, const std::string& args) {
  // mkstemp replaces the XXXXXX and creates the file. Only its path is needed, for the shell's 2>
  // redirection, so the descriptor is closed at once.
  char err_path[] = "/tmp/kestro-proc-errXXXXXX";
  int fd = mkstemp(err_path);
  close(fd);
  // env -i starts from an empty environment, so the binary sees only the given assignments. The
  // arguments pass through the shell unquoted, so "''" becomes one empty argument and "serve
  // extra" becomes two words.
  const std::string cmd = "env -i " + env + " " KESTRO_SERVER_BIN " " + args + " 2>" + err_path;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose returns the wait status, which WEXITSTATUS reduces to the exit code in the return.
  int status = pclose(pipe);
  std::string err;
  if (FILE* f = fopen(err_path, "r")) {
    while (std::size_t n = fread(buf.data(), 1, buf.size(), f)) err.append(buf.data(), n);
    fclose(f);
  }
  unlink(err_path);
  return {WEXITSTATUS(status), out, err};
}

TEST(Process, UnknownSubcommandPrintsUsageAndExits1) {
  struct Case {
    std::string args;
    std::string err;
  };
  // Matching is case-sensitive, so REKEY fails. Only the first unknown word is named, and an empty
  // argument is reported with an empty name.
  const std::vector<Case> cases = {
      {"frob", "uso: kestro-server [rekey]\nsubcomando desconocido: frob\n"},
      {"REKEY", "uso: kestro-server [rekey]\nsubcomando desconocido: REKEY\n"},
      {"serve extra", "uso: kestro-server [rekey]\nsubcomando desconocido: serve\n"},
      {"''", "uso: kestro-server [rekey]\nsubcomando desconocido: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessRun r = run_server_binary("", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Process, ConfigurationErrorIsReportedWithContextAndNothingLogged) {
  ProcessRun r = run_server_binary("KESTRO_REDIS_URL=redis://x KESTRO_QDRANT_URL=http://q", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cargar configuración del proceso\n\nCaused by:\n"
            "    KESTRO_DATABASE_URL requerida (no puede estar ausente)\n");
  EXPECT_EQ(r.out, "");
}

// A single cause is printed indented and unnumbered. With two or more causes they are numbered
// from 0, the most recently added context heads the report, and the original error comes last.
TEST(ExitReport, FormatsTheChain) {
  EXPECT_EQ(format_exit_report(StartupError("FATAL: algo")), "Error: FATAL: algo\n");
  EXPECT_EQ(format_exit_report(StartupError("causa").context("contexto")),
            "Error: contexto\n\nCaused by:\n    causa\n");
  EXPECT_EQ(format_exit_report(StartupError("raiz").context("medio").context("arriba")),
            "Error: arriba\n\nCaused by:\n    0: medio\n    1: raiz\n");
}

}  // namespace
}  // namespace process_test
}  // namespace kestro::server
