#include "cli/Signals.h"

#include <signal.h>
#include <unistd.h>

#include "platform/sysutils/UnfinishedFiles.h"

namespace {

// Outputs already finished stay. A second signal cannot cut the restore of an
// old content short: the three signals are held back in the thread running
// this, and one taken meanwhile by another thread waits there in
// RemoveUnfinishedFiles until the process ends.
extern "C" void EndOnSignal(int signal) {
  RemoveUnfinishedFiles();
  struct sigaction ending {};
  ending.sa_handler = SIG_DFL;
  sigemptyset(&ending.sa_mask);
  ::sigaction(signal, &ending, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached where a signal is taken as it is raised; a runtime that
  // defers signals (ThreadSanitizer) might return here.
  ::_exit(128 + signal);
}

}  // namespace

void CleanUpOnSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // as nohup left it
    struct sigaction action {};
    action.sa_handler = EndOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int held : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, held);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}
