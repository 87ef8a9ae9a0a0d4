#include "platform/sysutils/UnfinishedFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The hidden files of the saves under way: a fixed set of lock-free slots,
// which a signal handler may read.
std::atomic<const char*> gUnfinished[kMaxSavesInFlight];
static_assert(std::atomic<const char*>::is_always_lock_free);

std::atomic<const KeptCopy*> gKeptCopies[kMaxSavesInFlight];
static_assert(std::atomic<const KeptCopy*>::is_always_lock_free);

std::atomic<int> gOpenGates{0};
std::atomic<bool> gEnding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// The gates this thread holds. A thread in a gate has the signals blocked, so
// its handler never runs there; but a runtime that defers signals (as
// ThreadSanitizer does) may deliver one that came just before the gate while
// the gate is held, and the handler must not wait for its own thread.
thread_local int tGatesHeld = 0;

}  // namespace

int RegisterUnfinished(const char* name) {
  for (std::atomic<const char*>& slot : gUnfinished) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, name)) return static_cast<int>(&slot - gUnfinished);
  }
  return -1;
}

void UnregisterUnfinished(int slot) {
  if (slot >= 0) gUnfinished[slot].store(nullptr);
}

int RegisterKeptCopy(const KeptCopy* entry) {
  for (std::atomic<const KeptCopy*>& slot : gKeptCopies) {
    const KeptCopy* empty = nullptr;
    if (slot.compare_exchange_strong(empty, entry)) return static_cast<int>(&slot - gKeptCopies);
  }
  return -1;
}

void UnregisterKeptCopy(int slot) {
  if (slot >= 0) gKeptCopies[slot].store(nullptr);
}

bool CopyContent(int from, int to) noexcept {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

bool PutBack(const KeptCopy& entry) noexcept {
  const int from = ::open(entry.copy, O_RDONLY | O_CLOEXEC);
  if (from < 0) return false;
  const int to = ::open(entry.target, O_WRONLY | O_TRUNC | O_CLOEXEC);
  const bool done = to >= 0 && CopyContent(from, to);
  ::close(from);
  return to >= 0 && ::close(to) == 0 && done;
}

Gate::Gate() {
  // Signals are held back here so that this thread's own handler never
  // waits for the gate it holds.
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
  gOpenGates.fetch_add(1);
  if (gEnding.load()) {
    // The process is ending on a signal: no new name may appear. The
    // handler that ends it is already running in another thread.
    gOpenGates.fetch_sub(1);
    for (;;) ::pause();
  }
  ++tGatesHeld;
}

Gate::~Gate() {
  --tGatesHeld;
  gOpenGates.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void RemoveUnfinishedFiles() noexcept {
  // One thread ends the process; a signal taken meanwhile by another thread
  // only waits for that. No gate opens after this; the open ones are waited for.
  if (gEnding.exchange(true)) {
    for (;;) ::pause();
  }
  while (gOpenGates.load() > tGatesHeld) {
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  for (std::atomic<const char*>& slot : gUnfinished) {
    if (const char* name = slot.load()) ::unlink(name);
  }
  for (std::atomic<const KeptCopy*>& slot : gKeptCopies) {
    const KeptCopy* entry = slot.load();
    if (entry && PutBack(*entry)) ::unlink(entry->copy);
  }
}
