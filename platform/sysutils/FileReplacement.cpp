#include "platform/sysutils/FileReplacement.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <utility>
#include <vector>

#include "platform/sysutils/Exceptions.h"

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::Close() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

namespace {

// Writes all pieces in order; false when the system refused part of it.
bool WriteAll(int fd, std::vector<iovec> pieces) {
  iovec* iov = pieces.data();
  int count = static_cast<int>(pieces.size());
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    const ssize_t done = ::writev(fd, iov, std::min(count, IOV_MAX));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    auto left = static_cast<std::size_t>(done);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

std::vector<iovec> ToIovecs(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> out;
  for (const auto& p : pieces) out.push_back(iovec{const_cast<std::uint8_t*>(p.data()), p.size()});
  return out;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a name finally stands for: symbolic links are followed so that the
// link survives and its target gets the new content.
std::string ResolveLinks(const std::string& fileName) {
  constexpr int kMaxLinks = 40;
  std::string path = fileName;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (len < 0) return path;
    std::string next(target.data(), static_cast<std::size_t>(len));
    path = (next.starts_with('/') || path.find('/') == std::string::npos) ? next : DirectoryOf(path) + "/" + next;
  }
  return path;
}

// Creates a new, hidden file in the folder of path (a name no other file has)
// and returns its descriptor, or -1. It is created with mode 0666 so that the
// system applies the user's umask as for any new file. Long names are cut so
// that the temporary name stays within the system's limit.
int CreateTemporary(const std::string& path, std::string& tempName) {
  constexpr int kAttempts = 100;
  constexpr std::size_t kMaxBaseBytes = 200;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tempName = dir + ".~" + base.substr(0, kMaxBaseBytes) + ".";
    for (int i = 0; i < 8; ++i) tempName += kLetters[random() % (sizeof kLetters - 1)];
    const int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void WriteInPlace(const std::string& path, const std::string& fileName, std::vector<iovec> pieces) {
  // Non-blocking open so that a pipe without a reader fails instead of waiting.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowCreateError(fileName);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const bool written = WriteAll(fd.get(), std::move(pieces));
  if (!fd.Close() || !written) ThrowWriteError();
}

// The hidden files of the saves under way, for RemoveUnfinishedFiles: a fixed
// set of lock-free slots, which a signal handler may read.
constexpr int kUnfinishedSlots = 8;
std::atomic<const char*> gUnfinished[kUnfinishedSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Returns the slot taken, or -1 when all are in use (the file is then not
// removed on a signal, but saved as usual).
int RegisterUnfinished(const char* name) {
  for (int i = 0; i < kUnfinishedSlots; ++i) {
    const char* empty = nullptr;
    if (gUnfinished[i].compare_exchange_strong(empty, name)) return i;
  }
  return -1;
}

void UnregisterUnfinished(int slot) {
  if (slot >= 0) gUnfinished[slot].store(nullptr);
}

// Holds back every signal of this thread while it lives.
class BlockSignals {
 public:
  BlockSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~BlockSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  BlockSignals(const BlockSignals&) = delete;
  BlockSignals& operator=(const BlockSignals&) = delete;

 private:
  sigset_t before_;
};

// What saving to a name does: replace the file it stands for by a new file,
// write that file in place, or refuse.
enum class SaveKind { Replace, InPlace, Refuse };

struct SavePlan {
  SaveKind kind = SaveKind::Refuse;
  std::string path;  // the file the name finally stands for
  bool exists = false;
  struct stat st {};
};

SavePlan PlanSave(const std::string& fileName) {
  SavePlan plan;
  plan.path = ResolveLinks(fileName);
  plan.exists = ::stat(plan.path.c_str(), &plan.st) == 0;
  if (plan.exists && S_ISDIR(plan.st.st_mode)) {
    plan.kind = SaveKind::Refuse;
  } else if (plan.exists && !S_ISREG(plan.st.st_mode)) {
    plan.kind = SaveKind::InPlace;  // devices, pipes and the like are written to, never replaced
  } else if (plan.exists && ::faccessat(AT_FDCWD, plan.path.c_str(), W_OK, AT_EACCESS) != 0) {
    plan.kind = SaveKind::Refuse;  // a file that may not be written is not replaced either
  } else {
    plan.kind = SaveKind::Replace;
  }
  return plan;
}

}  // namespace

void RemoveUnfinishedFiles() noexcept {
  for (std::atomic<const char*>& slot : gUnfinished) {
    if (const char* name = slot.load()) ::unlink(name);
  }
}

// The hidden new file beside the one replaced, renamed over it by Commit and
// removed if it is given up before.
class FileReplacementImpl {
 public:
  FileReplacementImpl(std::string fileName, const SavePlan& plan)
      : fileName_(std::move(fileName)), path_(plan.path), exists_(plan.exists), old_(plan.st) {}
  ~FileReplacementImpl() {
    // Removed before it is forgotten: a signal in between finds nothing left.
    if (!committed_ && !tempName_.empty()) ::unlink(tempName_.c_str());
    UnregisterUnfinished(slot_);
  }
  FileReplacementImpl(const FileReplacementImpl&) = delete;
  FileReplacementImpl& operator=(const FileReplacementImpl&) = delete;

  // Makes the hidden file; false when the folder takes no new file.
  bool Start() {
    {
      // No signal may come between making the hidden file and registering
      // it, or RemoveUnfinishedFiles would not know of it.
      const BlockSignals quiet;
      fd_.Reset(CreateTemporary(path_, tempName_));
      if (fd_.get() >= 0) slot_ = RegisterUnfinished(tempName_.c_str());
    }
    if (fd_.get() < 0) {
      tempName_.clear();  // the last name tried is not ours
      return false;
    }
    return true;
  }

  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t done = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) ThrowWriteError();
      data += done;
      size -= static_cast<std::size_t>(done);
      offset += static_cast<std::uint64_t>(done);
    }
  }

  void Commit() {
    if (exists_) {
      // The replacement takes the old file's owner where the system allows it
      // (ownership first: a change of owner clears set-id bits) and its mode.
      if (::fchown(fd_.get(), old_.st_uid, old_.st_gid) != 0) {
        // Ordinary users may not give files away: the file becomes theirs.
      }
      if (::fchmod(fd_.get(), old_.st_mode & 07777) != 0) ThrowWriteError();
    }
    if (!fd_.Close()) ThrowWriteError();
    if (::rename(tempName_.c_str(), path_.c_str()) != 0) ThrowCreateError(fileName_);
    committed_ = true;
    UnregisterUnfinished(std::exchange(slot_, -1));
  }

 private:
  std::string fileName_;  // as the caller gave it, for messages
  std::string path_;      // the file replaced
  bool exists_ = false;
  struct stat old_ {};  // the file replaced, when it exists
  std::string tempName_;
  int slot_ = -1;  // where tempName_ is registered as unfinished
  FileDescriptor fd_;
  bool committed_ = false;
};

namespace {

std::unique_ptr<FileReplacementImpl> StartReplacement(const std::string& fileName, const SavePlan& plan) {
  if (plan.kind != SaveKind::Replace) return nullptr;
  auto r = std::make_unique<FileReplacementImpl>(fileName, plan);
  if (!r->Start()) return nullptr;
  return r;
}

}  // namespace

std::unique_ptr<FileReplacement> FileReplacement::Create(const std::string& fileName) {
  auto impl = StartReplacement(fileName, PlanSave(fileName));
  if (!impl) return nullptr;
  return std::unique_ptr<FileReplacement>(new FileReplacement(std::move(impl)));
}

FileReplacement::FileReplacement(std::unique_ptr<FileReplacementImpl> impl) : impl_(std::move(impl)) {}
FileReplacement::~FileReplacement() = default;

void FileReplacement::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  impl_->WriteAt(offset, data, size);
}

void FileReplacement::Commit() { impl_->Commit(); }

void SaveFile(const std::string& fileName, std::initializer_list<std::span<const std::uint8_t>> pieces) {
  const SavePlan plan = PlanSave(fileName);
  if (const auto r = StartReplacement(fileName, plan)) {
    std::uint64_t offset = 0;
    for (const auto& piece : pieces) {
      r->WriteAt(offset, piece.data(), piece.size());
      offset += piece.size();
    }
    r->Commit();
    return;
  }
  // No new file to put in place: a file that exists and may be written is
  // written in place, anything else cannot be created.
  if (plan.kind == SaveKind::Refuse || !plan.exists) ThrowCreateError(fileName);
  WriteInPlace(plan.path, fileName, ToIovecs(pieces));
}
