#include "platform/sysutils/UnfinishedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kHiddenStart = ".~";
constexpr std::size_t kRandomLetters = 8;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The hidden files of the saves under way: a fixed set of lock-free slots,
// which a signal handler may read.
std::atomic<const char*> gUnfinished[kMaxSavesInFlight];
static_assert(std::atomic<const char*>::is_always_lock_free);

std::atomic<int> gOpenGates{0};
std::atomic<bool> gEnding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// The gates this thread holds. A thread in a gate has the signals blocked, so
// its handler never runs there; but a runtime that defers signals (as
// ThreadSanitizer does) may deliver one that came just before the gate while
// the gate is held, and the handler must not wait for its own thread.
thread_local int tGatesHeld = 0;

// Naming a hidden file and looking through a folder for dead ones take turns
// within the process: a name is registered before any look can find it. (On
// NFS a lock is the process's, not the open file's: a look that opened one of
// this process's own files and closed it again would drop its mark.) Taken
// before a Gate, never inside one: a signal handled in the looking thread
// waits for the gates to close.
std::mutex gNaming;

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

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A hidden name beside path, ".~NAME." and eight random letters. Long names
// are cut so that it stays within the system's limit.
std::string HiddenName(const std::string& path) {
  constexpr std::size_t kMaxBaseBytes = 200;
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string name = dir + std::string(kHiddenStart) + std::string(BaseName(path).substr(0, kMaxBaseBytes)) + ".";
  for (std::size_t i = 0; i < kRandomLetters; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Whether a folder entry is named as HiddenName names them.
bool IsHiddenName(std::string_view name) {
  if (!name.starts_with(kHiddenStart) || name.size() < kHiddenStart.size() + 2 + kRandomLetters) return false;
  const std::string_view tail = name.substr(name.size() - kRandomLetters);
  return name[name.size() - kRandomLetters - 1] == '.' &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return std::strchr(kLetters, c) != nullptr && c != 0; });
}

// Whether a hidden file of this process bears the name (the random letters
// make two folders' names differ).
bool IsOwnUnfinished(std::string_view name) {
  for (const std::atomic<const char*>& slot : gUnfinished) {
    const char* own = slot.load();
    if (own != nullptr && BaseName(own) == name) return true;
  }
  return false;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the hidden file `name` in the open folder when no process holds
// it live: a shared lock is granted only while no exclusive one is held. The
// name is checked to stand for the file locked still, since the file may
// have been moved over its target meanwhile.
void RemoveIfDead(int folder, const char* name) {
  const FileDescriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {}, named {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return;  // live, or no locks here
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
    ::unlinkat(folder, name, 0);
  }
}

}  // namespace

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

UnfinishedFile::~UnfinishedFile() {
  // Removed before it is forgotten: a signal in between finds nothing left.
  if (!name_.empty()) ::unlink(name_.c_str());
  UnregisterUnfinished(slot_);
}

void UnfinishedFile::MarkLive(int fd) {
  // A file system without locks leaves it unmarked: no later run removes it
  // then, since none can tell it is dead.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) live_.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool UnfinishedFile::TakeName(std::string name, int fd) {
  // Marked before the name is taken as ours: a run looking for dead files
  // may have removed it between its making and its mark, or hold it for a
  // look (and then remove it).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::stat(name.c_str(), &named) != 0 || !SameFile(opened, named)) return false;
  live_.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  name_ = std::move(name);
  slot_ = RegisterUnfinished(name_.c_str());
  return true;
}

FileDescriptor UnfinishedFile::Create(const std::string& target) {
  constexpr int kAttempts = 100;
  const std::lock_guard naming(gNaming);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // No signal may come between making the hidden file and registering it,
    // or RemoveUnfinishedFiles would not know of it.
    const Gate gate;
    std::string name = HiddenName(target);
    FileDescriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return fd;
    if (fd.get() >= 0 && TakeName(std::move(name), fd.get())) return fd;
  }
  return FileDescriptor();
}

bool UnfinishedFile::Name(const std::string& procPath, const std::string& target) {
  constexpr int kAttempts = 100;
  const std::lock_guard naming(gNaming);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The name is registered only once it is ours, and no signal handler in
    // any thread removes files between the link and the registration.
    const Gate gate;
    std::string name = HiddenName(target);
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      slot_ = RegisterUnfinished(name_.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool UnfinishedFile::MoveOver(const std::string& target) {
  if (::rename(name_.c_str(), target.c_str()) != 0) return false;
  name_.clear();
  UnregisterUnfinished(std::exchange(slot_, -1));
  return true;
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
}

void RemoveDeadFilesBeside(const std::string& path) {
  static std::set<std::string> looked;
  const std::string folder = DirectoryOf(path);
  const std::lock_guard naming(gNaming);
  if (!looked.insert(folder).second) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsHiddenName(entry->d_name) && !IsOwnUnfinished(entry->d_name)) RemoveIfDead(::dirfd(dir.get()), entry->d_name);
  }
}
