#pragma once
// The hidden files of saves not yet finished, and what becomes of them when
// the process is ended by a signal: removed, or (for a file written in place)
// put back as they were.

#include <signal.h>

#include <cstddef>

// Saves that may be under way at once in one process: the clean-up on a
// signal knows this many, and the hidden file of one more could be left
// behind. Whoever runs saves side by side stays within it.
inline constexpr std::size_t kMaxSavesInFlight = 8;

// Notes a hidden file that must go if the process is ended: the slot taken,
// or -1 when all are in use (the file is then not removed on a signal, but
// saved as usual). The name must live until UnregisterUnfinished.
int RegisterUnfinished(const char* name);
void UnregisterUnfinished(int slot);

// A file written in place over its old content, and the copy of that content
// which puts it back if the save does not finish.
struct KeptCopy {
  const char* copy;
  const char* target;
};
int RegisterKeptCopy(const KeptCopy* entry);
void UnregisterKeptCopy(int slot);

// Copies everything from one descriptor to another with plain system calls
// (so that a signal handler may use it); false when a read or write failed.
bool CopyContent(int from, int to) noexcept;
// Puts the kept copy's content back into the target; true when all of it is
// back (the copy may then go). Async-signal-safe.
bool PutBack(const KeptCopy& entry) noexcept;

// The moments a signal must not fall into: a file that exists under a name
// not yet registered (or registered but not yet made), and the steps that
// write into a file written in place, truncate it, or register or drop its
// copy (a row written beside the restore, or after it, would spoil the
// content put back). Blocking signals in the thread doing it is not enough,
// since another thread of the process may take the signal. Each such moment
// passes through a Gate; RemoveUnfinishedFiles closes the gates for good and
// waits until none is open before it removes or puts back anything.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  sigset_t before_;
};

// Removes the hidden files of the saves not yet finished, leaving the files
// they were to replace as they are. Safe to call from a signal handler: a
// program interrupted in the middle of a save calls it before it ends, and
// only then. Saves in other threads make no new hidden file afterwards (they
// wait for the end), and one being named is first waited for.
void RemoveUnfinishedFiles() noexcept;
