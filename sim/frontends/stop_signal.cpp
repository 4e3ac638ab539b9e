#include "frontends/stop_signal.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace boardsim {
namespace {

volatile std::sig_atomic_t g_stop_requested = 0;
std::atomic<const char*> g_temporary[kMaxTemporaryFiles];

extern "C" void on_stop_signal(int sig) {
  if (!g_stop_requested) {
    g_stop_requested = 1;
    return;
  }
  // The second: unlink and sigaction are safe in a handler, and the signal then ends the process
  // as if it had not been caught.
  for (auto& slot : g_temporary)
    if (const char* path = slot.load()) ::unlink(path);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  ::raise(sig);
}

}  // namespace

void catch_stop_signals() {
  g_stop_requested = 0;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR, so it can stop
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return g_stop_requested != 0; }

void remember_temporary_file(const char* path) {
  for (auto& slot : g_temporary) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path)) return;
  }
}

void forget_temporary_file(const char* path) {
  for (auto& slot : g_temporary) {
    const char* mine = path;
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

}  // namespace boardsim
