#include "logging/crash_flush.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "logging/line_writer.hpp"

namespace kestro::logging {
namespace crash_flush_local {
namespace {

// Long enough for an output that is merely slow; a dying process waits no longer.
constexpr auto kCrashWriteLimit = std::chrono::seconds(2);

std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
// Set while this thread writes the queued lines, so a SIGABRT that interrupts it leaves the
// write to finish: the terminate path aborts right after.
thread_local bool t_writing = false;

void write_queued() noexcept {
  const int saved_errno = errno;
  t_writing = true;
  (void)write_queued_at_crash(kCrashWriteLimit);
  t_writing = false;
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  write_queued();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_abort_signal(int) {
  if (t_writing) return;
  write_queued();
  // Die of the signal as before: its default action (with a core dump where enabled). It is
  // blocked until this handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGABRT, &fallback, nullptr);
  ::raise(SIGABRT);
}

}  // namespace
}  // namespace crash_flush_local

void install_crash_flush() {
  using namespace crash_flush_local;
  if (g_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  struct sigaction previous {};
  if (::sigaction(SIGABRT, nullptr, &previous) != 0) return;
  const bool plain = (previous.sa_flags & SA_SIGINFO) == 0;
  if (!plain || previous.sa_handler != SIG_DFL) return;
  struct sigaction handler {};
  handler.sa_handler = on_abort_signal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  ::sigaction(SIGABRT, &handler, nullptr);
}

}  // namespace kestro::logging
