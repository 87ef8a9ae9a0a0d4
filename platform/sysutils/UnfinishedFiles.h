#pragma once
// The hidden files of saves not yet finished: their names, the mark that
// tells a live one from one a killed process left, their removal when the
// process is ended by a signal, and the removal of dead ones by later runs.

#include <signal.h>

#include <cstddef>
#include <string>

#include "platform/sysutils/FileIO.h"

// Saves that may be under way at once in one process: the clean-up on a
// signal knows this many, and the hidden file of one more could be left
// behind. Whoever runs saves side by side stays within it.
inline constexpr std::size_t kMaxSavesInFlight = 8;

// The moments a signal must not fall into: a file that exists under a name
// not yet registered, or registered but not yet made. Blocking signals in the
// thread doing it is not enough, since another thread of the process may take
// the signal. Each such moment passes through a Gate; RemoveUnfinishedFiles
// closes the gates for good and waits until none is open before it removes
// anything.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  sigset_t before_;
};

// A hidden file beside the file it is to replace (".~NAME." and eight random
// letters), from its making to its end. It is registered for the clean-up on
// a signal, and marked live: an exclusive advisory lock (flock) held while
// this process has it open, which goes with the process however it ends, so
// that a later run tells it from one a killed process left (kill -9 or a
// crash, which no clean-up answers). Gone with this object unless moved over
// its target.
class UnfinishedFile {
 public:
  UnfinishedFile() = default;
  ~UnfinishedFile();
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;

  // A new hidden file beside target, open for writing, made with mode 0666
  // so that the user's umask applies as to any new file; an unopened
  // descriptor when the folder takes no new file.
  FileDescriptor Create(const std::string& target);
  // Marks the open file fd, which has no name yet, as live.
  void MarkLive(int fd);
  // Gives the marked unnamed file, reached through procPath, a hidden name
  // beside target; false when none could be made.
  bool Name(const std::string& procPath, const std::string& target);
  // Moves the file over target; false (the file still hidden) when the
  // system refuses.
  bool MoveOver(const std::string& target);

 private:
  bool TakeName(std::string name, int fd);

  std::string name_;  // once it has one, until it is moved or removed
  int slot_ = -1;     // where the name is registered for the clean-up
  FileDescriptor live_;  // holds the lock: the file's own open description
};

// Removes the hidden files of the saves not yet finished, leaving the files
// they were to replace as they are. Safe to call from a signal handler: a
// program interrupted in the middle of a save calls it before it ends, and
// only then. Saves in other threads make no new hidden file afterwards (they
// wait for the end), and one being named is first waited for.
void RemoveUnfinishedFiles() noexcept;

// Removes the hidden files in the folder of path that no process holds live
// (left by a killed save); live ones, of this process or another (two batches
// writing into one folder), stay. Each folder is looked through once in a
// process. Where the file system keeps no locks nothing is removed.
void RemoveDeadFilesBeside(const std::string& path);
