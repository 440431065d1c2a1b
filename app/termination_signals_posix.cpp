/*
 * Turns a signal into an ordinary event: the handler writes one byte to a socket pair, the
 * notifier on the other end wakes the event loop, and its slot, free of a handler's limits, quits
 * the application.
 */
#include "app/termination_signals.h"

#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

namespace corvala {
namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte to the UI thread's notifier.
extern "C" void on_termination_signal(int) {
  const char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
}

}  // namespace

void quit_main_loop_on_termination_signals() {
  if (signal_pipe[0] != -1) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char byte = 0;
    (void)!read(signal_pipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  // The handlers go in last, when the pair they write to exists; if socketpair fails, the signals
  // keep their previous behaviour.
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal_number, &action, nullptr);
}

}  // namespace corvala
