#include "platform/sysutils/FileReplacement.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/PageCache.h"
#include "platform/sysutils/UnfinishedFiles.h"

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

// A hidden name beside path, ".~NAME." and eight random letters. Long names
// are cut so that it stays within the system's limit.
std::string HiddenName(const std::string& path) {
  constexpr std::size_t kMaxBaseBytes = 200;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string name = dir + ".~" + base.substr(0, kMaxBaseBytes) + ".";
  for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Creates a new, hidden file in the folder of path (a name no other file has)
// and returns its descriptor, or -1. It is created with mode 0666 so that the
// system applies the user's umask as for any new file.
int CreateTemporary(const std::string& path, std::string& tempName) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tempName = HiddenName(path);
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

// What saving to a name does: replace the file it stands for by a new file,
// write that file in place keeping a copy of its old content until the save
// is done, write it in place, or refuse.
enum class SaveKind { Replace, InPlaceKeepingCopy, InPlace, Refuse };

struct SavePlan {
  SaveKind kind = SaveKind::Refuse;
  std::string path;  // the file the name finally stands for
  bool exists = false;
  struct stat st {};
};

// Whether a new file made by this process can be given the owner and group
// of st (root can; others only keep their own files in one of their groups).
bool CanGiveOwnership(const struct stat& st) {
  if (::geteuid() == 0) return true;
  if (st.st_uid != ::geteuid()) return false;
  if (st.st_gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, st.st_gid) != groups.begin() + got;
}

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
  } else if (plan.exists && (plan.st.st_nlink > 1 || !CanGiveOwnership(plan.st))) {
    // A new file in its place would leave the other names with the old
    // picture, or change its owner: the file itself is written.
    plan.kind = SaveKind::InPlaceKeepingCopy;
  } else {
    plan.kind = SaveKind::Replace;
  }
  return plan;
}

}  // namespace

// The new content of a file, in one of three places until Commit:
//  - Unnamed: a file without a name in the target's folder (O_TMPFILE), which
//    gets one only when complete, so that nothing is left behind even when
//    the process is killed outright or crashes;
//  - Named: a hidden file beside the target, where the file system makes no
//    unnamed files; removed when the save is given up or interrupted;
//  - InPlace: the target itself, for a file with other hard links or one whose
//    owner a new file could not get, as careful editors do: its old content is
//    first copied into a hidden file beside it and put back when the save is
//    given up or interrupted.
// Commit renames the finished file over the target (Unnamed, Named) or drops
// the copy (InPlace).
class FileReplacementImpl {
 public:
  FileReplacementImpl(std::string fileName, const SavePlan& plan)
      : fileName_(std::move(fileName)), path_(plan.path), exists_(plan.exists), old_(plan.st) {}
  ~FileReplacementImpl() {
    if (mode_ == Mode::InPlace && !committed_) {
      // The copy is removed only once its content is back.
      const Gate gate;
      const bool touched = fd_.get() >= 0;
      fd_.Close();
      if (!copyName_.empty() && (!touched || PutBack(kept_))) ::unlink(copyName_.c_str());
    } else if (!committed_ && !tempName_.empty()) {
      // Removed before it is forgotten: a signal in between finds nothing left.
      ::unlink(tempName_.c_str());
    }
    if (keptSlot_ >= 0) {
      const Gate gate;
      UnregisterKeptCopy(keptSlot_);
    }
    UnregisterUnfinished(slot_);
  }
  FileReplacementImpl(const FileReplacementImpl&) = delete;
  FileReplacementImpl& operator=(const FileReplacementImpl&) = delete;

  // Makes the place of the new content; false when the folder takes no new
  // file (the target is then written in place without a copy, or refused).
  bool Start(SaveKind kind) {
    if (kind == SaveKind::InPlaceKeepingCopy) return StartInPlace();
    fd_.Reset(::open(DirectoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    // The unnamed file is given its name through /proc; without it, a named one.
    if (fd_.get() >= 0 && ::access(ProcPath().c_str(), F_OK) == 0) {
      mode_ = Mode::Unnamed;
      return Started();
    }
    fd_.Reset(-1);
    mode_ = Mode::Named;
    {
      // No signal may come between making the hidden file and registering
      // it, or RemoveUnfinishedFiles would not know of it.
      const Gate gate;
      fd_.Reset(CreateTemporary(path_, tempName_));
      if (fd_.get() >= 0) slot_ = RegisterUnfinished(tempName_.c_str());
    }
    if (fd_.get() < 0) {
      tempName_.clear();  // the last name tried is not ours
      return false;
    }
    return Started();
  }

  void CopyAt(std::uint64_t offset, int from, std::uint64_t fromOffset, std::size_t size, const std::uint8_t* same) {
    std::size_t done = 0;
    auto in = static_cast<off64_t>(fromOffset);
    auto out = static_cast<off64_t>(offset);
    std::optional<Gate> gate;
    if (mode_ == Mode::InPlace) gate.emplace();
    while (done < size) {
      const ssize_t n = ::copy_file_range(from, &in, fd_.get(), &out, size - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // not between these files, or the source ended
      done += static_cast<std::size_t>(n);
    }
    gate.reset();
    StartWriteOut(offset, done);
    WriteAt(offset + done, same + done, size - done);
  }

  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    std::optional<Gate> gate;
    if (mode_ == Mode::InPlace) gate.emplace();
    const std::uint64_t start = offset;
    const std::size_t total = size;
    while (size > 0) {
      const ssize_t done = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) ThrowWriteError();
      data += done;
      size -= static_cast<std::size_t>(done);
      offset += static_cast<std::uint64_t>(done);
    }
    StartWriteOut(start, total);
  }

  void Commit() {
    if (mode_ == Mode::InPlace) {
      // Closed, then the copy forgotten and removed, with no moment between.
      const Gate gate;
      if (!fd_.Close()) ThrowWriteError();
      committed_ = true;
      UnregisterKeptCopy(std::exchange(keptSlot_, -1));
      ::unlink(copyName_.c_str());
      return;
    }
    if (exists_) {
      // The replacement takes the old file's owner where the system allows it
      // (ownership first: a change of owner clears set-id bits) and its mode.
      if (::fchown(fd_.get(), old_.st_uid, old_.st_gid) != 0) {
        // Not allowed for this user: the plan wrote such a file in place.
      }
      if (::fchmod(fd_.get(), old_.st_mode & 07777) != 0) ThrowWriteError();
    }
    if (mode_ == Mode::Unnamed) GiveName();
    if (!fd_.Close()) ThrowWriteError();
    oldPages_.Finish();
    if (::rename(tempName_.c_str(), path_.c_str()) != 0) ThrowCreateError(fileName_);
    committed_ = true;
    UnregisterUnfinished(std::exchange(slot_, -1));
  }

 private:
  enum class Mode { Unnamed, Named, InPlace };

  // A new file is made in place of an existing one: the file system's
  // writing out and the old file's pages are seen to as it is written.
  bool Started() {
    if (exists_) {
      writeOutEarly_ = WritesOutWhenReplacing(fd_.get());
      oldPages_.Start(path_, old_);
    }
    return true;
  }

  // Where the file system writes the new file out at the rename, that work
  // is started for the whole pages of bytes [offset, offset + size) as soon
  // as they are written: spread beside the work that makes the rest, not
  // all at the end. A page left partly written is started with the next
  // bytes, or at the rename.
  void StartWriteOut(std::uint64_t offset, std::size_t size) {
    if (writeOutEarly_) ::StartWriteOut(fd_.get(), offset, size);
  }

  [[nodiscard]] std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  // Links the complete unnamed file into the folder under a hidden name, which
  // the rename then moves over the target.
  void GiveName() {
    const std::string proc = ProcPath();
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // The name is registered only once it is ours, and no signal handler
      // in any thread removes files between the link and the registration.
      const Gate gate;
      std::string name = HiddenName(path_);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempName_ = std::move(name);
        slot_ = RegisterUnfinished(tempName_.c_str());
        return;
      }
      if (errno != EEXIST) break;
    }
    ThrowCreateError(fileName_);
  }

  bool StartInPlace() {
    mode_ = Mode::InPlace;
    FileDescriptor old(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (old.get() < 0) return false;
    FileDescriptor copy;
    {
      const Gate gate;
      copy.Reset(CreateTemporary(path_, copyName_));
      if (copy.get() >= 0) slot_ = RegisterUnfinished(copyName_.c_str());
    }
    if (copy.get() < 0) {
      copyName_.clear();
      return false;
    }
    // Until the copy is whole it is only removed; from then on it is put back.
    if (!CopyContent(old.get(), copy.get()) || !copy.Close()) {
      ::unlink(copyName_.c_str());
      ThrowWriteError();
    }
    // From removing the copy to putting it back, with no moment between.
    const Gate gate;
    UnregisterUnfinished(std::exchange(slot_, -1));
    kept_ = KeptCopy{copyName_.c_str(), path_.c_str()};
    keptSlot_ = RegisterKeptCopy(&kept_);
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
    if (fd_.get() < 0) ThrowCreateError(fileName_);  // the destructor drops the copy
    return true;
  }

  std::string fileName_;  // as the caller gave it, for messages
  std::string path_;      // the file replaced
  bool exists_ = false;
  struct stat old_ {};  // the file replaced, when it exists
  Mode mode_ = Mode::Named;
  std::string tempName_;  // the new file's hidden name, once it has one
  int slot_ = -1;         // where a hidden name is registered as unfinished
  std::string copyName_;  // InPlace: the copy of the old content
  KeptCopy kept_{};
  int keptSlot_ = -1;
  FileDescriptor fd_;
  bool writeOutEarly_ = false;
  bool committed_ = false;
  OldPagesRelease oldPages_;  // last: joined before anything else goes
};

namespace {

std::unique_ptr<FileReplacementImpl> StartReplacement(const std::string& fileName, const SavePlan& plan) {
  if (plan.kind != SaveKind::Replace && plan.kind != SaveKind::InPlaceKeepingCopy) return nullptr;
  auto r = std::make_unique<FileReplacementImpl>(fileName, plan);
  if (!r->Start(plan.kind)) return nullptr;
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

void FileReplacement::CopyAt(std::uint64_t offset, int from, std::uint64_t fromOffset, std::size_t size,
                             const std::uint8_t* same) {
  impl_->CopyAt(offset, from, fromOffset, size, same);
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